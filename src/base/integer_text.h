// Decimal integers read from text the user or a peer wrote: page numbers, ids in paths, port
// settings. Pure functions; never throw.
#pragma once

#include <cstdint>
#include <string_view>

namespace murelin {

// Reads text as a decimal integer with optional surrounding white space (when allow_space) and
// a leading sign. Returns false, leaving *out alone, when it is not one or does not fit in 64
// bits.
bool parse_int(std::string_view text, std::int64_t* out, bool allow_space = true);

}  // namespace murelin
