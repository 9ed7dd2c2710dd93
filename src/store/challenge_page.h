// Telling a challenge or block page (the page a bot shield shows an automated client) from an
// ordinary page, by what the page shows rather than by what it loads or mentions: a page that
// takes a script from a shield's CDN or links to a shield vendor's blog is an ordinary page.
#pragma once

#include <cstddef>
#include <string_view>

namespace murelin::db {

// The wording of challenge and block pages, lower-case.
inline constexpr std::string_view CHALLENGE_WORDING[] = {
    "just a moment",    "enable javascript and cookies to continue", "checking your browser",
    "attention required", "access denied",                           "request rejected"};
// How much of a document is looked at: challenge pages put their title and message first.
inline constexpr std::size_t CHALLENGE_SCAN_BYTES = 64 * 1024;
// A page with more visible text than this (in bytes) is judged by its title alone: a challenge
// page says a sentence or two, an article that starts with the same words says much more.
inline constexpr std::size_t CHALLENGE_TEXT_BYTES = 1000;

// True when html, judged by its first CHALLENGE_SCAN_BYTES, is a challenge or block page:
// - its first title element reads as challenge wording: the wording at the start, followed by
//   nothing but punctuation and optionally a separator (|, -, en or em dash) and a site name,
//   as in "Just a moment..." or "Attention Required! | Cloudflare" ("Access denied errors
//   explained" does not count); or
// - its visible text (the text outside script, style and template, noscript included since
//   this client runs no script) begins with challenge wording as a whole word and is at most
//   CHALLENGE_TEXT_BYTES long, in a document no longer than CHALLENGE_SCAN_BYTES (of a longer
//   one the length of the text is not known).
// Case-insensitive. Never throws for malformed markup (std::bad_alloc aside). Thread-safe.
bool is_challenge_page(std::string_view html);

}  // namespace murelin::db
