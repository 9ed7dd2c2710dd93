// Cutting a page's text into chunks that fit the embedding model's window.
#pragma once

#include <string>
#include <vector>

namespace murelin::embeddings {

constexpr int MAX_TOKENS = 512;

// The chunk texts of one page, in page order, each prefixed with "<title>: " when the title is
// not empty. Paragraphs (split at a newline, any whitespace, a newline) of fewer than 20
// characters are skipped; a paragraph of more than MAX_TOKENS minus the prefix's words is cut
// at sentence ends (".", "!" or "?" followed by whitespace) and packed into chunks of at most
// that many words; a longer sentence is cut into windows overlapping by 50 words. Words are
// runs of non-whitespace as Python's str.split() sees them. When nothing qualifies, the result
// is the title alone (or nothing without a title). Never throws for valid or invalid UTF-8
// (invalid bytes count as U+FFFD). Pure and thread-safe.
std::vector<std::string> chunk_text(const std::string& title, const std::string& body);

}  // namespace murelin::embeddings
