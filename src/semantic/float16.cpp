/*
 * Both directions work on the raw bit patterns: the sign is split off, the exponent rebiased
 * between 127 and 15, and the mantissa cut from or widened to 23 bits. Subnormals go through float
 * arithmetic instead.
 */
#include "semantic/float16.h"

#include <bit>

namespace murelin::embeddings {

std::uint16_t float_to_half(float value) {
  constexpr std::uint32_t kFloatInfinity = 255u << 23;
  constexpr std::uint32_t kHalfOverflow = (127u + 16u) << 23;  // 65536: rounds to infinity
  constexpr std::uint32_t kSmallestNormal = 113u << 23;         // 2^-14
  // Adding this float shifts a tiny value's bits so that the FPU's own round-to-nearest-even
  // produces the subnormal half mantissa.
  constexpr std::uint32_t kSubnormalMagic = ((127u - 15u) + (23u - 10u) + 1u) << 23;

  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = bits & 0x80000000u;
  bits ^= sign;
  std::uint16_t out;
  if (bits >= kHalfOverflow) {
    out = bits > kFloatInfinity ? 0x7E00 : 0x7C00;
  } else if (bits < kSmallestNormal) {
    float shifted = std::bit_cast<float>(bits) + std::bit_cast<float>(kSubnormalMagic);
    out = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(shifted) - kSubnormalMagic);
  } else {
    // Adding 0xFFF plus the lowest kept bit carries a tie upward only when that bit is 1, which is
    // ties to even. A carry may run into the exponent: 65520 (0x477FF000) comes out as 0x7C00,
    // infinity.
    const std::uint32_t mantissa_odd = (bits >> 13) & 1u;
    bits += (static_cast<std::uint32_t>(15 - 127) << 23) + 0xFFFu + mantissa_odd;
    out = static_cast<std::uint16_t>(bits >> 13);
  }
  return static_cast<std::uint16_t>(out | (sign >> 16));
}

float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  const std::uint32_t mantissa = half & 0x3FFu;
  if (exponent == 0) {
    // Zero and subnormals have no implicit leading 1 and count in steps of 2^-24. The sign is
    // merged as a bit, so 0x8000 widens to -0.0.
    float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return std::bit_cast<float>(sign | std::bit_cast<std::uint32_t>(magnitude));
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

}  // namespace murelin::embeddings
