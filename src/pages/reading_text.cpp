#include "pages/reading_text.h"

namespace murelin::handlers {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool ends_sentence(char c) { return c == '.' || c == '!' || c == '?'; }

// Cuts one line into paragraphs and appends them to out.
void cut_line(std::string_view line, std::vector<std::string>* out) {
  line = trim(line);
  while (!line.empty()) {
    std::size_t cut = std::string_view::npos;
    if (line.size() > READING_PARAGRAPH_MAX) {
      // The first space after a sentence end once the minimum is reached, else the first space
      // past the maximum.
      for (std::size_t i = READING_PARAGRAPH_MIN; i < line.size(); ++i) {
        if (line[i] != ' ') continue;
        if (ends_sentence(line[i - 1]) || i >= READING_PARAGRAPH_MAX) {
          cut = i;
          break;
        }
      }
    }
    if (cut == std::string_view::npos) {
      out->emplace_back(line);
      return;
    }
    out->emplace_back(trim(line.substr(0, cut)));
    line = trim(line.substr(cut));
  }
}

}  // namespace

std::vector<std::string> reading_paragraphs(std::string_view text) {
  std::vector<std::string> paragraphs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    cut_line(text.substr(start, end - start), &paragraphs);
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return paragraphs;
}

}  // namespace murelin::handlers
