/*
 * Holds the compact vector form against plain double arithmetic: vectors are quantised, then
 * expanded again or compared as they are, and the result is measured by the exact cosine.
 * Quantising keeps the direction and drops the length, so the tests compare angles instead of
 * components. No model or database is needed.
 */
#include "semantic/quantised.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace murelin::embeddings {
namespace {

// The fixed seed repeats the same vector on each run with the same standard library, so tight
// limits do not fail by chance.
std::vector<float> gaussian(unsigned seed, float spread = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> v(DIMS);
  for (float& x : v) x = normal(rng);
  return v;
}

// Divides by both lengths, so the inputs need not be normalised. A zero vector would give 0 / 0
// and must not be passed.
double exact_cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < DIMS; ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

TEST(QuantisedTest, RoundTripKeepsTheDirection) {
  std::vector<float> one_hot(DIMS, 0.0f);
  one_hot[17] = -3.0f;
  std::vector<float> outlier = gaussian(2);
  outlier[5] = 40.0f;  // one large component, as embedding models often have
  std::vector<float> long_vector = gaussian(3);
  for (float& x : long_vector) x *= 250.0f;
  struct Case {
    const char* name;
    std::vector<float> vector;
    double min_cosine;
  };
  const std::vector<Case> cases = {
      {"gaussian", gaussian(1), 0.9995},
      {"one hot", one_hot, 1.0 - 1e-6},
      {"one large component", outlier, 0.998},
      {"far from unit length", long_vector, 0.9995},
  };
  for (const auto& c : cases) {
    char q[QUANTISED_BYTES];
    quantise(c.vector.data(), q);
    std::vector<float> back(DIMS);
    dequantise(q, back.data());
    double norm = 0;
    for (float x : back) norm += static_cast<double>(x) * x;
    EXPECT_NEAR(norm, 1.0, 1e-5) << c.name;
    EXPECT_GE(exact_cosine(c.vector, back), c.min_cosine) << c.name;
    EXPECT_NEAR(quantised_distance(q, q, nullptr), 0.0f, 1e-5) << c.name;
  }
  // A zero vector (and one that is not finite) has no direction: codes and scale 0, cosine 0.
  for (float fill : {0.0f, std::numeric_limits<float>::infinity()}) {
    std::vector<float> v(DIMS, fill);
    char q[QUANTISED_BYTES];
    quantise(v.data(), q);
    // Filled with ones so that the zeros found below must have been written by dequantise.
    std::vector<float> back(DIMS, 1.0f);
    dequantise(q, back.data());
    for (float x : back) EXPECT_EQ(x, 0.0f);
    char other[QUANTISED_BYTES];
    quantise(gaussian(4).data(), other);
    EXPECT_EQ(quantised_distance(q, other, nullptr), 1.0f);
  }
}

TEST(QuantisedTest, DistanceFollowsTheExactCosine) {
  // Pairs from nearly the same direction to unrelated: the quantised distance stays within a
  // small error of 1 − cosine, so that candidates come out in nearly the exact order.
  const std::vector<float> base = gaussian(10);
  // The cosine is near 1 / sqrt(1 + spread²): about 0.9998 at 0.02 and 0.45 at 2.0.
  for (float spread : {0.02f, 0.1f, 0.5f, 2.0f}) {
    std::vector<float> other = gaussian(11, spread);
    for (std::size_t i = 0; i < DIMS; ++i) other[i] += base[i];
    char qa[QUANTISED_BYTES], qb[QUANTISED_BYTES];
    quantise(base.data(), qa);
    quantise(other.data(), qb);
    const double exact = 1.0 - exact_cosine(base, other);
    EXPECT_NEAR(quantised_distance(qa, qb, nullptr), exact, 2e-3) << spread;
    std::vector<float> unit = base;
    // Only the first argument gets unit length; cosine_distance has to divide out the length of
    // the second itself.
    normalize(unit.data());
    EXPECT_NEAR(cosine_distance(unit.data(), other.data()), exact, 1e-5) << spread;
  }
  std::vector<float> zero(DIMS, 0.0f);
  EXPECT_EQ(cosine_distance(base.data(), zero.data()), 1.0f);
}

}  // namespace
}  // namespace murelin::embeddings
