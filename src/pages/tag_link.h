// The link path of a tag page. Pure and thread-safe; never throws.
#pragma once

#include <string>
#include <string_view>

namespace murelin::handlers {

// "/tags/" followed by the tag name percent-encoded, ready to stand in an HTML attribute. Tag
// names are free text ("c#", "what?", "50%", "naïve"), and the tag route decodes the path, so
// every byte that could end or change the path is encoded.
std::string tag_path(std::string_view name);

}  // namespace murelin::handlers
