// The readable copy's sanitiser: whatever the markup, the copy is valid UTF-8 within its bound,
// and read back by an HTML parser it holds only allowed elements in the HTML namespace, no
// comments, and no attribute but a web or mail href (as a browser reads it: nothing around or
// inside it that a browser strips) with rel="noreferrer noopener" on links and
// a span in range on table cells. (A copy made again from a copy need not come out the same:
// unwrapping can leave nesting that a parser rebuilds, such as a heading inside a heading; what
// a browser builds from it is still made of the allowed parts only, which is what is checked.)
#include <gumbo.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "fuzz_support.h"
#include "store/extract.h"
#include "store/readable_copy.h"

namespace {

using murelin::fuzz::require;

bool allowed_element(GumboTag tag) {
  static const GumboTag ALLOWED[] = {
      GUMBO_TAG_HTML,  GUMBO_TAG_HEAD,       GUMBO_TAG_BODY,    GUMBO_TAG_H1,     GUMBO_TAG_H2,    GUMBO_TAG_H3,
      GUMBO_TAG_H4,    GUMBO_TAG_H5,         GUMBO_TAG_H6,      GUMBO_TAG_P,      GUMBO_TAG_BR,    GUMBO_TAG_UL,
      GUMBO_TAG_OL,    GUMBO_TAG_LI,         GUMBO_TAG_DL,      GUMBO_TAG_DT,     GUMBO_TAG_DD,    GUMBO_TAG_PRE,
      GUMBO_TAG_CODE,  GUMBO_TAG_KBD,        GUMBO_TAG_SAMP,    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_EM, GUMBO_TAG_STRONG,
      GUMBO_TAG_B,     GUMBO_TAG_I,          GUMBO_TAG_SUB,     GUMBO_TAG_SUP,    GUMBO_TAG_TABLE, GUMBO_TAG_CAPTION,
      GUMBO_TAG_THEAD, GUMBO_TAG_TBODY,      GUMBO_TAG_TFOOT,   GUMBO_TAG_TR,     GUMBO_TAG_TH,    GUMBO_TAG_TD,
      GUMBO_TAG_FIGURE, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_A};
  for (GumboTag allowed : ALLOWED) {
    if (tag == allowed) return true;
  }
  return false;
}

bool is_span(std::string_view value) {
  if (value.empty() || value.size() > 4 || value[0] == '0') return false;
  int number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number <= murelin::db::MAX_TABLE_SPAN;
}

void check_attributes(const GumboElement& element) {
  const GumboVector& attributes = element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
    const std::string_view name = attribute->name, value = attribute->value;
    if (element.tag == GUMBO_TAG_A && name == "href") {
      const std::string start = murelin::ascii_lower(value.substr(0, 8));
      require(start.starts_with("http://") || start.starts_with("https://") || start.starts_with("mailto:"),
              "links go to web or mail targets");
      // What the check above reads is what a browser reads: nothing it would strip or remove
      // before the scheme (C0 controls and spaces at the ends, tabs and line breaks inside).
      require(static_cast<unsigned char>(value.back()) > 0x20, "no control or space ends a link");
      require(value.find_first_of("\t\r\n") == std::string_view::npos, "no tab or line break in a link");
    } else if (element.tag == GUMBO_TAG_A && name == "rel") {
      require(value == "noreferrer noopener", "links carry rel=\"noreferrer noopener\"");
    } else if ((element.tag == GUMBO_TAG_TD || element.tag == GUMBO_TAG_TH) && (name == "colspan" || name == "rowspan")) {
      require(is_span(value), "spans are whole numbers in range");
    } else {
      require(false, "no other attribute");
    }
  }
  if (element.tag == GUMBO_TAG_A) require(attributes.length == 2, "a link has its href and rel");
}

void check_tree(const GumboNode* root) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    require(node->type != GUMBO_NODE_COMMENT && node->type != GUMBO_NODE_TEMPLATE, "no comments or templates");
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) continue;
    const GumboVector* children = &node->v.document.children;
    if (node->type == GUMBO_NODE_ELEMENT) {
      require(node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML, "HTML namespace only");
      require(allowed_element(node->v.element.tag), "allowed elements only");
      check_attributes(node->v.element);
      children = &node->v.element.children;
    }
    for (unsigned i = 0; i < children->length; ++i) stack.push_back(static_cast<const GumboNode*>(children->data[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace db = murelin::db;
  static const std::string final_url = "https://shop.test/dir/page";
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string html = (size % 2) ? std::string(raw) : murelin::make_valid_utf8(raw);

  const std::string copy = db::extract_page(html, final_url).readable;
  require(copy.size() <= db::MAX_READABLE_COPY_BYTES, "the copy is within its bound");
  require(murelin::is_valid_utf8(copy), "the copy is valid UTF-8");
  if (copy.empty()) return 0;

  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, copy.data(), copy.size());
  check_tree(output->document);
  gumbo_destroy_output(&options, output);
  return 0;
}
