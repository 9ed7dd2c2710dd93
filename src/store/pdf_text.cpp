#include "store/pdf_text.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "store/readable_copy.h"

namespace murelin::db {
namespace {

void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::string utf8_of(const poppler::ustring& text) {
  poppler::byte_array bytes = text.to_utf8();
  return make_valid_utf8(std::string_view(bytes.data(), bytes.size()));
}

// Appends the non-empty lines of text, stripped, each after a single space (none before the
// first piece of out). Returns false when out reached limit bytes: it is then cut to at most
// limit, at a character boundary.
bool append_lines(std::string& out, std::string_view text, std::size_t limit) {
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\n\r\f");
    std::string_view line = strip_space(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
    if (out.size() > limit) {
      // Cut at limit, moved back to the start of the character that the cut would split.
      std::size_t cut = limit;
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
      out.resize(cut);
      while (!out.empty() && out.back() == ' ') out.pop_back();
      return false;
    }
  }
  return true;
}

// Cuts the text of one PDF page into paragraphs for the readable copy and writes each as a p
// element. A paragraph ends at a blank line, at the end of the page, and after a line that ends
// a sentence while falling well short of the page's longest line (the usual last line of a
// paragraph set in a block). Returns false once the copy is cut.
bool write_paragraphs(ReadableCopyWriter& writer, std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t longest = 0;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\n\r\f");
    lines.push_back(strip_space(text.substr(0, end)));
    longest = std::max(longest, lines.back().size());
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  std::string paragraph;
  auto flush = [&] {
    if (paragraph.empty()) return true;
    const bool written = writer.open("<p>", "</p>") && writer.text(paragraph);
    if (written) writer.close();
    paragraph.clear();
    return written;
  };
  for (std::string_view line : lines) {
    if (line.empty()) {
      if (!flush()) return false;
      continue;
    }
    if (!paragraph.empty()) paragraph += ' ';
    paragraph += line;
    const char last = line.back();
    if ((last == '.' || last == '!' || last == '?' || last == ':') && line.size() * 10 < longest * 7 && !flush()) {
      return false;
    }
  }
  return flush();
}

}  // namespace

PageContent extract_pdf(std::string_view data, const std::string& final_url) {
  silence_poppler();
  if (data.size() > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("Unreadable PDF document");
  // poppler reads from the buffer for as long as the document lives: keep a copy of our own.
  std::vector<char> bytes(data.begin(), data.end());
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) throw std::runtime_error("Unreadable PDF document");
  if (document->is_locked()) throw std::runtime_error("Encrypted PDF document");
  const int pages = document->pages();
  if (pages <= 0) throw std::runtime_error("Unreadable PDF document");

  PageContent content;
  std::string title;
  append_lines(title, utf8_of(document->get_title()), MAX_PDF_TEXT_BYTES);
  content.title = title.empty() ? final_url : title;
  ReadableCopyWriter copy;
  for (int index = 0; index < pages && index < MAX_PDF_PAGES; ++index) {
    std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    const std::string text = utf8_of(page->text());
    if (!copy.cut()) write_paragraphs(copy, text);
    if (!append_lines(content.body, text, MAX_PDF_TEXT_BYTES)) break;
  }
  content.readable = copy.finish();
  return content;
}

}  // namespace murelin::db
