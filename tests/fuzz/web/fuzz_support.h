// Small helpers shared by the web fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace murelin::fuzz {

// Stops the run with a message when a property does not hold; libFuzzer keeps the input.
inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace murelin::fuzz
