// The request texts of the web front end: the form-decoding rule into FormFields and the Cookie
// header. The byte-level codecs they build on (UTF-8, percent-encoding, the form rule itself)
// are in base/; this header makes them available to the web code as well.
#pragma once

#include <string>
#include <string_view>

#include "base/percent.h"
#include "base/utf8.h"
#include "web/messages.h"

namespace murelin {

// The form-decoding rule of base/percent.h (decode_form_pairs) for query strings and form
// bodies, as FormFields: a name's values in input order.
FormFields decode_form(std::string_view text);

// Reads the value of a Cookie header: pieces split at ";", each trimmed of ASCII white space;
// pieces without "=" are skipped, the rest split at their first "=" into a trimmed name and a
// trimmed value (neither unquoted nor decoded); a later piece of the same name replaces the
// earlier value. Works on bytes: the result is valid UTF-8 whenever header is.
StringMap parse_cookie_header(std::string_view header);

}  // namespace murelin
