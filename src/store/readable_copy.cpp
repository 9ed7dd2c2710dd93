#include "store/readable_copy.h"

#include "base/percent.h"
#include "base/text.h"
#include "store/url_parts.h"

namespace murelin::db {

namespace {

void append_escaped(std::string& out, std::string_view text, bool attribute) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        if (attribute) entity = "&quot;";
        break;
      default:
        break;
    }
    if (!entity) continue;
    out.append(text, start, i - start);
    out += entity;
    start = i + 1;
  }
  out.append(text, start);
}

// What the copy makes of an element.
enum class Action {
  Drop,     // left out with everything inside it
  Unwrap,   // left out; its content stays
  Block,    // unwrapped, with line breaks around its content
  Keep,     // kept without attributes
  Void,     // kept, has no content (br)
  Cell,     // th or td: kept with colspan and rowspan
  Link,     // a: kept when its href is a web or mail target, else unwrapped
  Image,    // img: its alt text as a link to the image
};

Action action_of(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_P:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_KBD:
    case GUMBO_TAG_SAMP:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_B:
    case GUMBO_TAG_I:
    case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
      return Action::Keep;
    case GUMBO_TAG_BR:
      return Action::Void;
    case GUMBO_TAG_TH:
    case GUMBO_TAG_TD:
      return Action::Cell;
    case GUMBO_TAG_A:
      return Action::Link;
    case GUMBO_TAG_IMG:
      return Action::Image;
    // Nothing a reader reads, or the parts the text extraction leaves out.
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_META:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_FRAMESET:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_APPLET:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_OPTION:
    case GUMBO_TAG_OPTGROUP:
    case GUMBO_TAG_DATALIST:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_OUTPUT:
    case GUMBO_TAG_PROGRESS:
    case GUMBO_TAG_METER:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK:
    case GUMBO_TAG_MAP:
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_ASIDE:
      return Action::Drop;
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_BODY:
      return Action::Block;
    default:
      return Action::Unwrap;
  }
}

const GumboAttribute* attribute(const GumboNode* element, const char* name) {
  return gumbo_get_attribute(&element->v.element.attributes, name);
}

// A copy's link target: the reference, read as a browser reads it, resolved against the page,
// when it is a web or mail address; "" otherwise (javascript:, data:, file:, ...). Reading it
// as a browser does first matters: " javascript:x" is a script link to a browser, not a path.
std::string allowed_target(const UrlParts& base, std::string_view reference) {
  // Spaces and controls left inside ("/a b", or one that ends up last once an empty query goes)
  // are percent-encoded, as a browser encodes them when it parses the address.
  const std::string target =
      percent_encode_spaces_and_controls(resolve_reference(base, browser_url_text(reference)));
  const std::string start = ascii_lower(std::string_view(target).substr(0, 8));
  if (start.starts_with("http://") || start.starts_with("https://") || start.starts_with("mailto:")) return target;
  return {};
}

// The span of a cell as written back ("" when the value is not a whole number in range).
std::string span_value(const GumboNode* cell, const char* name) {
  const GumboAttribute* found = attribute(cell, name);
  if (!found) return {};
  const std::string_view value = trim(found->value);
  if (value.empty() || value.size() > 4) return {};
  int number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return {};
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > MAX_TABLE_SPAN) return {};
  return std::to_string(number);
}

// The start and end tag of an element kind, without attributes ("<p>", "</p>").
struct Tags {
  std::string start, end;
};
const Tags& tags_of(GumboTag tag) {
  static const std::vector<Tags> all = [] {
    std::vector<Tags> tags(GUMBO_TAG_LAST + 1);
    for (int i = 0; i < GUMBO_TAG_LAST; ++i) {
      const std::string name = gumbo_normalized_tagname(static_cast<GumboTag>(i));
      tags[i] = {"<" + name + ">", "</" + name + ">"};
    }
    return tags;
  }();
  return all[tag];
}

bool is_mail_target(std::string_view target) { return ascii_lower(target.substr(0, 7)) == "mailto:"; }

bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

class CopyWalk {
 public:
  CopyWalk(const std::string& final_url, std::size_t limit) : base_(split_url(final_url)), writer_(limit) {}

