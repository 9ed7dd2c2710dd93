#include "semantic/chunking.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "support/temp_home.h"

namespace murelin::embeddings {
namespace {

// n words w<start>, w<start+1>, ... joined by single spaces, ending with "." when sentence.
std::string words(int n, int start = 0, bool sentence = false) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += "w" + std::to_string(start + i);
  }
  return sentence ? out + "." : out;
}

std::size_t word_count(const std::string& s) {
  std::istringstream in(s);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

TEST(ChunkTextTest, EmptyOrShortBodiesGiveTheTitleAlone) {
  struct Case {
    std::string title, body;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Title", "", {"Title"}},
      {"Title", " \n\t\u3000 ", {"Title"}},
      {"", "", {}},
      {"Title", "too short\n\nalso short", {"Title"}},
      {"", "short one", {}},
      {"", "exactly twenty chars", {"exactly twenty chars"}},
      {"T", "  a paragraph of some length  ", {"T: a paragraph of some length"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_text(c.title, c.body), c.expected) << c.title << "|" << c.body;
  }
}

TEST(ChunkTextTest, LongSentenceIsCutIntoOverlappingWindows) {
  // One-word title: max_words 511, step 461.
  auto chunks = chunk_text("Title", words(1200, 0, true));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "Title: " + words(511, 0));
  EXPECT_EQ(chunks[1], "Title: " + words(511, 461));
  EXPECT_EQ(chunks[2], "Title: " + words(277, 922) + " w1199.");
  EXPECT_EQ(word_count(chunks[2]) - 1, 278u);
}

TEST(ChunkTextTest, SentencesArePackedUpToTheWordBudget) {
  std::string paragraph;
  for (int s = 0; s < 6; ++s) paragraph += (s ? "  " : "") + words(100, s * 100, true);
  auto chunks = chunk_text("Title", paragraph);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(word_count(chunks[0]), 501u);  // title word + five sentences
  EXPECT_EQ(chunks[1], "Title: " + words(100, 500, true));
  // Sentences are joined by single spaces, whatever separated them.
  EXPECT_EQ(chunks[0].find("  "), std::string::npos);
}

TEST(ChunkTextTest, ParagraphOfExactlyTheBudgetKeepsItsSpacing) {
  std::string exact = words(510) + "\t \tend";  // 511 words, tabs inside
  auto chunks = chunk_text("Title", exact);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], "Title: " + exact);
  // One word more goes to the sentence walk, which joins by single spaces (one sentence of 512
  // words here: windows at 0 and 461).
  auto over = chunk_text("Title", exact + " more");
  ASSERT_EQ(over.size(), 2u);
  EXPECT_EQ(over[0].find('\t'), std::string::npos);
}

TEST(ChunkTextTest, RunsOfBlankLinesAreOneParagraphBoundary) {
  std::string a = "First paragraph that is long enough.";
  std::string b = "Second paragraph that is long enough.";
  EXPECT_EQ(chunk_text("", a + "\n\n\n" + b), (std::vector<std::string>{a, b}));
  EXPECT_EQ(chunk_text("", a + "\n \t\n  \n" + b), (std::vector<std::string>{a, b}));
  // A single line break is no boundary.
  EXPECT_EQ(chunk_text("", a + "\n" + b), (std::vector<std::string>{a + "\n" + b}));
}

TEST(ChunkTextTest, HugeTitlesNeverFail) {
  // 462 title words leave a window step of 0; such long sentences yield no chunk instead of
  // failing, like every longer title.
  for (int title_words : {462, 470, 600}) {
    std::string title = words(title_words);
    auto chunks = chunk_text(title, words(60, 0, true) + " " + words(30, 100, true));
    if (title_words < 512) {
      ASSERT_EQ(chunks.size(), 1u) << title_words;
      EXPECT_EQ(chunks[0], title + ": " + words(30, 100, true));
    } else {
      EXPECT_EQ(chunks, std::vector<std::string>{title});
    }
  }
}

TEST(ChunkTextTest, CountsUnicodeCharactersAndWhitespace) {
  // 19 characters but more bytes: skipped; 20 characters: kept.
  EXPECT_EQ(chunk_text("", "ééééééééééééééééééé"), std::vector<std::string>{});
  EXPECT_EQ(chunk_text("", "éééééééééééééééééééé").size(), 1u);
  // Ideographic space and no-break space separate words, like Python's str.split().
  std::string spaced = words(300) + "\u3000" + words(300, 300);
  EXPECT_EQ(chunk_text("", spaced).size(), 2u);
}

}  // namespace
}  // namespace murelin::embeddings

namespace murelin::embeddings {
namespace {

// Random pages compared with a reference chunker written with Python's own regular
// expressions and str.split (Debian's python3), so whitespace, sentence and paragraph rules
// match Python's notion of them exactly.
TEST(ChunkTextTest, MatchesThePythonReferenceOnRandomPages) {
  const char* pieces[] = {"word", "cat.", "Why?", "Yes!", "é", "中文", "x.y", " ", " ", " ", "  ", "\n", "\n\n",
                          "\n \n", "\t", "\u3000", "\u00a0", "\x1c", "\u2028", "\u0085", "\r\n\r\n", ". ", "!\n",
                          "?\u3000", "\v", "\f"};
  std::mt19937 rng(11);
  nlohmann::json cases = nlohmann::json::array();
  for (int i = 0; i < 300; ++i) {
    // Long titles shrink the word budget so that sentence packing and windows come into play
    // without huge bodies (a 462-word title is left out: its window step is 0).
    int title_words = std::vector<int>{0, 1, 3, 380, 440, 470, 520}[rng() % 7];
    std::string title = title_words ? words(title_words) : "";
    std::string body;
    const int length = static_cast<int>(rng() % 900);
    for (int p = 0; p < length; ++p) body += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    cases.push_back({{"title", title}, {"body", body}});
  }
  const std::string work = testing::make_temp_dir();
  std::ofstream(work + "/in.json") << cases.dump();
  const std::string command = "/usr/bin/python3 " MURELIN_SOURCE_DIR "/tests/semantic/fixtures/chunk_reference.py " +
                              work + "/in.json " + work + "/out.json";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(work + "/out.json");
  const auto expected = nlohmann::json::parse(in);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto got = chunk_text(cases[i]["title"], cases[i]["body"]);
    ASSERT_EQ(nlohmann::json(got), expected[i]) << "case " << i << ": " << nlohmann::json(cases[i]["body"]).dump();
  }
  std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace murelin::embeddings
