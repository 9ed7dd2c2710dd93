// The stored text of a page cut into paragraphs for the reading view.
//
// Fetched pages keep their visible text as one line with single spaces, so line breaks alone
// would give one wall of text: long lines are cut further after a sentence end. Pure and
// thread-safe; the pieces are cut only at ASCII spaces, so valid UTF-8 stays valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murelin::handlers {

// A paragraph grows to at least this many bytes before a sentence end closes it.
inline constexpr std::size_t READING_PARAGRAPH_MIN = 500;
// Past this many bytes without a sentence end, the next space closes the paragraph.
inline constexpr std::size_t READING_PARAGRAPH_MAX = 1200;

// The paragraphs of text, unescaped and trimmed of ASCII white space: every line (split at
// LF, CR LF or CR) that is not blank, each cut into pieces as described above.
std::vector<std::string> reading_paragraphs(std::string_view text);

}  // namespace murelin::handlers
