// The canonical form of URLs: the unique key of saved pages.
//
// Two texts that differ only in scheme http/https, case of scheme and host, one leading "www.",
// a default port, user information, parameters of the last path segment, a fragment, trailing
// slashes, tracking parameters, blank query values, the order of query parameters and the
// percent-encoding of the query yield the same canonical text. Everything else is kept.
#pragma once

#include <string>
#include <string_view>

namespace murelin::db {

// Query parameter names removed from canonical URLs, compared in lower case.
inline constexpr std::string_view TRACKING_PARAMS[] = {
    "_ga",      "_gl",     "ref",          "gclid",      "yclid",      "fbclid",
    "igshid",   "mc_cid",  "mc_eid",       "twclid",     "msclkid",    "ref_src",
    "ref_url",  "utm_term", "utm_medium",  "utm_source", "utm_content", "utm_campaign"};

// Returns the canonical text of url. Pure and thread-safe.
// Throws ValueError for a port that is not a decimal number from 0 to 65535 and for unbalanced
// square brackets in the network location or in its host.
std::string clean_url(std::string_view url);

}  // namespace murelin::db