  std::string run(const GumboNode* document) {
    if (document->type != GUMBO_NODE_DOCUMENT) return {};
    stack_.push_back({document, 0, false, false, false});
    while (!stack_.empty() && !writer_.cut()) {
      Frame& frame = stack_.back();
      const GumboVector& children =
          frame.node->type == GUMBO_NODE_DOCUMENT ? frame.node->v.document.children : frame.node->v.element.children;
      if (frame.next_child == children.length) {
        leave(frame);
        stack_.pop_back();
        continue;
      }
      const auto* child = static_cast<const GumboNode*>(children.data[frame.next_child++]);
      visit(child, frame.in_pre, frame.in_link);
    }
    return writer_.finish();
  }

 private:
  struct Frame {
    const GumboNode* node;
    unsigned next_child;
    bool closes;  // an element was opened for it and is closed when it is left
    bool in_pre;
    bool in_link;
    bool block = false;  // unwrapped block: a line break when it is left
  };

  void visit(const GumboNode* node, bool in_pre, bool in_link) {
    if (is_text(node)) {
      write_text(node, in_pre);
      return;
    }
    // Comments are not copied, and templates hold no content of the page.
    if (node->type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& element = node->v.element;
    // SVG and MathML are dropped at their root, so anything of theirs is never reached; this
    // holds even for an element the parser placed in their namespace elsewhere.
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML) return;
    Frame frame{node, 0, false, in_pre, in_link};
    switch (action_of(element.tag)) {
      case Action::Drop:
        return;
      case Action::Unwrap:
        break;
      case Action::Block:
        if (!in_pre) writer_.line_break();
        frame.block = !in_pre;
        break;
      case Action::Keep: {
        const Tags& tags = tags_of(element.tag);
        bool opened;
        if (element.tag == GUMBO_TAG_PRE) {
          // The parser drops one line feed right after <pre>; this one keeps a line feed that
          // starts the text.
          opened = writer_.open("<pre>\n", tags.end);
          frame.in_pre = true;
        } else {
          opened = writer_.open(tags.start, tags.end);
        }
        if (!opened) return;
        frame.closes = true;
        break;
      }
      case Action::Void:
        writer_.element("<br>");
        return;
      case Action::Cell: {
        std::string start = element.tag == GUMBO_TAG_TH ? "<th" : "<td";
        if (const std::string span = span_value(node, "colspan"); !span.empty()) start += " colspan=\"" + span + "\"";
        if (const std::string span = span_value(node, "rowspan"); !span.empty()) start += " rowspan=\"" + span + "\"";
        start += '>';
        if (!writer_.open(start, tags_of(element.tag).end)) return;
        frame.closes = true;
        break;
      }
      case Action::Link: {
        if (in_link) break;  // a link inside a link keeps only its text
        const GumboAttribute* href = attribute(node, "href");
        if (!href) break;
        const std::string target = allowed_target(base_, href->value);
        if (target.empty()) break;
        if (!writer_.open_link(target)) return;
        frame.closes = true;
        frame.in_link = true;
        break;
      }
      case Action::Image:
        write_image(node, in_link);
        return;
    }
    stack_.push_back(frame);
  }

  void leave(const Frame& frame) {
    if (frame.closes) writer_.close();
    if (frame.block) writer_.line_break();
  }

  void write_text(const GumboNode* node, bool in_pre) {
    const std::string_view text = node->v.text.text;
    if (in_pre || node->type != GUMBO_NODE_WHITESPACE) {
      writer_.text(text);
    } else if (text.find('\n') != std::string_view::npos) {
      writer_.line_break();
    } else {
      writer_.space();
    }
  }

  void write_image(const GumboNode* image, bool in_link) {
    const GumboAttribute* alt = attribute(image, "alt");
    const std::string_view label = alt ? strip_space(alt->value) : std::string_view("image");
    if (label.empty()) return;  // an empty alt marks an image that says nothing
    const GumboAttribute* source = attribute(image, "src");
    const std::string target = source && !in_link ? allowed_target(base_, source->value) : std::string();
    if (target.empty() || is_mail_target(target)) {
      writer_.text(label);
      return;
    }
    // A label cut off leaves the link empty; the writer leaves it out.
    if (writer_.open_link(target) && writer_.text(label)) writer_.close();
  }

  UrlParts base_;
  ReadableCopyWriter writer_;
  std::vector<Frame> stack_;
};

}  // namespace

