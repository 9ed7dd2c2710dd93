// IEEE 754 half precision (binary16) conversions for compressed embeddings. Pure functions.
#pragma once

#include <cstdint>

namespace murelin::embeddings {

// Rounds to the nearest half-precision value, ties to even; overflow gives infinity, NaN stays NaN.
std::uint16_t float_to_half(float value);
// Exact widening of a half-precision bit pattern.
float half_to_float(std::uint16_t bits);

}  // namespace murelin::embeddings
