/*
 * Checks the conversion between 32-bit floats and 16-bit halves, first value by value and then
 * through the matrix functions that compress and decompress embeddings under a database setting.
 */
#include "semantic/float16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "semantic/model.h"
#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::embeddings {
namespace {

TEST(Float16Test, RoundsToNearestEven) {
  struct Case {
    float value;
    std::uint16_t half;
  };
  // A half has 10 fraction bits, so the step above 1 is 2^-10 and 1 + 2^-11 lies exactly between
  // 0x3C00 and 0x3C01.
  const std::vector<Case> cases = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {1.0f + 0x1p-11f, 0x3C00},                // tie between 1 and next: to even (1)
      {1.0f + 3 * 0x1p-11f, 0x3C02},            // tie: to even (up)
      {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},     // above the tie: up
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7C00},                       // overflows to infinity
      {0x1p-24f, 0x0001},                       // smallest subnormal
      {0x1p-25f, 0x0000},                       // tie at half the smallest: to even (0)
      {0x1.8p-25f, 0x0001},
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_half(c.value), c.half) << c.value;
  }
  EXPECT_TRUE(std::isnan(half_to_float(float_to_half(std::nanf("")))));
  // Walks through every non-negative finite half, subnormals included; each must survive the trip
  // to float and back unchanged.
  for (std::uint32_t bits = 0; bits < 0x7C00; ++bits) {
    ASSERT_EQ(float_to_half(half_to_float(static_cast<std::uint16_t>(bits))), bits);
  }
}

TEST(Float16Test, CompressionFollowsTheSettingAndDecompressesToTheSameValues) {
  testing::TempHome home;
  Matrix m;
  m.rows = 1;
  m.f32.assign(DIMS, 0.0f);
  m.f32[0] = 0.1f;
  m.f32[1] = -0.7f;
  EXPECT_FALSE(_maybe_compress(m).half);
  db::set_setting("compress_embeddings", "1");
  Matrix half = _maybe_compress(m);
  ASSERT_TRUE(half.half);
  Matrix back = _decompress(half);
  ASSERT_FALSE(back.half);
  // 0.1 has no exact half, so the expected value is itself rounded through a half.
  EXPECT_EQ(back.f32[0], half_to_float(float_to_half(0.1f)));
  EXPECT_NEAR(back.f32[1], -0.7f, 1e-3);
  // Only "1" is shown to switch compression on; this other value leaves it off.
  db::set_setting("compress_embeddings", "yes");
  EXPECT_FALSE(_maybe_compress(m).half);
}

}  // namespace
}  // namespace murelin::embeddings
