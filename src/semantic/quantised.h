// Vectors as the in-memory index keeps them: the direction of a vector in DIMS signed 8-bit
// codes with one float32 scale per vector, a quarter of its float32 size. The full float32
// vectors stay in the chunks table; searches re-score the index's candidates with them.
//
// Layout of one quantised vector (QUANTISED_BYTES, native byte order): DIMS int8 codes in
// dimension order, then the scale s (float32) with s = 1 / |codes|, so that codes × s is a unit
// vector. The cosine of two quantised vectors is then s_a × s_b × Σ a_i b_i. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "semantic/model.h"

namespace murelin::embeddings {

constexpr std::size_t QUANTISED_BYTES = DIMS + sizeof(float);

// Quantises the direction of the DIMS float32 values at vector into out (QUANTISED_BYTES): the
// largest component magnitude becomes ±127 and every other rounds to the nearest code. A zero
// (or non-finite) vector gives all codes and the scale 0: its cosine to anything is then 0.
void quantise(const float* vector, char* out);

// The unit vector that a quantised vector stands for (codes × scale), into DIMS float32 values.
void dequantise(const char* quantised, float* out);

// 1 − the cosine of two quantised vectors (0 for the same direction, up to 2). The signature of
// an hnswlib distance function: the third argument is unused.
float quantised_distance(const void* a, const void* b, const void* unused);

// 1 − the cosine of query (a unit vector) and the float32 vector v of any length (0 length:
// distance 1).
float cosine_distance(const float* unit_query, const float* v);

// Scales the DIMS values at v to unit length (a zero vector stays zero).
void normalize(float* v);

}  // namespace murelin::embeddings
