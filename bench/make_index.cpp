// Fills a fresh data directory with a library of saved pages for load runs: pages with
// generated text on a few dozen topics, notes, tags, outgoing links and spread-out save times,
// written through the store's own connection, schema and tag store, so the full-text triggers
// fill the index exactly as saving a page does. Also turns sharing on, semantic search and the
// reranker off (a load run has no model to download), and points the transport node at a
// loopback port.
//
//   make_index [--pages N] [--transport-port P] [--seed S]
//
// Uses $HOME as the user's home; refuses a home whose database already holds pages. The output
// is deterministic for a given seed.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/tag_store.h"

namespace {

using namespace murelin;

// One subject a page can be about. The name goes into the page's host name and is its first tag,
// so it has to suit both. The words feed the text, URL paths and tags, and the list must not be
// empty because pick() draws an index from its size.
struct Topic {
  const char* name;
  std::vector<std::string> words;
};

// Built once on the first call and handed out by reference, so a Topic& taken from it stays valid
// for the whole run. A few words sit in two lists ("query", "vector", "aperture"), so a search for
// one of them matches pages of both topics. Adding or removing a topic changes what a given seed
// produces.
const std::vector<Topic>& topics() {
  static const std::vector<Topic> all{
      {"databases", {"sqlite", "index", "query", "transaction", "btree", "postgres", "vacuum", "journal", "replication",
                     "schema", "join", "planner", "wal", "checkpoint", "cache"}},
      {"rust", {"rust", "borrow", "checker", "lifetime", "async", "tokio", "cargo", "trait", "ownership", "crate",
                "unsafe", "macro", "iterator", "closure", "compiler"}},
      {"cpp", {"template", "allocator", "raii", "constexpr", "coroutine", "linker", "header", "undefined", "behaviour",
               "sanitizer", "vector", "pointer", "lambda", "module", "clang"}},
      {"gardening", {"tomato", "compost", "seedling", "soil", "pruning", "mulch", "greenhouse", "harvest", "aphids",
                     "watering", "raised", "bed", "perennial", "frost", "basil"}},
      {"cooking", {"sourdough", "fermentation", "knife", "braise", "stock", "umami", "roast", "recipe", "oven", "dough",
                   "spice", "caramel", "noodle", "broth", "skillet"}},
      {"networking", {"mesh", "packet", "router", "latency", "bandwidth", "lora", "antenna", "reticulum", "tcp",
                      "handshake", "encryption", "node", "gateway", "multicast", "radio"}},
      {"astronomy", {"telescope", "nebula", "galaxy", "orbit", "eclipse", "comet", "spectrum", "exoplanet", "redshift",
                     "aperture", "mount", "saturn", "jupiter", "observatory", "meteor"}},
      {"cycling", {"bicycle", "gravel", "derailleur", "cadence", "saddle", "tubeless", "climb", "route", "chain",
                   "brake", "touring", "frame", "wheel", "commute", "helmet"}},
      {"history", {"empire", "archive", "manuscript", "medieval", "treaty", "dynasty", "revolution", "harbour",
                   "chronicle", "monastery", "trade", "castle", "siege", "parliament", "atlas"}},
      {"music", {"guitar", "chord", "synthesizer", "rhythm", "melody", "harmony", "vinyl", "tempo", "orchestra",
                 "piano", "recording", "mixing", "jazz", "scale", "improvisation"}},
      {"search", {"ranking", "bm25", "embedding", "tokenizer", "retrieval", "relevance", "semantic", "inverted",
                  "crawler", "snippet", "query", "vector", "hnsw", "stemming", "recall"}},
      {"photography", {"lens", "exposure", "shutter", "aperture", "film", "darkroom", "portrait", "landscape", "iso",
                       "tripod", "bokeh", "sensor", "composition", "flash", "negative"}},
  };
  return all;
}

// Filler shared by all topics. Words are drawn uniformly, so "reason" turns up as often as "the".
const std::vector<std::string>& common_words() {
  static const std::vector<std::string> words{
      "the",    "a",      "of",       "and",     "to",      "in",     "is",      "that",     "for",    "it",
      "with",   "as",     "was",      "on",      "this",    "by",     "are",     "from",     "at",     "be",
      "have",   "or",     "an",       "which",   "one",     "you",    "all",     "were",     "when",   "we",
      "there",  "can",    "more",     "about",   "how",     "their",  "time",    "some",     "would",  "other",
      "first",  "way",    "people",   "work",    "because", "long",   "good",    "example",  "small",  "years",
      "simple", "better", "problem",  "notes",   "guide",   "review", "started", "practice", "common", "idea",
      "change", "system", "approach", "project", "results", "design", "detail",  "question", "answer", "reason"};
  return words;
}

// Every random choice comes from the one engine held here, so one draw added or removed shifts all
// the values drawn after it for the same seed.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  // Uniform index in [0, count - 1]. The count must be above 0: with 0 the unsigned subtraction
  // wraps to the largest std::size_t.
  std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }
  // Both ends are included, and low must not exceed high.
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // pick(10) gives 0, 1 or 2 in 3 of 10 draws, so about 30% of words are topical. With a list of
  // 15 topic words each makes up about 2% of the text, against about 1% for each of the 70 common
  // words.
  std::string word(const Topic& topic) {
    // Topic words are frequent enough to rank, common words fill the sentences around them.
    if (pick(10) < 3) return topic.words[pick(topic.words.size())];
    return common_words()[pick(common_words().size())];
  }

  // The first word plus 6 to 18 more: 7 to 19 words in all.
  std::string sentence(const Topic& topic) {
    std::string text = word(topic);
    // The cast to unsigned char matters because std::toupper is undefined for negative char
    // values.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    for (int i = between(6, 18); i > 0; --i) text += " " + word(topic);
    return text + ".";
  }

  // Between 2 x 3 = 6 and 12 x 8 = 96 sentences, that is 42 to 1824 words. The bounds are drawn
  // once per loop, in the initialisers.
  std::string body(const Topic& topic) {
    std::string text;
    for (int paragraph = between(2, 12); paragraph > 0; --paragraph) {
      for (int i = between(3, 8); i > 0; --i) text += sentence(topic) + " ";
      text += "\n\n";
    }
    return text;
  }

  // Used for link labels as well as page titles. At least three words are drawn, so text[0] exists
  // when it is capitalised.
  std::string title(const Topic& topic) {
    std::string text;
    for (int i = between(3, 7); i > 0; --i) text += (text.empty() ? "" : " ") + word(topic);
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
  }

  // Days stop at 28 so that the date exists in every month. Fields are zero-padded to a fixed
  // width, so comparing the strings also compares the times.
  std::string timestamp() {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", between(2024, 2026), between(1, 12),
                  between(1, 28), between(0, 23), between(0, 59), between(0, 59));
    return text;
  }

 private:
  std::mt19937 random_;
};

