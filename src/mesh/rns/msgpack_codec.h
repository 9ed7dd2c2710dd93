// msgpack encoding of murelin::Value exactly as the reference implementation packs the matching
// Python values: null -> nil, bool, int -> smallest int form, float -> float64, text -> str,
// bytes -> bin, list -> array, map -> map with str keys in insertion order.
#pragma once

#include "base/value.h"
#include "mesh/rns/bytes.h"

namespace murelin::rns {

Bytes pack_value(const Value& value);

// Decodes one msgpack value that must fill the whole input. Accepts float32 as well, str and bin
// map keys (as text) and integer keys (as their decimal text). Throws murelin::ValueError for
// malformed input, trailing bytes, ext types, integers beyond int64, nesting deeper than 32 or
// containers larger than the input could hold. Never crashes on any input.
Value unpack_value(ByteView packed);

}  // namespace murelin::rns
