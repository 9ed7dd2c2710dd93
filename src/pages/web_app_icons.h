// The PNG icons of the web app manifest.
#pragma once

#include <cstddef>

namespace murelin::handlers {

extern const unsigned char ICON_192[];
extern const std::size_t ICON_192_SIZE;
extern const unsigned char ICON_512[];
extern const std::size_t ICON_512_SIZE;

}  // namespace murelin::handlers
