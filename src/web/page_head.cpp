/*
 * Turns a template, a body and a title into a full page by searching text for markers and tags,
 * without an HTML parser. first_heading can supply the page's name, page_title joins it to the
 * site name, with_head_marker prepares the template and fill_page fills it. with_head_marker has
 * to run before fill_page, which adds no head elements to a template that lacks their marker. Tags
 * are searched for in a lowered copy while the original is cut or added to, so both must have the
 * same byte offsets.
 */
#include "web/page_head.h"

#include <array>

#include "web/templates.h"

namespace murelin::templates {

namespace {

constexpr std::string_view DOCTYPE = "<!DOCTYPE html>";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Changes ASCII letters only, byte for byte, so the result is as long as the input and an offset
// found in one is valid in the other. Unicode folding could change the length and shift the cuts
// made with such offsets.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string page_title(std::string_view page_name_html, std::string_view site_name) {
  if (page_name_html.empty()) return esc(site_name);
  return std::string(page_name_html) + " \u2014 " + esc(site_name);
}

namespace {

// The text of the first element named tag ("h1") in body_html, as first_heading describes it.
std::string first_element_text(std::string_view body_html, const std::string& folded, std::string_view tag) {
  const std::string open_tag = "<" + std::string(tag);
  std::size_t open = folded.find(open_tag);
  // Passes over longer names that merely begin with the tag: for "h1", an element named "h1x" is
  // skipped, while "h1" followed by ">" or by white space and attributes ends the loop.
  while (open != std::string::npos && open + open_tag.size() < folded.size() &&
         folded[open + open_tag.size()] != '>' && !is_space(folded[open + open_tag.size()])) {
    open = folded.find(open_tag, open + open_tag.size());
  }
  if (open == std::string::npos) return "";
  const std::size_t start = folded.find('>', open);
  if (start == std::string::npos) return "";
  // Without an end tag the text runs to the end of the body.
  const std::size_t end = folded.find("</" + std::string(tag), start);
  const std::string_view inner =
      body_html.substr(start + 1, end == std::string::npos ? std::string_view::npos : end - start - 1);
  std::string text;
  bool in_tag = false;
  bool space = false;
  for (char c : inner) {
    if (in_tag) {
      in_tag = c != '>';
      continue;
    }
    if (c == '<') {
      in_tag = true;
      continue;
    }
    if (is_space(c)) {
      // A space is only noted here and written before the next visible character, which trims both
      // ends: "  A  B " gives "A B". A tag adds no space, so "a" and "b" with just a line break
      // element between them give "ab".
      space = !text.empty();
      continue;
    }
    if (space) text += ' ';
    space = false;
    text += c;
  }
  return text;
}

}  // namespace

std::string first_heading(std::string_view body_html) {
  const std::string folded = lower(body_html);
  std::string heading = first_element_text(body_html, folded, "h1");
  // An h1 without text, such as one holding just an image, also leads to the h2.
  if (heading.empty()) heading = first_element_text(body_html, folded, "h2");
  return heading;
}

std::string head_elements(std::string_view title_html, bool with_title, bool with_viewport) {
  std::string html;
  if (with_viewport) html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  if (with_title) html += "<title>" + std::string(title_html) + "</title>\n";
  html += "<link rel=\"manifest\" href=\"/manifest.webmanifest\">\n";
  html += "<meta name=\"theme-color\" content=\"" + std::string(THEME_COLOR) + "\">\n";
  html += "<link rel=\"icon\" href=\"/favicon.ico\" sizes=\"any\">\n";
  html += "<link rel=\"icon\" type=\"image/png\" sizes=\"192x192\" href=\"/icon-192.png\">\n";
  html += "<link rel=\"apple-touch-icon\" href=\"/icon-192.png\">\n";
  return html;
}

std::string with_head_marker(std::string_view template_text) {
  std::string text(template_text);
  const std::string folded = lower(text);
  const std::size_t first = folded.find_first_not_of(" \t\r\n\f");
  std::size_t after_doctype = 0;
  if (first != std::string::npos && folded.compare(first, 9, "<!doctype") == 0) {
    const std::size_t close = folded.find('>', first);
    // A document type that is never closed takes up the rest of the text, so the insertion point
    // becomes the end. For "<!DOCTYPE html>" at the very start it is 15.
    after_doctype = close == std::string::npos ? text.size() : close + 1;
  }
  // The marker goes in before the document type is put in front: the offsets were measured on the
  // unchanged text and would be off by the 16 bytes added.
  if (text.find(HEAD_MARKER) == std::string::npos) {
    const std::size_t head_end = folded.find("</head", after_doctype);
    if (head_end != std::string::npos) {
      text.insert(head_end, HEAD_MARKER);
    } else {
      text.insert(after_doctype, (after_doctype ? "\n" : "") + std::string(HEAD_MARKER) + (after_doctype ? "" : "\n"));
    }
  }
  if (after_doctype == 0) text.insert(0, std::string(DOCTYPE) + "\n");
  return text;
}

std::string fill_page(std::string_view template_text, std::string_view body_html, std::string_view title_html) {
  const bool own_title = template_text.find(TITLE_MARKER) != std::string_view::npos;
  const bool own_viewport = lower(template_text).find("name=\"viewport\"") != std::string::npos;
  const std::string head = head_elements(title_html, !own_title, !own_viewport);
  // The entries are views, so head must stay alive and unchanged until the loop below ends.
  const std::array<std::pair<std::string_view, std::string_view>, 3> markers{{
      {CONTENT_MARKER, body_html},
      {HEAD_MARKER, head},
      {TITLE_MARKER, title_html},
  }};
  std::string out;
  out.reserve(template_text.size() + body_html.size() + head.size());
  std::size_t start = 0;
  while (true) {
    std::size_t nearest = std::string_view::npos;
    const std::pair<std::string_view, std::string_view>* found = nullptr;
    for (const auto& marker : markers) {
      const std::size_t at = template_text.find(marker.first, start);
      // A marker that is not found gives npos, which is never less than nearest, so found stays
      // null once none is left. In "a{{title}}b{{content}}" the title is taken at 1, then the
      // content at 11.
      if (at < nearest) {
        nearest = at;
        found = &marker;
      }
    }
    if (found == nullptr) break;
    out.append(template_text.substr(start, nearest - start));
    out.append(found->second);
    start = nearest + found->first.size();
  }
  out.append(template_text.substr(start));
  return out;
}

}  // namespace murelin::templates