struct Options {
  int pages = 10000;
  int transport_port = 1;
  std::uint32_t seed = 1;
};

// Flags come in pairs with a number. std::stol throws on text that is not a number, which main
// reports like any other error.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + flag);
    const long value = std::stol(argv[++i]);
    if (flag == "--pages" && value > 0) {
      options.pages = static_cast<int>(value);
    } else if (flag == "--transport-port" && value > 0 && value < 65536) {
      options.transport_port = static_cast<int>(value);
    } else if (flag == "--seed") {
      options.seed = static_cast<std::uint32_t>(value);
    } else {
      // Range checks are part of the conditions above, so a known flag with a value out of range,
      // such as --transport-port 65536, ends up here too.
      throw std::invalid_argument("unknown option or bad value: " + flag);
    }
  }
  return options;
}

void fill(const Options& options) {
  db::init_db();
  db::set_setting("sharing_enabled", "1");
  db::set_setting("semantic_search", "0");
  db::set_setting("use_reranker", "0");
  db::set_setting("site_name", "load-test library");
  db::set_setting("transport_host", "127.0.0.1");
  db::set_setting("transport_port", std::to_string(options.transport_port));

  Generator generator(options.seed);
  auto conn = db::get_db();
  // Checked before the first insert, so a home that already has pages gains none.
  if (conn->query_int("SELECT COUNT(*) FROM pages").value_or(0) > 0) {
    throw std::runtime_error("the database already holds pages");
  }
  const auto& all_topics = topics();
  // URLs of the pages finished so far, from which later pages pick link targets.
  std::vector<std::string> urls;
  // One transaction spans all pages, which spares SQLite a commit per insert; an exception on the
  // way skips the commit below.
  db::Transaction transaction(*conn);
  for (int i = 0; i < options.pages; ++i) {
    const Topic& topic = all_topics[generator.pick(all_topics.size())];
    const std::string url = "https://" + std::string(topic.name) + std::to_string(generator.pick(300)) +
                            ".example.org/" + topic.words[generator.pick(topic.words.size())] + "/" +
                            std::to_string(i);
    const std::string note = generator.pick(3) == 0 ? generator.sentence(topic) : "";
    conn->execute("INSERT INTO pages (url, title, body, note, last_modified) VALUES (?, ?, ?, ?, ?)", url,
                  generator.title(topic), generator.body(topic), note, generator.timestamp());
    // Read before the link inserts below, which change the connection's last rowid.
    const std::int64_t id = conn->last_insert_rowid();
    // The topic name, then up to three of its words. Draws are independent, so the list can repeat
    // a tag, as in "rust, rust, cargo".
    std::string tags = topic.name;
    for (int t = generator.between(0, 3); t > 0; --t) tags += ", " + topic.words[generator.pick(topic.words.size())];
    // Takes the same connection, the one the open transaction is on.
    handlers::_set_page_tags(id, tags, *conn);
    // Outgoing links, some of them to pages saved earlier, as a crawled page would have.
    for (int l = generator.between(2, 8); l > 0; --l) {
      // The empty test comes first so that the first page, with no earlier URLs, never calls
      // pick(0) on the next line. After that about one link in three goes to a saved page.
      const bool saved = !urls.empty() && generator.pick(3) == 0;
      const std::string target = saved ? urls[generator.pick(urls.size())]
                                       : "https://links.example.net/" + topic.words[generator.pick(topic.words.size())] +
                                             "/" + std::to_string(generator.pick(100000));
      conn->execute("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)", id, target, generator.title(topic));
    }
    // Added only after the page's own links are written, so a page never links to itself.
    urls.push_back(url);
  }
  // The commit precedes the index check, so the pages are already stored if that check fails.
  transaction.commit();
  // The triggers filled the full-text index row by row; check that it agrees with the pages.
  conn->exec("INSERT INTO pages_fts(pages_fts, rank) VALUES ('integrity-check', 1)");
}

}  // namespace

// Bad arguments and failures while filling both exit with 1; the page count is printed only once
// fill() has returned.
int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    fill(options);
    std::printf("pages=%d\n", options.pages);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_index: %s\n", error.what());
    return 1;
  }
}
