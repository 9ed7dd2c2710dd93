// Extraction of what the index stores from a PDF document, through poppler: the title from the
// document's metadata and the text of its pages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store/extract.h"

namespace murelin::db {

// Pages read from one document; the text of later pages is not indexed.
inline constexpr int MAX_PDF_PAGES = 500;
// The most body text kept from one document, in bytes. With the page bound it keeps a huge
// document from filling memory with text that the index would hold whole.
inline constexpr std::size_t MAX_PDF_TEXT_BYTES = 4 * 1024 * 1024;

// Reads data as a PDF document and returns:
// - title: the Title of its document information, its lines stripped and joined with single
//   spaces, else final_url (as for a page without a usable title);
// - body: the text of its first MAX_PDF_PAGES pages, line by line, each line stripped of
//   surrounding white space, empty lines dropped, joined with single spaces (as a page's text
//   pieces are), cut to at most MAX_PDF_TEXT_BYTES at a character boundary;
// - readable: the same text as paragraphs (p elements, see readable_copy.h), within
//   MAX_READABLE_COPY_BYTES;
// - no links and an empty description.
// Throws std::runtime_error "Unreadable PDF document" when the data cannot be read as a PDF or
// holds no page (malformed or truncated), and "Encrypted PDF document" when the document needs
// a password. data need not outlive the call. Thread-safe; poppler's own diagnostics are kept
// off standard error.
PageContent extract_pdf(std::string_view data, const std::string& final_url);

}  // namespace murelin::db
