/*
 * Compares the tokenizer with a reference tokenizer run under node, then checks pair padding and
 * the refusal of unsupported tokenizer.json types without it. For the comparison, the sample texts
 * go into a JSON file, a node script encodes them, and its output is matched by index with what
 * the C++ code yields for the same texts. Both sides must therefore keep the order of the samples
 * and use the same truncation and padding settings. That test skips itself where node or the
 * package is missing; the other two need just the fixture models.
 */
#include "semantic/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "semantic/semantic_fixture.h"

namespace murelin::embeddings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which json::parse then rejects with an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Texts on which a hand-written BERT tokenizer most easily parts from the reference.
std::vector<std::string> hard_texts() {
  // The '\0' is added as a char because a literal converted to std::string ends at its first NUL.
  // "\x01" is split from "ctrl" because c is a hex digit and would otherwise become part of the
  // escape.
  return {
      "Héllo Wörld, café naïve résumé Ångström Ærø",
      "中文字符和日本語の文章",
      "Hello!!! What's up? (a) [b] {c} <d> @e #f $g %h ^i &j *k ~l `m |n \\o /p",
      "© 2024 — “quoted” ‘single’ … ½ € 30°C §4 ¶ • «fr» ¿qué? ¡sí!",
      std::string("tab\there\nnew\rline") + '\0' + "null\x01" "ctrl\u200bzero\u00adsoft\u0085next\u180emongol",
      "I love 😀🥰🫠 pizza 👍🏽 and 🇫🇷 flags",
      repeat("a", 101) + " " + repeat("x", 100) + " " + repeat("ab", 60),
      "",
      "   \t\n  ",
      repeat("cat kitten engine ", 300),
      "[SEP] inside [CLS] text [MASK] and [sep]",
      "ǅ İstanbul ß ﬁ Ⅷ ｃａｔ Σίσυφος",
      "unbelievable baking cats kittens catering",
      "a\u00a0b\u3000c\u2028d\u202fe",
      "x\u0301 \u0301 \u0e01\u0e31 \U000E0041 \uE000 \U0010FFFD",
  };
}

// Covers an empty side, and an overlong text on the left, on the right and on both. If each word
// is one token, the star and moon pair has 255 + 255 + 3 special tokens = 513, one over the limit
// of 512.
std::vector<std::pair<std::string, std::string>> hard_pairs() {
  return {
      {"what is a cat", "Cats are pets."},
      {"", "document only"},
      {"query only", ""},
      {repeat("cat ", 300), repeat("engine ", 400)},
      {"short query", repeat("kitten ", 600)},
      {repeat("oven ", 700), "short document"},
      {repeat("star ", 255), repeat("moon ", 255)},
      {"Héllo 中文", "😀 [SEP] ½"},
  };
}

// The keys must be those of the reference output, since whole JSON objects are compared.
json encoding_json(const Encoding& e) { return {{"ids", e.ids}, {"type_ids", e.type_ids}, {"mask", e.attention_mask}}; }

TEST(TokenizerTest, MatchesHuggingFaceOnHardTexts) {
  const fs::path modules = fs::path(MURELIN_SOURCE_DIR) / "third_party" / "tokenizers-ref" / "node_modules";
  if (std::system("node --version > /dev/null 2>&1") != 0 || !fs::exists(modules / "tokenizers")) {
    GTEST_SKIP() << "node or the tokenizers reference package is missing (scripts/setup.d installs it)";
  }
  const std::string work = testing::make_temp_dir();
  for (const char* kind : {"embedder", "cross-encoder"}) {
    SCOPED_TRACE(kind);
    const std::string tokenizer_path = testing::fixture_models_dir() + "/" + kind + "/tokenizer.json";
    json input = {{"tokenizer", tokenizer_path}, {"singles", hard_texts()}, {"pairs", json::array()}};
    for (const auto& [a, b] : hard_pairs()) input["pairs"].push_back({a, b});
    // The temporary stream closes at the end of this statement, so the file is complete before
    // node reads it.
    std::ofstream(work + "/input.json") << input.dump();
    const std::string command = "NODE_PATH=" + modules.string() + " node " MURELIN_SOURCE_DIR
                                "/tests/semantic/fixtures/encode_reference.js " + work + "/input.json " + work +
                                "/output.json";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const json reference = json::parse(read_file(work + "/output.json"));

    auto tokenizer = Tokenizer::from_file(tokenizer_path);
    tokenizer->enable_truncation(512);
    tokenizer->enable_padding(0);
    // The text of 900 words is cut to 512 tokens, so padding stretches the shorter texts of this
    // one batch to the same length.
    const auto singles = tokenizer->encode_batch(hard_texts());
    for (std::size_t i = 0; i < singles.size(); ++i) {
      EXPECT_EQ(encoding_json(singles[i]), reference["singles"][i]) << "text " << i << ": " << hard_texts()[i];
    }
    const auto pairs = hard_pairs();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // Each pair is a batch of its own, so it is compared without padding from longer pairs.
      const auto encoded = tokenizer->encode_pair_batch({pairs[i]});
      EXPECT_EQ(encoding_json(encoded[0]), reference["pairs"][i]) << "pair " << i;
    }
  }
  fs::remove_all(work);
}

TEST(TokenizerTest, PadsPairBatchesToTheLongestOnTheRight) {
  auto tokenizer = Tokenizer::from_file(testing::fixture_models_dir() + "/cross-encoder/tokenizer.json");
  tokenizer->enable_truncation(512);
  tokenizer->enable_padding(0);
  // With three special tokens the first pair takes 1 + 1 + 3 = 5 places and the second 1 + 3 + 3 =
  // 7, so the first gets two pads.
  const auto batch = tokenizer->encode_pair_batch({{"cat", "kitten"}, {"cat", "kitten kitten kitten"}});
  ASSERT_EQ(batch[0].ids.size(), 7u);
  ASSERT_EQ(batch[1].ids.size(), 7u);
  EXPECT_EQ(batch[0].attention_mask, (std::vector<std::int64_t>{1, 1, 1, 1, 1, 0, 0}));
  // Type 0 covers the first text with the special tokens around it, type 1 the second text and its
  // closing token. Pads go back to type 0.
  EXPECT_EQ(batch[0].type_ids, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(batch[0].ids[5], 0);
  EXPECT_EQ(batch[1].type_ids, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1, 1}));
}

TEST(TokenizerTest, RefusesOtherTokenizerTypesByName) {
  const json base = json::parse(read_file(testing::fixture_models_dir() + "/embedder/tokenizer.json"));
  struct Case {
    const char* field;
    json value;
    const char* named;
  };
  const std::vector<Case> cases = {
      {"normalizer", {{"type", "Lowercase"}}, "Lowercase"},
      {"pre_tokenizer", {{"type", "Metaspace"}}, "Metaspace"},
      {"model", {{"type", "BPE"}, {"vocab", json::object()}, {"merges", json::array()}}, "BPE"},
      {"post_processor", {{"type", "RobertaProcessing"}}, "RobertaProcessing"},
  };
  for (const auto& c : cases) {
    // Only one field differs from a tokenizer file that loads, so a refusal comes from that field.
    json broken = base;
    broken[c.field] = c.value;
    try {
      Tokenizer::from_json(broken.dump());
      ADD_FAILURE() << c.named << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  // A nlohmann parse error is not a std::runtime_error, so one that escaped untranslated would
  // fail here.
  EXPECT_THROW(Tokenizer::from_json("{not json"), std::runtime_error);
}

}  // namespace
}  // namespace murelin::embeddings
