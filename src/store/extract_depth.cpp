#include "store/extract_depth.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <vector>


namespace murelin::db {
namespace {

// Elements that never hold content, and elements whose end tag may be left out (the next one
// of their kind closes them), so that neither deepens the tree when written one after another.
constexpr std::array<std::string_view, 34> FLAT_ELEMENTS = {
    "area",  "base",  "br",     "col",    "embed",    "hr",       "img",      "input",   "link",
    "meta",  "param", "source", "track",  "wbr",      "keygen",   "basefont", "bgsound", "frame",
    "p",     "li",    "dt",     "dd",     "option",   "optgroup", "tr",       "td",      "th",
    "thead", "tbody", "tfoot",  "colgroup", "html",   "head",     "body"};
// The parser's "special" elements that can be open: an end tag of another kind never closes
// past them, while their own end tags close every element inside them.
constexpr std::array<std::string_view, 56> SPECIAL_ELEMENTS = {
    "address", "applet",  "article",  "aside",    "blockquote", "button",  "caption", "center",
    "details", "dir",     "div",      "dl",       "fieldset",   "figcaption", "figure", "footer",
    "form",    "frameset", "h1",      "h2",       "h3",         "h4",      "h5",      "h6",
    "header",  "hgroup",  "iframe",   "listing",  "main",       "marquee", "menu",    "nav",
    "noembed", "noframes", "noscript", "object",  "ol",         "plaintext", "pre",   "search",
    "section", "select",  "summary",  "table",    "template",   "textarea", "title",  "ul",
    "xmp",     "mi",      "mo",       "mn",       "ms",         "mtext",   "annotation-xml",
    "foreignobject"};
// Elements that an end tag of a special element does not close past (the parser's scope).
constexpr std::array<std::string_view, 16> SCOPE_ELEMENTS = {
    "applet", "caption", "html", "table", "td", "th", "marquee", "object",
    "template", "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject"};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Inline: it runs for every character of every tag name.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// What the lists above say of one element name, and the names the scan treats on their own:
// svg and math open foreign content, script and style hold text up to their end tag.
enum Kind : std::uint8_t { FLAT = 1, SPECIAL = 2, SCOPE = 4, FOREIGN = 8, RAW_TEXT = 16 };

// Tag names are short: a loop beats a call of memcmp.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The kinds of every listed name, found by length and first letter: one lookup per tag instead
// of a walk through the three lists (the scan ran as long as a fifth of the parse).
class KindTable {
 public:
  KindTable() {
    for (std::string_view name : FLAT_ELEMENTS) add(name, FLAT);
    for (std::string_view name : SPECIAL_ELEMENTS) add(name, SPECIAL);
    for (std::string_view name : SCOPE_ELEMENTS) add(name, SCOPE);
    for (std::string_view name : {"svg", "math"}) add(name, FOREIGN);
    for (std::string_view name : {"script", "style"}) add(name, RAW_TEXT);
  }

  std::uint8_t kind_of(std::string_view name) const {
    if (name.empty() || name.size() >= MAX_LENGTH || name[0] < 'a' || name[0] > 'z') return 0;
    for (const Entry& entry : buckets_[name.size()][name[0] - 'a']) {
      if (same_name(entry.name, name)) return entry.kind;
    }
    return 0;
  }

 private:
  static constexpr std::size_t MAX_LENGTH = 16;  // longer than every listed name
  struct Entry {
    std::string_view name;
    std::uint8_t kind;
  };

  void add(std::string_view name, Kind kind) {
    std::vector<Entry>& bucket = buckets_[name.size()][name[0] - 'a'];
    for (Entry& entry : bucket) {
      if (entry.name == name) {
        entry.kind |= kind;
        return;
      }
    }
    bucket.push_back({name, kind});
  }

