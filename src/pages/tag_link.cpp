#include "pages/tag_link.h"

#include "base/percent.h"

namespace murelin::handlers {

// percent_encode leaves only unreserved characters and "%XX", none of which HTML escaping would
// touch, so the result is already safe inside a quoted attribute.
std::string tag_path(std::string_view name) { return "/tags/" + percent_encode(name); }

}  // namespace murelin::handlers
