// What the settings page checks and links to.
#pragma once

#include <string>
#include <string_view>

namespace murelin::handlers {

// A public directory of Reticulum nodes, linked from the settings page.
inline constexpr const char* RETICULUM_NODE_DIRECTORY = "https://rmap.world";

// True when text (already trimmed) is a TCP port the transport node can use: decimal digits
// only, with a value from 1 to 65535.
bool is_transport_port(std::string_view text);

}  // namespace murelin::handlers