bool ReadableCopyWriter::fits(std::size_t size) {
  if (out_.size() + owed_bytes_ + READABLE_COPY_CUT_NOTE.size() <= limit_) return true;
  out_.resize(size);
  cut_ = true;
  return false;
}

bool ReadableCopyWriter::open(std::string_view start_tag, std::string_view end_tag) {
  if (cut_) return false;
  const std::size_t size = out_.size();
  out_ += start_tag;
  owed_bytes_ += end_tag.size();
  if (!fits(size)) {
    owed_bytes_ -= end_tag.size();
    return false;
  }
  owed_.push_back({end_tag, size, out_.size()});
  return true;
}

void ReadableCopyWriter::close() {
  if (owed_.empty()) return;
  out_ += owed_.back().end_tag;
  owed_bytes_ -= owed_.back().end_tag.size();
  owed_.pop_back();
}

bool ReadableCopyWriter::element(std::string_view tag) {
  if (cut_) return false;
  const std::size_t size = out_.size();
  out_ += tag;
  return fits(size);
}

bool ReadableCopyWriter::text(std::string_view text) {
  if (cut_) return false;
  const std::size_t size = out_.size();
  append_escaped(out_, text, false);
  const std::size_t escaped = out_.size() - size;
  if (!fits(size)) {
    // A piece that no copy could hold whole (one text block of megabytes) would otherwise
    // leave nothing of itself: its first part is kept, up to the bound.
    if (escaped + READABLE_COPY_CUT_NOTE.size() > limit_) {
      const std::string_view kept = text.substr(0, prefix_within(text, size));
      append_escaped(out_, kept, false);
      if (!has_text_ && !trim(kept).empty()) has_text_ = true;
    }
    return false;
  }
  if (!has_text_ && !trim(text).empty()) has_text_ = true;
  return true;
}

std::size_t ReadableCopyWriter::prefix_within(std::string_view text, std::size_t size) const {
  const std::size_t used = size + owed_bytes_ + READABLE_COPY_CUT_NOTE.size();
  std::size_t room = used < limit_ ? limit_ - used : 0;
  std::size_t end = 0;
  while (end < text.size()) {
    // One character: its lead byte and its continuation bytes, escaped as a whole.
    std::size_t next = end + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    std::size_t bytes = next - end;
    switch (text[end]) {
      case '&':
        bytes = 5;
        break;
      case '<':
      case '>':
        bytes = 4;
        break;
      default:
        break;
    }
    if (bytes > room) break;
    room -= bytes;
    end = next;
  }
  return end;
}

bool ReadableCopyWriter::open_link(std::string_view target) {
  if (cut_) return false;
  std::string start = "<a href=\"";
  append_escaped(start, target, true);
  start += "\" rel=\"noreferrer noopener\">";
  return open(start, "</a>");
}

void ReadableCopyWriter::line_break() {
  if (cut_ || out_.empty() || out_.back() == '\n') return;
  if (out_.back() == ' ') {
    out_.back() = '\n';
    return;
  }
  const std::size_t size = out_.size();
  out_ += '\n';
  fits(size);
}

void ReadableCopyWriter::space() {
  if (cut_ || out_.empty() || out_.back() == '\n' || out_.back() == ' ') return;
  const std::size_t size = out_.size();
  out_ += ' ';
  fits(size);
}

std::string ReadableCopyWriter::finish() {
  if (!has_text_) return {};
  // White space at the very end (an unwrapped block was last, say) says nothing.
  while (!out_.empty() && ASCII_SPACE.find(out_.back()) != std::string_view::npos && owed_.empty()) out_.pop_back();
  while (!owed_.empty()) {
    if (cut_ && out_.size() == owed_.back().content) {
      out_.resize(owed_.back().start);
      owed_bytes_ -= owed_.back().end_tag.size();
      owed_.pop_back();
    } else {
      close();
    }
  }
  // Nor does white space before the first element or word (a parser drops it).
  out_.erase(0, out_.find_first_not_of(ASCII_SPACE));
  if (cut_) out_ += READABLE_COPY_CUT_NOTE;
  return std::move(out_);
}

std::string readable_copy(const GumboNode* document, const std::string& final_url, std::size_t limit) {
  return CopyWalk(final_url, limit).run(document);
}

}  // namespace murelin::db
