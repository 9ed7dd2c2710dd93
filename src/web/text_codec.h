// Byte-level text helpers shared by the gateway, the dispatcher and the pages: lossy UTF-8
// decoding, percent-decoding and the form-decoding rule.
#pragma once

#include <string>
#include <string_view>

#include "web/messages.h"

namespace murelin {

// Returns text with every ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (as the Unicode standard recommends and browsers decode).
std::string decode_utf8_lossy(std::string_view bytes);
// True when bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes "%XX" escapes to bytes and reads the result as UTF-8 (lossy). A "%" not followed by
// two hexadecimal digits stays as it is. With plus_as_space, "+" becomes a space first.
std::string percent_decode(std::string_view text, bool plus_as_space);

// The form-decoding rule for query strings and form bodies: pieces split at "&", pieces
// without "=" or with an empty value dropped, "+" as space, percent escapes decoded.
FormFields decode_form(std::string_view text);

// Reads the value of a Cookie header: pieces split at ";", each trimmed of ASCII white space;
// pieces without "=" are skipped, the rest split at their first "=" into a trimmed name and a
// trimmed value (neither unquoted nor decoded); a later piece of the same name replaces the
// earlier value. Works on bytes: the result is valid UTF-8 whenever header is.
StringMap parse_cookie_header(std::string_view header);

// Percent-encodes text for use as a query value (everything but unreserved characters).
std::string url_quote(std::string_view text);

}  // namespace murelin
