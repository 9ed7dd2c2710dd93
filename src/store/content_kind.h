// What kind of document a response holds, from its Content-Type and, where the type says
// nothing useful, its first bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murelin::db {

enum class ContentKind {
  Markup,       // text: HTML, XHTML, XML, plain text and the like, extracted as HTML
  Pdf,          // a PDF document
  Unsupported,  // anything else: images, audio, video, archives, unknown binary data
};

// The media type of a Content-Type value, lower-cased, without parameters or surrounding
// space ("text/html; charset=utf-8" gives "text/html"); empty when there is none.
std::string media_type_of(std::string_view content_type);

// The kind of a response with this Content-Type (nullopt when it sent none) and body:
// - text/*, application/xhtml+xml, application/xml, any +xml or +json type, application/json and
//   application/javascript: Markup;
// - application/pdf and application/x-pdf: Pdf;
// - application/octet-stream, binary/octet-stream, no Content-Type or an empty media type: Pdf
//   when the body begins with "%PDF-"; otherwise Unsupported for the octet streams and Markup
//   for a response without a type (as pages without one have always been read);
// - every other type: Unsupported.
// Pure, thread-safe, never throws (std::bad_alloc aside).
ContentKind content_kind(std::optional<std::string_view> content_type, std::string_view body);

}  // namespace murelin::db
