// A bound on how deeply markup nests, applied before the HTML parser sees it.
//
// The parser checks the stack of open elements for every start tag, so a page of many
// thousands of nested elements costs time that grows with the square of its size (100 KB of
// "<div>" takes many seconds). Pages as people write them nest a few dozen levels; only markup
// built to be deep goes past the bound, and only that markup is changed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace murelin::db {

// Deepest nesting that markup keeps unchanged (the depth at which browsers stop nesting, too).
inline constexpr std::size_t MAX_MARKUP_DEPTH = 512;

// Returns html unchanged when no element would open deeper than max_depth; otherwise a copy in
// which the start tags that would open deeper (links excepted), and their end tags, are each
// replaced by an empty comment, so that their content joins the element at the bound.
// The depth is estimated from the tags as the parser would read them: void elements,
// self-closing tags and elements whose end tag may be left out do not count; comments,
// declarations and the text of script and style elements are skipped; an end tag closes
// what the parser would close (up to its element, not past the parser's scope and special
// elements), and closes nothing otherwise; where it is unsure, it counts deeper.
// Never throws. Pure and thread-safe; time linear in the size of html.
std::string bound_markup_depth(std::string_view html, std::size_t max_depth = MAX_MARKUP_DEPTH);

// The same, without copying markup that stays unchanged: nothing when no element would open
// deeper than max_depth, else the changed copy.
std::optional<std::string> bound_markup_depth_if_deeper(std::string_view html, std::size_t max_depth = MAX_MARKUP_DEPTH);

}  // namespace murelin::db
