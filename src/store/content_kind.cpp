/*
 * Sorts a response by its normalised media type, letting the body's first bytes decide only when
 * that type is empty or a generic octet stream.
 */
#include "store/content_kind.h"

#include "base/text.h"

namespace murelin::db {
namespace {

constexpr std::string_view PDF_MAGIC = "%PDF-";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string media_type_of(std::string_view content_type) {
  // Without a ";" find gives npos, and substr then takes the whole value.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  return ascii_lower(trim(type));
}

ContentKind content_kind(std::optional<std::string_view> content_type, std::string_view body) {
  const std::string type = content_type ? media_type_of(*content_type) : std::string();
  // substr stops at the end of the body, so one shorter than the magic just compares unequal.
  const bool pdf_magic = body.substr(0, PDF_MAGIC.size()) == PDF_MAGIC;
  if (type.empty()) return pdf_magic ? ContentKind::Pdf : ContentKind::Markup;
  if (type == "application/pdf" || type == "application/x-pdf") return ContentKind::Pdf;
  if (type == "application/octet-stream" || type == "binary/octet-stream") {
    return pdf_magic ? ContentKind::Pdf : ContentKind::Unsupported;
  }
  // The suffix tests also catch types such as image/svg+xml, which therefore counts as markup
  // while image/png does not.
  if (type.starts_with("text/") || type == "application/xhtml+xml" || type == "application/xml" ||
      ends_with(type, "+xml") || ends_with(type, "+json") || type == "application/json" ||
      type == "application/javascript") {
    return ContentKind::Markup;
  }
  return ContentKind::Unsupported;
}

}  // namespace murelin::db
