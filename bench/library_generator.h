// A synthetic library of saved pages for benchmarks at scale: pages of made-up text whose word
// frequencies follow Zipf's law (as natural language does), with topics that make a page repeat
// its own words (as real pages do), so that a query matches about as many pages, with about as
// varied word counts, as it would in a real library of that size. Also a set of queries over
// the same vocabulary, from rare words to very common ones.
//
// Deterministic: the same shape gives the same library and queries on every machine (its own
// random generator and sampling, nothing from <random> whose distributions vary between
// standard libraries).
//
// Entry points: generate_library(connection, shape) writes the pages and links through the
// schema's triggers, as saving pages does; library_queries(shape, count) gives the queries.
// make_library.cpp is the program around them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "store/sqlite.h"

namespace murelin::bench {

struct LibraryShape {
  int pages = 100000;
  int words_per_page = 800;   // body words on average (from half to one and a half times this)
  int links_per_page = 30;
  std::size_t vocabulary = 100000;
  int topics = 800;           // each page is about one topic
  int sites = 2000;
  std::uint64_t seed = 1;
};

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  std::uint64_t state_;
};

// Words by rank, most frequent first: the English stopwords a search drops lead (they are the
// most frequent words of any English text), made-up words of syllables follow, short ones at the
// common ranks and longer ones further down, so prefixes are shared as in a real language.
class Vocabulary {
 public:
  explicit Vocabulary(std::size_t size, std::uint64_t seed) {
    static const char* const leading[] = {
        "the",  "of",    "and",   "to",   "a",    "in",   "is",   "that", "for",  "it",    "as",    "was",
        "with", "be",    "by",    "on",   "not",  "he",   "i",    "this", "are",  "or",    "his",   "from",
        "at",   "which", "but",   "have", "an",   "had",  "they", "you",  "were", "their", "one",   "all",
        "we",   "can",   "her",   "has",  "there", "been", "if",  "more", "when", "will",  "would", "who",
        "so",   "no",    "she",   "other", "its", "into", "what", "about", "your", "how",  "did",   "does",
        "being", "where", "my",   "me",   "do",   "we"};
    static const char* const syllables[] = {
        "ka", "lo", "mi", "ren", "to", "sha", "vel", "dor", "ni", "qua", "bre", "xo", "lim", "pa", "zu", "fen",
        "gri", "os", "tal", "um", "ar", "be", "cor", "dis", "el", "fa", "gan", "hor", "in", "jo", "ket", "lun",
        "mor", "nel", "ob", "pri", "ros", "sel", "tri", "ul", "ven", "wes", "yar", "zel", "ant", "est", "ing", "ion"};
    constexpr std::size_t syllable_count = sizeof syllables / sizeof syllables[0];
    std::set<std::string> seen;
    for (const char* word : leading) {
      if (words_.size() < size && seen.insert(word).second) words_.emplace_back(word);
    }
    Random random(seed * 7919 + 17);
    while (words_.size() < size) {
      const std::size_t rank = words_.size();
      const int parts = rank < 2000 ? 1 + static_cast<int>(random.below(2)) : 2 + static_cast<int>(random.below(3));
      std::string word;
      for (int i = 0; i < parts; ++i) word += syllables[random.below(syllable_count)];
      if (word.size() > 1 && seen.insert(word).second) words_.push_back(std::move(word));
    }
    // Zipf's law with exponent 1: rank r (from 0) is drawn with weight 1 / (r + 1).
    cumulative_.reserve(size);
    double total = 0;
    for (std::size_t r = 0; r < size; ++r) cumulative_.push_back(total += 1.0 / static_cast<double>(r + 1));
    for (double& c : cumulative_) c /= total;
  }

  std::size_t size() const { return words_.size(); }
  const std::string& word(std::size_t rank) const { return words_[rank]; }
  std::size_t draw_rank(Random& random) const {
    const auto at = std::upper_bound(cumulative_.begin(), cumulative_.end(), random.unit());
    return std::min<std::size_t>(at - cumulative_.begin(), words_.size() - 1);
  }
  const std::string& draw(Random& random) const { return words_[draw_rank(random)]; }
  // A word from ranks [from, to), log-uniformly: as many from 100..1000 as from 1000..10000.
  std::size_t log_uniform_rank(Random& random, std::size_t from, std::size_t to) const {
    to = std::min(to, words_.size());
    const double low = std::log(static_cast<double>(from)), high = std::log(static_cast<double>(to));
    return std::min(to - 1, static_cast<std::size_t>(std::exp(low + (high - low) * random.unit())));
  }

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

// The ranks of the words of the library's topics: 24 content words each, from the middle ranks,
// where the words that name what a text is about sit.
inline std::vector<std::vector<std::size_t>> library_topics(const LibraryShape& shape, const Vocabulary& vocabulary) {
  Random random(shape.seed * 104729 + 3);
  std::vector<std::vector<std::size_t>> topics(shape.topics);
  for (auto& topic : topics) {
    for (int i = 0; i < 24; ++i) topic.push_back(vocabulary.log_uniform_rank(random, 300, 40000));
  }
  return topics;
}

// Text of one page, drawn word by word: 85 in 100 words from the language as a whole, the
// rest from the page's topic.
class PageWriter {
 public:
  PageWriter(const Vocabulary& vocabulary, const std::vector<std::size_t>& topic, Random& random)
      : vocabulary_(vocabulary), topic_(topic), random_(random) {}

