/*
 * Turns float vectors into int8 codes plus one scale, and measures cosine distance on either form.
 * quantise writes the scale straight after the codes, and dequantise and quantised_distance read
 * it back from there, so the three must agree on that layout.
 */
#include "semantic/quantised.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace murelin::embeddings {

void quantise(const float* vector, char* out) {
  float largest = 0;
  for (std::size_t i = 0; i < DIMS; ++i) largest = std::max(largest, std::fabs(vector[i]));
  auto* codes = reinterpret_cast<std::int8_t*>(out);
  float scale = 0;
  if (largest > 0 && std::isfinite(largest)) {
    // For components 0.5 and −0.25 with the rest zero, to_code is 254 and the codes are 127 and
    // −64 (−63.5 goes to the even neighbour in the default rounding mode); norm2 is 20225 and
    // scale about 0.00703.
    const float to_code = 127.0f / largest;
    std::int64_t norm2 = 0;
    for (std::size_t i = 0; i < DIMS; ++i) {
      const auto code = static_cast<std::int8_t>(std::clamp(std::lrintf(vector[i] * to_code), -127L, 127L));
      codes[i] = code;
      norm2 += static_cast<std::int64_t>(code) * code;
    }
    scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(norm2)));
  } else {
    std::memset(codes, 0, DIMS);
  }
  std::memcpy(out + DIMS, &scale, sizeof scale);
}

void dequantise(const char* quantised, float* out) {
  const auto* codes = reinterpret_cast<const std::int8_t*>(quantised);
  float scale;
  std::memcpy(&scale, quantised + DIMS, sizeof scale);
  for (std::size_t i = 0; i < DIMS; ++i) out[i] = static_cast<float>(codes[i]) * scale;
}

float quantised_distance(const void* a, const void* b, const void*) {
  const auto* x = static_cast<const std::int8_t*>(a);
  const auto* y = static_cast<const std::int8_t*>(b);
  // A fixed-length widening dot product: the compiler turns it into multiply-add vector code.
  std::int32_t sum = 0;
  // Codes within ±127 give products of at most 16129, so the int32 sum has room for about 133,000
  // dimensions.
  for (std::size_t i = 0; i < DIMS; ++i) sum += static_cast<std::int16_t>(x[i]) * static_cast<std::int16_t>(y[i]);
  float sa, sb;
  std::memcpy(&sa, static_cast<const char*>(a) + DIMS, sizeof sa);
  std::memcpy(&sb, static_cast<const char*>(b) + DIMS, sizeof sb);
  return 1.0f - sa * sb * static_cast<float>(sum);
}

float cosine_distance(const float* unit_query, const float* v) {
  float dot = 0, norm2 = 0;
  for (std::size_t i = 0; i < DIMS; ++i) {
    dot += unit_query[i] * v[i];
    norm2 += v[i] * v[i];
  }
  // The negated test also catches a NaN norm.
  if (!(norm2 > 0)) return 1.0f;
  return 1.0f - dot / std::sqrt(norm2);
}

void normalize(float* v) {
  double sum = 0;
  for (std::size_t i = 0; i < DIMS; ++i) sum += static_cast<double>(v[i]) * v[i];
  // The tiny addend keeps the divisor above zero, so a zero vector is multiplied by a finite 1e30
  // and stays zero.
  const float inv = 1.0f / static_cast<float>(std::sqrt(sum) + 1e-30);
  for (std::size_t i = 0; i < DIMS; ++i) v[i] *= inv;
}

}  // namespace murelin::embeddings
