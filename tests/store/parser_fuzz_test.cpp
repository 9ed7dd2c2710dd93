// Random inputs for every parser of outside input in the store: URLs, markup, response bytes.
// Each must either succeed or fail with its documented kind, never crash or hang.
#include <gtest/gtest.h>

#include <random>

#include "base/errors.h"
#include "base/utf8.h"
#include "store/clean_url.h"
#include "store/challenge_page.h"
#include "store/extract.h"
#include "store/pdf_text.h"
#include "store/text_decode.h"
#include "store/url_parts.h"
#include "tiny_pdf.h"

namespace murelin::db {
namespace {

// The length runs from 0 to max_length inclusive, so empty inputs occur too. The alphabet must not
// be empty, or size() - 1 would wrap around. The generator is passed by reference so that each
// call continues its sequence.
std::string random_text(std::mt19937& random, std::string_view alphabet, std::size_t max_length) {
  std::uniform_int_distribution<std::size_t> length(0, max_length);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out(length(random), ' ');
  // Picks single bytes, so multi-byte characters of the alphabet often come out torn.
  for (char& c : out) c = alphabet[pick(random)];
  return out;
}

TEST(ParserFuzz, UrlsMarkupAndBytes) {
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 random(20240501);
  const std::string url_alphabet = "hHtTpPsS:/?#&=;@[]%.+-_~wW0123456789aAfFzZ \t\n\xC3\xA9\xFF";
  const std::string markup_alphabet = "<>/=\"' !-abdehilmnoprstuv#?&;:.\xC3\xA9\xE2\x80\xA8\xFF\x00";
  for (int i = 0; i < 3000; ++i) {
    std::string url = random_text(random, url_alphabet, 40);
    // ValueError is the one accepted failure; another exception would end the test as failed.
    try {
      std::string canonical = clean_url(url);
      EXPECT_FALSE(canonical.empty());
    } catch (const ValueError&) {
    }
    std::string resolved = resolve_reference(split_url("https://shop.test/a/b"), url);
    EXPECT_EQ(resolved.find_first_of("\t\n\r"), std::string::npos);

    std::string markup = random_text(random, markup_alphabet, 300);
    // Odd rounds declare a charset and even ones none. Either way the result must already be valid
    // UTF-8, which the repair below then leaves unchanged.
    std::string text = decode_body(markup, i % 2 ? std::optional<std::string_view>("text/html; charset=koi8-r")
                                                 : std::nullopt);
    EXPECT_EQ(make_valid_utf8(text), text);
    PageContent page = extract_page(text, "https://shop.test/a/b");
    for (const Link& link : page.links) EXPECT_LE(count_code_points(link.label), MAX_LABEL_CHARS);
    // The answer does not matter for random markup, only that the call returns.
    is_challenge_page(text);
  }
}

// Damaged PDF documents: cut short, bytes overwritten. Reading either succeeds with valid text
// or fails with std::runtime_error.
TEST(ParserFuzz, DamagedPdfDocuments) {
  std::mt19937 random(20261215);
  const std::string pdf = murelin::testing::tiny_pdf("Title", {"one line", "another line"});
  std::uniform_int_distribution<std::size_t> position(0, pdf.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 300; ++i) {
    std::string damaged = pdf;
    // The new size is at most pdf.size() - 1, so this cut always shortens the document, possibly
    // to nothing.
    if (i % 3 == 0) damaged.resize(position(random));
    // Overwrites up to six bytes. Round 0 only cuts, round 1 changes one byte, and round 7 leaves
    // the document whole. The check for empty prevents a modulo by zero.
    for (int flips = i % 7; flips > 0 && !damaged.empty(); --flips) {
      damaged[position(random) % damaged.size()] = static_cast<char>(byte(random));
    }
    try {
      PageContent content = extract_pdf(damaged, "https://shop.test/a.pdf");
      EXPECT_TRUE(is_valid_utf8(content.body));
      EXPECT_TRUE(is_valid_utf8(content.title));
    } catch (const std::runtime_error&) {
    }
  }
}

}  // namespace
}  // namespace murelin::db
