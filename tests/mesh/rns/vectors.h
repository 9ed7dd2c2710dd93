// The reference implementation's test vectors (data/vectors.json), for the stack's tests.
#pragma once

#include <nlohmann/json.hpp>

#include "base/value.h"
#include "mesh/rns/bytes.h"

namespace murelin::rns::testing {

using Json = nlohmann::ordered_json;

// The parsed vectors file (read once).
const Json& vectors();
// A hex string of the vectors as bytes.
Bytes hex(const Json& value);
// A JSON value of the vectors as a Value: {"bin": hex} marks byte strings; key order is kept.
Value to_value(const Json& value);

}  // namespace murelin::rns::testing
