// A small PDF document written out by hand, for the tests of PDF reading.
#pragma once

#include <string>
#include <vector>

namespace murelin::testing {

// A one-page PDF document written out by hand: title in its Info dictionary (none when empty),
// each of lines shown on a line of its own, and a cross-reference table with the true offsets.
std::string tiny_pdf(const std::string& title, const std::vector<std::string>& lines);

}  // namespace murelin::testing
