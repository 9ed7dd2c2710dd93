// Limits of export and import (the handlers are declared in pages/handlers.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace murelin::handlers {

// Saved pages per export block (GET /export?batch=N answers block N, from 0).
constexpr std::int64_t MAX_EXPORT = 10000;
// Entries per import; a longer list is refused whole.
constexpr std::size_t MAX_IMPORT = 100;

}  // namespace murelin::handlers
