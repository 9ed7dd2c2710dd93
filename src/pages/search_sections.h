// The two sections that the search page adds below its results: links found on saved pages
// whose label matches a query word (the trusted-sites section), and matching entries of
// subscribed peers' lists (the subscription results).
//
// Both work on the caller's connection, which they neither commit nor return, and write
// nothing. Called on the HTTP server thread.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "store/sqlite.h"

namespace murelin::handlers {

// Most links in the trusted-sites section, and most rows of the subscription results.
inline constexpr std::size_t MAX_TRUSTED_LINKS = 20;
inline constexpr std::size_t MAX_REMOTE_RESULTS = 50;

// The trusted-sites section for query (the trimmed search text), or "" when no link matches.
//
// Walks every stored link of a saved page in ascending link id; a link is taken when one of the
// query's lower-cased words (stopwords and punctuation included) occurs in its lower-cased
// label and its stored URL is neither among shown_urls (the stored URLs of the results on this
// page) nor taken already; the walk stops at MAX_TRUSTED_LINKS links. Links are shown in
// canonical form. Throws on a storage failure and ValueError for a link URL that the canonical
// form cannot take apart.
std::string trusted_sites_section(const std::string& query, const std::set<std::string>& shown_urls,
                                  db::Connection& db);

// The subscription results for the FTS5 expression fts_query: up to MAX_REMOTE_RESULTS
// remote entries by rank, grouped by subscription name ("unknown" when empty) in order of
// first appearance. A failing query counts as no rows (""). Throws ValueError for an entry URL
// that the canonical form cannot take apart.
std::string subscription_results_section(const std::string& fts_query, db::Connection& db);

}  // namespace murelin::handlers