  std::array<std::array<std::vector<Entry>, 26>, MAX_LENGTH> buckets_;
};

std::uint8_t kind_of(std::string_view name) {
  static const KindTable table;
  return table.kind_of(name);
}

// Position of the first case-insensitive occurrence of lower_needle at or after from, or npos.
// The needle starts with "<", which memchr finds quickly.
std::size_t find_ascii_nocase(std::string_view text, std::string_view lower_needle, std::size_t from) {
  for (std::size_t i = text.find(lower_needle[0], from); i != std::string_view::npos && i + lower_needle.size() <= text.size();
       i = text.find(lower_needle[0], i + 1)) {
    std::size_t k = 1;
    while (k < lower_needle.size() && lower(text[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return i;
  }
  return std::string_view::npos;
}

struct Tag {
  std::size_t end = 0;  // one past the closing ">" (or the end of the text)
  std::string name;
  bool self_closing = false;
};

// Reads the tag whose name starts at name_start as the parser's tokenizer does: its name
// (lower case) and where it ends; a quoted attribute value may hold ">".
Tag read_tag(std::string_view html, std::size_t name_start) {
  Tag tag;
  std::size_t i = name_start;
  while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>') {
    tag.name += lower(html[i++]);
  }
  char previous = 0;          // the last character outside quoted values
  bool value_starts = false;  // after "=": a quote here opens a quoted value
  for (; i < html.size(); ++i) {
    char c = html[i];
    if (c == '>') {
      tag.self_closing = previous == '/';
      tag.end = i + 1;
      return tag;
    }
    if (value_starts && (c == '"' || c == '\'')) {
      // The value is passed over in one step; it may hold ">".
      i = html.find(c, i + 1);
      if (i == std::string_view::npos) break;
      value_starts = false;
      continue;
    }
    if (c == '=') {
      value_starts = true;
    } else if (!is_space(c)) {
      value_starts = false;
    }
    previous = c;
  }
  tag.end = html.size();
  return tag;
}

// End of the comment that starts at "<!--" at position start; "<!-->" and "<!--->" are
// complete comments, and "--!>" ends one as well as "-->".
std::size_t comment_end(std::string_view html, std::size_t start) {
  std::size_t body = start + 4;
  if (html.substr(body, 1) == ">") return body + 1;
  if (html.substr(body, 2) == "->") return body + 2;
  std::size_t close = html.find("--", body);
  while (close != std::string_view::npos) {
    if (html.substr(close + 2, 1) == ">") return close + 3;
    if (html.substr(close + 2, 2) == "!>") return close + 4;
    close = html.find("--", close + 1);
  }
  return html.size();
}

// What the parser keeps open, as far as the tags tell.
class OpenElements {
 public:
  std::size_t depth() const { return open_.size(); }
  bool in_foreign_content() const { return foreign_ > 0; }

  void open(std::string name, std::uint8_t kind) {
    if (kind & FOREIGN) ++foreign_;
    open_.push_back({std::move(name), (kind & SPECIAL) != 0, (kind & SCOPE) != 0});
  }

  // Closes what an end tag of that name (and kind) closes, if anything.
  void close(const std::string& name, std::uint8_t kind) {
    if ((kind & FOREIGN) && foreign_ > 0) --foreign_;
    const bool special = (kind & SPECIAL) != 0;
    for (std::size_t k = open_.size(); k-- > 0;) {
      if (same_name(open_[k].name, name)) {
        open_.resize(k);
        return;
      }
      if (special ? open_[k].scope : open_[k].special) return;
    }
  }

 private:
  struct Element {
    std::string name;
    bool special;  // an end tag of another kind does not close past it
    bool scope;    // an end tag of a special element does not close past it
  };
  std::vector<Element> open_;
  int foreign_ = 0;
};

}  // namespace

std::optional<std::string> bound_markup_depth_if_deeper(std::string_view html, std::size_t max_depth) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;  // html[copied, ...) is still to be copied once a tag is left out
  // A left-out tag becomes an empty comment rather than nothing, so that the text around it
  // cannot join into a new tag and stays two pieces, as the tag made it.
  auto leave_out = [&](std::size_t begin, std::size_t end) {
    if (!changed) out.reserve(html.size());
    changed = true;
    out.append(html.substr(copied, begin - copied));
    out.append("<!---->");
    copied = end;
  };

  OpenElements open;
  bool script_unclosed = false;  // no "</script" after the current position
  bool style_unclosed = false;   // no "</style" after it
  std::vector<std::string> left_out;  // names of left-out start tags whose end tags may come
  std::size_t i = html.find('<');
  while (i != std::string_view::npos && i + 1 < html.size()) {
    std::size_t next = i + 1;
    const char c = html[i + 1];
    if (c == '!' && html.substr(i, 4) == "<!--") {
      next = comment_end(html, i);
    } else if (c == '!' || c == '?') {
      std::size_t close = html.find('>', i + 2);
      next = close == std::string_view::npos ? html.size() : close + 1;
    } else if (c == '/' && i + 2 < html.size() && is_ascii_alpha(html[i + 2])) {
      Tag tag = read_tag(html, i + 2);
      next = tag.end;
      const std::uint8_t kind = kind_of(tag.name);
      if (!(kind & FLAT)) {
        // The end tag of a left-out element goes with it; any other closes what it closes.
        // Only the innermost few are looked at, which keeps the scan linear.
        auto last = left_out.rbegin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(left_out.size(), 16));
        auto match = std::find(left_out.rbegin(), last, tag.name);
        if (match != last) {
          left_out.erase(std::prev(match.base()), left_out.end());
          leave_out(i, tag.end);
        } else {
          open.close(tag.name, kind);
        }
      }
    } else if (is_ascii_alpha(c)) {
      Tag tag = read_tag(html, i + 1);
      next = tag.end;
      const std::uint8_t kind = kind_of(tag.name);
      if ((kind & RAW_TEXT) && !open.in_foreign_content()) {
        // Its content is text up to its own end tag, which is passed over too. Once an end
        // tag was not found, it is not looked for again: that would take quadratic time.
        bool& unclosed = tag.name == "script" ? script_unclosed : style_unclosed;
        std::size_t close = unclosed ? std::string_view::npos : find_ascii_nocase(html, "</" + tag.name, tag.end);
        if (close != std::string_view::npos) {
          next = read_tag(html, close + 2).end;
        } else {
          unclosed = true;
        }
      } else if (!tag.self_closing && !(kind & FLAT)) {
        // Links are kept at any depth: the parser never nests one a element in another, so
        // they cannot make the tree deeper.
        if (open.depth() >= max_depth && tag.name != "a") {
          leave_out(i, tag.end);
          left_out.push_back(std::move(tag.name));
        } else {
          open.open(std::move(tag.name), kind);
        }
      }
    }
    i = next >= html.size() ? std::string_view::npos : html.find('<', next);
  }
  if (!changed) return std::nullopt;
  out.append(html.substr(copied));
  return out;
}

std::string bound_markup_depth(std::string_view html, std::size_t max_depth) {
  std::optional<std::string> bounded = bound_markup_depth_if_deeper(html, max_depth);
  return bounded ? std::move(*bounded) : std::string(html);
}

}  // namespace murelin::db
