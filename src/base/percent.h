// Percent-encoding and the form-decoding rule of query strings and form bodies. Used by the web
// front end for requests and by the canonical URL form for query strings. Pure and thread-safe;
// never throws.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murelin {

// Decodes "%XX" escapes to bytes and reads the result as UTF-8, ill-formed sequences replaced
// (make_valid_utf8). A "%" not followed by two hexadecimal digits stays as it is. With
// plus_as_space, "+" becomes a space first. The result is always well-formed UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space);

// Percent-encodes every byte but the unreserved characters (letters, digits, "-", "_", ".",
// "~"), with upper-case hexadecimal digits: the form of a query name or value.
std::string percent_encode(std::string_view text);

// Percent-encodes spaces and control bytes (0x00 to 0x20) only, as a browser does when it
// parses an address; everything else, "%" included, stays as it is.
std::string percent_encode_spaces_and_controls(std::string_view text);

// The form-decoding rule: pieces split at "&"; a piece without "=" or with an empty value is
// dropped; the rest split at their first "=" into name and value, each with "+" as space and
// percent escapes decoded. Returns the (name, value) pairs in input order, repeats kept.
std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view text);

}  // namespace murelin
