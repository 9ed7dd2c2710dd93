// Bounds on a peer's site-list answer, checked on its JSON text before it is decoded.
//
// A conforming answer lists at most 5000 sites of a handful of members each, plus as many
// urls. A hostile peer could instead send a list of a million tiny values, which the decoded
// tree turns into tens of times its text size in memory, or objects of a hundred thousand
// members, whose decoding takes time that grows with the square of their width. These bounds
// leave a wide margin above any conforming answer and refuse the rest before anything is built.
#pragma once

#include <cstddef>
#include <string_view>

namespace murelin::rns_client {

// Values of any kind (objects, arrays, texts, numbers, literals) in one answer.
inline constexpr std::size_t MAX_ANSWER_VALUES = 1000000;
// Members of any one object.
inline constexpr std::size_t MAX_OBJECT_MEMBERS = 256;
// Nesting of objects and arrays.
inline constexpr std::size_t MAX_ANSWER_DEPTH = 256;

// True when json holds more values, a wider object or deeper nesting than the bounds above
// allow. Text that is not valid JSON is judged only as far as it is read; the JSON reader
// reports it. Never throws; reads the text once, without building anything.
bool exceeds_answer_limits(std::string_view json);

}  // namespace murelin::rns_client
