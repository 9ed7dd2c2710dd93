// Completions for a text being typed into the browser's search box: titles of saved pages and
// names of used tags whose words begin with the typed words, matched the way the page index
// matches (case and diacritics folded by its tokenizer).
//
// Both work on the caller's connection, which they neither commit nor return, and write
// nothing. Throw SqliteError on storage failures.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace murelin::db {

// Up to limit distinct page titles holding the typed words in a row, the last one as a word
// prefix ("solar pu" finds "Solar punk gardens", not "Solarpunk"). Of the newest 100 matching
// pages, titles that begin with the typed words come first, then shorter before longer, then
// newer before older. A text without words gives none.
std::vector<std::string> find_title_completions(Connection& db, std::string_view typed, std::size_t limit);

// Up to limit names of tags that a page carries, matched like the titles, most used first
// (then by name).
std::vector<std::string> find_tag_completions(Connection& db, std::string_view typed, std::size_t limit);

}  // namespace murelin::db
