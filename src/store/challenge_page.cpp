#include "store/challenge_page.h"

#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "store/extract_depth.h"

namespace murelin::db {
namespace {

struct GumboOutputDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

bool is_hidden(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return false;
  GumboTag tag = node->v.element.tag;
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_TITLE;
}

// Lower-cased text with every run of white space made one space, without leading and trailing
// space.
void append_words(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ASCII_SPACE.find(text[i]) != std::string_view::npos) ++i;
    std::size_t end = i;
    while (end < text.size() && ASCII_SPACE.find(text[end]) == std::string_view::npos) ++end;
    if (end == i) break;
    if (!out.empty()) out += ' ';
    out += ascii_lower(text.substr(i, end - i));
    i = end;
  }
}

// The title and the visible text of a parsed document, up to limit bytes of visible text (one
// byte more tells that there was more). Iterative: the tree is as deep as the bounded markup.
struct Shown {
  std::string title;
  bool has_title = false;
  std::string text;
};

Shown shown_text(const GumboNode* root, std::size_t limit) {
  Shown shown;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      if (shown.text.size() <= limit) append_words(shown.text, node->v.text.text);
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT) {
      continue;
    }
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_TITLE && !shown.has_title) {
      shown.has_title = true;
      for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) {
          append_words(shown.title, child->v.text.text);
        }
      }
    }
    if (is_hidden(node)) continue;
    for (unsigned i = children.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
  return shown;
}

// The wording that text begins with, followed by a character that is no letter or digit, or
// nothing.
std::string_view wording_at_start(std::string_view text) {
  for (std::string_view wording : CHALLENGE_WORDING) {
    if (text.substr(0, wording.size()) != wording) continue;
    if (text.size() == wording.size()) return wording;
    char next = text[wording.size()];
    if (!((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9'))) return wording;
  }
  return {};
}

bool title_reads_as_challenge(std::string_view title) {
  std::string_view wording = wording_at_start(title);
  if (wording.empty()) return false;
  std::string_view rest = title.substr(wording.size());
  static constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";
  for (;;) {
    if (!rest.empty() && (rest.front() == '.' || rest.front() == '!' || rest.front() == '?' || rest.front() == ' ')) {
      rest.remove_prefix(1);
    } else if (rest.substr(0, ELLIPSIS.size()) == ELLIPSIS) {
      rest.remove_prefix(ELLIPSIS.size());
    } else {
      break;
    }
  }
  static constexpr std::string_view SEPARATORS[] = {"|", "-", "\xE2\x80\x93", "\xE2\x80\x94"};
  return rest.empty() || std::any_of(std::begin(SEPARATORS), std::end(SEPARATORS), [&](std::string_view separator) {
           return rest.substr(0, separator.size()) == separator;
         });
}

}  // namespace

bool is_challenge_page(std::string_view html) {
  // The start of a document is parsed on its own; bounding its depth keeps a page of nested
  // markup from making the parse slow.
  std::string start = bound_markup_depth(html.substr(0, CHALLENGE_SCAN_BYTES));
  std::unique_ptr<GumboOutput, GumboOutputDeleter> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, start.data(), start.size()));
  if (!output) return false;
  Shown shown = shown_text(output->document, CHALLENGE_TEXT_BYTES);
  if (shown.has_title && title_reads_as_challenge(shown.title)) return true;
  return html.size() <= CHALLENGE_SCAN_BYTES && shown.text.size() <= CHALLENGE_TEXT_BYTES &&
         !wording_at_start(shown.text).empty();
}

}  // namespace murelin::db
