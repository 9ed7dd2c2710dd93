/*
 * Trims the text, then walks it once, lower-casing well-formed code points and copying other bytes
 * through singly.
 */
#include "store/tag_name.h"

#include <utf8proc.h>

#include "base/text.h"
#include "base/utf8.h"

namespace murelin::handlers {

std::string _tag_name(std::string_view text) {
  const std::string_view name = strip_space(text);
  std::string out;
  // A starting size, not a bound: some lower-case forms take more bytes.
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Step step = next_utf8(name, i);
    if (step.well_formed) {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(step.code_point))));
      i += step.length;
    } else {
      out += name[i++];
    }
  }
  return out;
}

}  // namespace murelin::handlers