  const std::string& word() {
    if (random_.below(100) < 15) return vocabulary_.word(topic_[random_.below(topic_.size())]);
    return vocabulary_.draw(random_);
  }
  // A content word: a topic word half the time, else a word of the language beyond its
  // commonest (titles and link labels carry few stopwords).
  const std::string& content_word() {
    if (random_.below(2) == 0) return vocabulary_.word(topic_[random_.below(topic_.size())]);
    std::size_t rank = vocabulary_.draw_rank(random_);
    while (rank < 60) rank = vocabulary_.draw_rank(random_);
    return vocabulary_.word(rank);
  }
  std::string text(int words, bool content) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      if (i) out += (i % 14 == 0) ? ". " : " ";
      out += content ? content_word() : word();
    }
    return out;
  }

 private:
  const Vocabulary& vocabulary_;
  const std::vector<std::size_t>& topic_;
  Random& random_;
};

// Writes shape.pages pages (with their links) into db, which holds the schema, in transactions
// of a few thousand pages; progress, when set, hears the number of pages written after each.
// Writes through the triggers, so the full-text index is filled as saving pages fills it.
// Throws on storage failures.
inline void generate_library(db::Connection& db, const LibraryShape& shape,
                             const std::function<void(int pages_done)>& progress = {}) {
  const Vocabulary vocabulary(shape.vocabulary, shape.seed);
  const auto topics = library_topics(shape, vocabulary);
  Random random(shape.seed);
  constexpr int batch = 2000;
  for (int first = 0; first < shape.pages; first += batch) {
    db::Transaction transaction(db);
    db::Statement page = db.prepare(
        "INSERT INTO pages (url, title, body, note, summary, last_modified) VALUES (?, ?, ?, ?, ?, ?)");
    db::Statement link = db.prepare("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)");
    for (int i = first; i < std::min(shape.pages, first + batch); ++i) {
      const auto& topic = topics[random.below(topics.size())];
      PageWriter writer(vocabulary, topic, random);
      const std::string site = "https://" + vocabulary.word(topic[0]) + std::to_string(random.below(shape.sites)) + ".example";
      const std::string title = writer.text(3 + static_cast<int>(random.below(6)), true);
      std::string slug = writer.content_word() + "-" + writer.content_word();
      const int body_words = shape.words_per_page / 2 + static_cast<int>(random.below(shape.words_per_page + 1));
      const std::string body = writer.text(body_words, false);
      const std::string note = random.below(5) == 0 ? writer.text(4 + static_cast<int>(random.below(10)), false) : "";
      const std::string summary = writer.text(20, false);
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "20%02d-%02d-%02dT%02d:%02d:%02d", 20 + static_cast<int>(random.below(7)),
                    1 + static_cast<int>(random.below(12)), 1 + static_cast<int>(random.below(28)),
                    static_cast<int>(random.below(24)), static_cast<int>(random.below(60)),
                    static_cast<int>(random.below(60)));
      page.reset();
      page.bind_all(site + "/" + slug + "/" + std::to_string(i), title, body, note, summary, std::string(stamp));
      page.run();
      const std::int64_t id = db.last_insert_rowid();
      for (int j = 0; j < shape.links_per_page; ++j) {
        link.reset();
        const std::string label = writer.text(1 + static_cast<int>(random.below(5)), true);
        link.bind_all(id, site + "/" + writer.content_word() + "/" + std::to_string(random.below(1000000)), label);
        link.run();
      }
    }
    transaction.commit();
    if (progress) progress(std::min(shape.pages, first + batch));
  }
}

// count search texts over the library's vocabulary, as people type them: mostly one or two
// content words (a topic's words together, or words of the language at large from rare to very
// common), some with a stopword or three words. Deterministic for the shape.
inline std::vector<std::string> library_queries(const LibraryShape& shape, std::size_t count) {
  const Vocabulary vocabulary(shape.vocabulary, shape.seed);
  const auto topics = library_topics(shape, vocabulary);
  Random random(shape.seed * 31337 + 5);
  auto general = [&] { return vocabulary.word(vocabulary.log_uniform_rank(random, 60, 30000)); };
  auto topical = [&](const std::vector<std::size_t>& topic) { return vocabulary.word(topic[random.below(topic.size())]); };
  std::vector<std::string> queries;
  while (queries.size() < count) {
    const auto& topic = topics[random.below(topics.size())];
    switch (queries.size() % 10) {
      case 0: case 1: case 2: queries.push_back(topical(topic)); break;
      case 3: case 4: queries.push_back(general()); break;
      case 5: case 6: queries.push_back(topical(topic) + " " + topical(topic)); break;
      case 7: queries.push_back(general() + " " + general()); break;
      case 8: queries.push_back("the " + topical(topic) + " of " + general()); break;
      default: queries.push_back(topical(topic) + " " + general() + " " + topical(topic)); break;
    }
  }
  return queries;
}

}  // namespace murelin::bench
