// The readable copy of a saved page: the markup of the region whose text the index stores,
// reduced by an allowlist to structure, so that the page can be read as it was after its site
// has changed or gone.
//
// What a copy may hold, and nothing else:
// - the elements h1-h6, p, br, ul, ol, li, dl, dt, dd, pre, code, kbd, samp, blockquote, em,
//   strong, b, i, sub, sup, table, caption, thead, tbody, tfoot, tr, th, td, figure,
//   figcaption and a, without attributes, except:
// - colspan and rowspan of th and td (a whole number from 1 to MAX_TABLE_SPAN), and
// - href of a: an absolute http, https or mailto target (read as a browser reads a URL, with
//   C0 controls and spaces stripped from its ends and tabs and line breaks removed, then
//   resolved against the page's final URL, never against a base element), always with
//   rel="noreferrer noopener".
// An image becomes its alt text as a link to the image (the text "image" when it has no alt
// attribute; nothing when its alt is empty), so reading a copy never loads anything from the
// page's site. Elements that carry no content for a reader (script, style, template, iframe,
// object, embed, form controls, svg, math, media, the head) and the seven kinds the text
// extraction leaves out (extract.h) are dropped with everything inside them; comments too.
// Every other element is unwrapped: its content stays, and a block one (div, section, ...)
// leaves a line break in the source so that its words do not run into the next ones.
// Text is escaped; the copy is well-formed (every element closed, nesting as parsed).
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murelin::db {

// The most bytes a copy holds (before compression), the note on a cut copy included.
inline constexpr std::size_t MAX_READABLE_COPY_BYTES = 2 * 1024 * 1024;
// The largest colspan or rowspan kept; a larger one is dropped (the cell spans one).
inline constexpr int MAX_TABLE_SPAN = 1000;
// Ends a copy that was cut at the bound.
inline constexpr std::string_view READABLE_COPY_CUT_NOTE =
    "<p class=\"copy-cut\"><em>This copy ends here: the page was longer than 2 MB.</em></p>";

// Writes copy markup within a byte bound. Each piece is taken whole or not at all: the first
// piece that would not fit, together with the end tags still owed and the cut note, cuts the
// copy there, and from then on every piece is refused. The one exception is a text larger than
// the bound itself, which no copy could hold whole: it keeps its first part, cut at a character
// boundary, up to the bound (and the copy is cut after it). finish() closes what is open and adds
// the note when the copy was cut. Text and attribute values are escaped here; tags are written
// as given. Not thread-safe (one writer per copy).
class ReadableCopyWriter {
 public:
  explicit ReadableCopyWriter(std::size_t limit = MAX_READABLE_COPY_BYTES) : limit_(limit) {}

  // Writes start_tag (complete markup, e.g. "<p>") and owes end_tag until close(); end_tag must
  // stay valid until finish() (a literal, say). False, with nothing written or owed, when the
  // copy is cut.
  bool open(std::string_view start_tag, std::string_view end_tag);
  // Writes the end tag of the innermost open element.
  void close();
  // Writes an element without content, such as "<br>". False when the copy is cut.
  bool element(std::string_view tag);
  // Writes text, escaped. False when the copy is cut (by this text or before it).
  bool text(std::string_view text);
  // Writes an a element's start tag for target (escaped), owing "</a>". False when cut.
  bool open_link(std::string_view target);
  // Separators between pieces, outside pre elements only: a line break (rendered as a space)
  // or a space, unless the copy is empty or ends in one already; a line break takes the place
  // of a space that ends the copy. So white space between elements is one byte at most.
  void line_break();
  void space();

  bool cut() const { return cut_; }
  // True once text that is not only ASCII white space was written.
  bool has_text() const { return has_text_; }
  // The copy: "" when no text was written, else the markup with every element closed (and the
  // cut note when cut; elements that the cut left empty are left out). The writer is spent
  // afterwards.
  std::string finish();

 private:
  // Keeps what was appended since size when it fits, else takes it back and cuts the copy.
  bool fits(std::size_t size);
  // The bytes of text, whole characters only, whose escaped form fits after size bytes of
  // copy with the end tags owed and the cut note.
  std::size_t prefix_within(std::string_view text, std::size_t size) const;

  std::size_t limit_;
  std::string out_;
  struct Open {
    std::string_view end_tag;
    std::size_t start;    // where its start tag begins in out_
    std::size_t content;  // where its content begins
  };
  std::vector<Open> owed_;  // the open elements, innermost last
  std::size_t owed_bytes_ = 0;
  bool cut_ = false;
  bool has_text_ = false;
};

// The readable copy of the document that gumbo parsed, with final_url as the base of links and
// images. At most limit bytes (see ReadableCopyWriter); "" when the page has no text to read.
// Walks the tree without recursion. Never throws for any tree; thread-safe.
std::string readable_copy(const GumboNode* document, const std::string& final_url,
                          std::size_t limit = MAX_READABLE_COPY_BYTES);

}  // namespace murelin::db
