#include "store/pdf_text.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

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
  for (int index = 0; index < pages && index < MAX_PDF_PAGES; ++index) {
    std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    if (!append_lines(content.body, utf8_of(page->text()), MAX_PDF_TEXT_BYTES)) break;
  }
  return content;
}

}  // namespace murelin::db
