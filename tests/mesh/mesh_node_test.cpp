/*
 * Tests how a node gets ready for the mesh and answers it, on real files in a temporary home and a
 * real test database. The first half runs the configuration writer and the identity loader, then
 * checks the bytes, modes and links they leave on disk. The second half hands request maps
 * straight to the request handler, with no network between, and reads status and body from the
 * response map. The stored settings decide much of what comes back, so a test sets them before it
 * asks. Search requests also share one limits object per test, so earlier calls in a test count
 * against later ones.
 */
#include "mesh/mesh_node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/utf8.h"
#include "mesh/rns/msgpack_codec.h"
#include "pages/routes.h"
#include "pages/shared_search.h"
#include "store/db.h"
#include "support/temp_home.h"
#include "web/json.h"

namespace murelin::app {
namespace {

namespace fs = std::filesystem;
using testing::DatabaseTest;

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up as a failed comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces earlier content. The temporary stream closes at the end of its statement, so the text
// is written out before the code under test reads the file.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Follows symbolic links, and the mask drops the file type bits, so the result compares directly
// with a value such as 0600. When stat fails the test is marked as failed and 0 comes back.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// Runs ensure_rns_config and returns what it printed.
std::string ensure_printing(const std::optional<fs::path>& dir, const std::optional<std::string>& host,
                            const std::optional<int>& port) {
  ::testing::internal::CaptureStdout();
  ensure_rns_config(dir, host, port);
  // Callers use this text as the signal: a message means the file was written, an empty string
  // means it was left alone.
  return ::testing::internal::GetCapturedStdout();
}

// Compared byte for byte, so the indentation, the differing "Yes" and "yes" and the final newline
// all count.
const char* const EXPECTED_CONFIG =
    "[reticulum]\n"
    "  enable_transport = False\n"
    "  share_instance = No\n"
    "\n"
    "[logging]\n"
    "  loglevel = 4\n"
    "\n"
    "[interfaces]\n"
    "  [[Default Interface]]\n"
    "    type = AutoInterface\n"
    "    enabled = Yes\n"
    "\n"
    "  [[TCP Transport]]\n"
    "    type = TCPClientInterface\n"
    "    enabled = yes\n"
    "    target_host = reticulum.betweentheborders.com\n"
    "    target_port = 4242\n";

class MeshNodeTest : public DatabaseTest {
 protected:
  fs::path home() const { return fs::path(home_.path()); }
};

TEST_F(MeshNodeTest, FirstStartWritesTheDefaultConfigurationOnce) {
  // No directory given and no settings stored: ~/.reticulum with the default transport node.
  const fs::path file = home() / ".reticulum" / "config";
  EXPECT_EQ(ensure_printing(std::nullopt, std::nullopt, std::nullopt),
            "Created Reticulum config at " + file.string() + "\n");
  EXPECT_EQ(read_file(file), EXPECTED_CONFIG);
  // The second call finds a file that already matches, so it prints nothing.
  EXPECT_EQ(ensure_printing(std::nullopt, std::nullopt, std::nullopt), "");
}

TEST_F(MeshNodeTest, SettingsAndArgumentsChooseTheTransportNode) {
  // Settings are stored as text, the port too; they apply where the call passes no host or port.
  db::set_setting("transport_host", "node.example");
  db::set_setting("transport_port", "4965");
  const fs::path dir = home() / "not" / "yet" / "there";
  // None of the three nested directories exists yet, so the call has to create them as well as the
  // file.
  EXPECT_NE(ensure_printing(dir, std::nullopt, std::nullopt), "");
  std::string text = read_file(dir / "config");
  EXPECT_NE(text.find("    target_host = node.example\n    target_port = 4965\n"), std::string::npos);
  // A changed port rewrites the file whole, with the new port on its last line.
  EXPECT_NE(ensure_printing(dir, "node.example", 4966), "");
  text = read_file(dir / "config");
  // The text from the last "target_port" to the end of the file must equal this one line, which
  // also shows that nothing of the older, 4965 version trails behind it.
  EXPECT_EQ(text.substr(text.rfind("    target_port")), "    target_port = 4966\n");
}

TEST_F(MeshNodeTest, ExtendedFileThatStillMatchesIsLeftUntouched) {
  const fs::path dir = home() / "rns";
  // Differs from the generated text in almost everything: a comment, another transport flag, an
  // extra interface and uneven spaces around the equals signs. Only the host and port under [[TCP
  // Transport]] agree with the arguments, and that is enough to keep the file.
  const std::string extended =
      "# mine\n[reticulum]\n  enable_transport = True\n\n[interfaces]\n"
      "  [[Local Server]]\n    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n    listen_port = 4000\n"
      "  [[TCP Transport]]\n    # the transport node\n    type = TCPClientInterface\n"
      "    target_host   =   hub.example   \n    target_port=4242\n";
  write_file(dir / "config", extended);
  EXPECT_EQ(ensure_printing(dir, "hub.example", 4242), "");
  EXPECT_EQ(read_file(dir / "config"), extended);
  // Without that subsection it is replaced whole.
  write_file(dir / "config", "[interfaces]\n  [[Other]]\n    target_host = hub.example\n    target_port = 4242\n");
  // Host and port are the right ones here but stand under [[Other]], so the subsection name is
  // part of the match.
  EXPECT_NE(ensure_printing(dir, "hub.example", 4242), "");
  EXPECT_NE(read_file(dir / "config").find("[[TCP Transport]]"), std::string::npos);
}

TEST_F(MeshNodeTest, TransportSettingsMatchReadsNestedSections) {
  struct Case {
    std::string text;
    bool match;
  };
  const std::string head = "[interfaces]\n  [[TCP Transport]]\n";
  // Each text is asked for host "h" and port 7. Values are compared exactly once the spaces are
  // trimmed: "H" is not "h", and "07" is not 7 although the numbers are equal. Indentation, blank
  // lines and comment lines make no difference.
  const std::vector<Case> cases = {
      {head + "    target_host = h\n    target_port = 7\n", true},
      {head + "target_host=h\ntarget_port=7\n", true},
      {"\n# c\n" + head + "    # target_host = x\n    target_host = h\n\n    target_port = 7\n", true},
      {head + "    target_host = H\n    target_port = 7\n", false},
      {head + "    target_host = h\n    target_port = 07\n", false},
      {head + "    target_host = h\n", false},
      {"[other]\n  [[TCP Transport]]\n    target_host = h\n    target_port = 7\n", false},
      // A later top-level section closes the subsection.
      {head + "    target_host = h\n[logging]\n    target_port = 7\n", false},
      {"[interfaces]\n  [[Default Interface]]\n    target_host = h\n    target_port = 7\n", false},
      {"", false},
  };
  const fs::path file = home() / "match" / "config";
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(_transport_settings_match(file, "h", 7), c.match) << c.text;
  }
  // Files that cannot be read count as not matching; they do not throw.
  EXPECT_FALSE(_transport_settings_match(home() / "missing" / "config", "h", 7));
  EXPECT_FALSE(_transport_settings_match(home(), "h", 7));  // a directory cannot be read as a file
}

TEST_F(MeshNodeTest, IdentityIsCreatedPrivateAndKept) {
  const fs::path path = home() / ".murelin" / "murelin_identity";
  rns::Identity first = load_or_create_identity();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(fs::file_size(path), 64u);
  EXPECT_EQ(load_or_create_identity(), first);
  // Loose permission bits are repaired, and the identity stays the same.
  fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
  EXPECT_EQ(load_or_create_identity(), first);
  EXPECT_EQ(mode_of(path), 0600u);
  // No temporary file is left beside it.
  std::size_t files = 0;
  // The comparison adds 1 for each name that begins with "murelin_identity", so a leftover such as
  // that name with a suffix would make the count 2.
  for (const auto& entry : fs::directory_iterator(path.parent_path())) files += entry.path().filename().string().find("murelin_identity") == 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(MeshNodeTest, NewIdentityFileIsNeverReadableByOthers) {
  // Even with a permissive umask the file is created with mode 0600.
  mode_t old = ::umask(0);
  // With the umask at 0 the system removes no bits from the mode asked for, so a file created with
  // 0666 would show as 0666 instead of being narrowed to 0644 by a common umask of 022. The umask
  // belongs to the whole process, hence it is put back before the check.
  load_or_create_identity();
  ::umask(old);
  EXPECT_EQ(mode_of(home() / ".murelin" / "murelin_identity"), 0600u);
}

TEST_F(MeshNodeTest, IdentityKeptElsewhereThroughALinkIsUsed) {
  const fs::path elsewhere = home() / "keys" / "identity";
  fs::create_directories(elsewhere.parent_path());
  fs::create_directories(home() / ".murelin");
  // The directory of the target exists but the target does not, so the link points at nothing yet.
  fs::create_symlink(elsewhere, home() / ".murelin" / "murelin_identity");
  // A dangling link: a new identity replaces the link itself.
  rns::Identity made = load_or_create_identity();
  EXPECT_FALSE(fs::is_symlink(home() / ".murelin" / "murelin_identity"));
  made.save(elsewhere);
  // The file made by the first load has to go first, because create_symlink fails on a name that
  // is taken.
  fs::remove(home() / ".murelin" / "murelin_identity");
  fs::create_symlink(elsewhere, home() / ".murelin" / "murelin_identity");
  EXPECT_EQ(load_or_create_identity(), made);
}

TEST_F(MeshNodeTest, UnreadableIdentityFileIsKeptAndFailsTheStart) {
  const fs::path path = home() / ".murelin" / "murelin_identity";
  write_file(path, "short");
  // Five bytes instead of 64. Throwing, rather than making a new identity, keeps the node from
  // silently changing its address and leaves the file for its owner to look at.
  EXPECT_THROW(load_or_create_identity(), std::runtime_error);
  EXPECT_EQ(read_file(path), "short");
}

TEST_F(MeshNodeTest, RequestHandlerPassesOnlyTheSiteListRequest) {
  auto answer = [](const Value& data) {
    // Uses the overload without a search answer or limits; the request id and link are empty and
    // the asker is unidentified.
    return rns_request_handler(handlers::dispatch_page_request, "/murelin", data, {}, {}, std::nullopt, 0);
  };
  // Both readers dereference what get returns, so they need a response that holds these keys.
  auto status = [](const Value& response) { return response.get("status")->as_int(); };
  auto body = [](const Value& response) { return response.get("body")->as_text(); };
  Request site_list;
  site_list.path = "/api/sites";

  // Sharing off: the sharing API's own JSON refusal.
  Value refused = answer(site_list.to_value());
  EXPECT_EQ(status(refused), 403);
  EXPECT_EQ(parse_json(body(refused)), Value(Map{{"error", "sharing disabled"}}));

  db::set_setting("sharing_enabled", "1");
  Value shared = answer(site_list.to_value());
  EXPECT_EQ(status(shared), 200);
  EXPECT_NE(parse_json(body(shared)).get("sites"), nullptr);
  // An absent method counts as GET.
  EXPECT_EQ(status(answer(Map{{"path", "/api/sites"}})), 200);

  Request other_path;
  other_path.path = "/style";
  Request post_sites = site_list;
  post_sites.method = "POST";
  // Sharing is on by now, so these refusals come from the filter on the request itself: no map at
  // all, a map without a path, another path, another method, and a valid request wrapped in a
  // list. The HTML 403 page tells them apart from the JSON refusal above.
  for (const Value& payload : {Value(), Value("GET /api/sites"), Value(Map{}), other_path.to_value(),
                               post_sites.to_value(), Value(List{site_list.to_value()})}) {
    Value response = answer(payload);
    EXPECT_EQ(status(response), 403);
    EXPECT_NE(body(response).find("<h1>403</h1>"), std::string::npos);
    EXPECT_TRUE(response.get("headers")->as_map().empty());
  }
}

// A peer's search request map, as the mesh client sends it.
Value search_payload(const std::string& q, const std::string& limit = "") {
  Request request;
  request.path = "/api/search";
  request.query.append("q", q);
  // An empty limit is left out of the query altogether, which lets a test ask for the default.
  if (!limit.empty()) request.query.append("limit", limit);
  return request.to_value();
}

void save_page(const std::string& url, const std::string& title, const std::string& body) {
  auto conn = db::get_db();
  conn->execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", url, title, body);
}

// GoogleTest builds a new fixture for each test, so limits_ starts without any counted searches.
class MeshSearchTest : public MeshNodeTest {
 protected:
  void SetUp() override { db::set_setting("semantic_search", "0"); }
  // The default link makes repeated calls come from the same asker, since no identity is passed; a
  // test that needs a second asker gives another link.
  Value answer(const Value& payload, const rns::Bytes& link = rns::Bytes{1, 2, 3}) {
    return rns_request_handler(handlers::dispatch_page_request, handlers::handle_shared_search, limits_, "/murelin",
                               payload, {}, link, std::nullopt, 0);
  }
  static int status(const Value& response) { return static_cast<int>(response.get("status")->as_int()); }
  static Value body(const Value& response) { return parse_json(response.get("body")->as_text()); }
  SearchLimits limits_;
};

TEST_F(MeshSearchTest, SearchIsRefusedUntilSearchSharingIsOn) {
  save_page("https://a.example/", "Gardens", "how to grow tomatoes on a balcony");
  db::set_setting("sharing_enabled", "1");  // sharing the site list alone does not open search
  Value refused = answer(search_payload("tomatoes"));
  EXPECT_EQ(status(refused), 403);
  EXPECT_EQ(body(refused), Value(Map{{"error", "search sharing disabled"}}));

  db::set_setting("share_search", "1");
  Value found = answer(search_payload("tomatoes"));
  ASSERT_EQ(status(found), 200);
  // Only url, title and the passage with the matched word marked: nothing more of the page.
  const Value expected = Map{{"url", "https://a.example/"},
                             {"title", "Gardens"},
                             {"passage", List{"how to grow ", "tomatoes", " on a balcony"}}};
  // The whole body is compared, so one extra field in a result would fail here.
  EXPECT_EQ(body(found), Value(Map{{"results", List{expected}}}));
  // A node started without a search answer refuses the search with the plain 403 page.
  const Value unanswered = rns_request_handler(handlers::dispatch_page_request, "/murelin", search_payload("tomatoes"),
                                               {}, {}, std::nullopt, 0);
  EXPECT_EQ(status(unanswered), 403);
  EXPECT_NE(unanswered.get("body")->as_text().find("<h1>403</h1>"), std::string::npos);
  // A POST of the same path is no search.
  Value posted = search_payload("tomatoes");
  // Only the method differs from the search that was answered above.
  posted.as_map().set("method", "POST");
  EXPECT_EQ(status(answer(posted)), 403);
}

TEST_F(MeshSearchTest, AnswerIsCutForARadioLink) {
  db::set_setting("share_search", "1");
  // Twelve matching pages with long multi-byte titles and texts.
  std::string long_text;
  // Each repeat is 12 characters but 15 bytes in UTF-8, so a page body has 2400 characters and
  // 3000 bytes. Two full bodies would already exceed the 4096 bytes allowed below.
  for (int i = 0; i < 200; ++i) long_text += "ölçü lichen ";
  for (int i = 0; i < 12; ++i) {
    save_page("https://p" + std::to_string(i) + ".example/some/long/path/to/the/page", std::string(300, 'T'), long_text);
  }
  struct Case {
    std::string limit;
    std::size_t most;
  };
  // An absent or unreadable limit gives at most 10, and 99 is held to 10. For "0" the bounds meet:
  // at least one and at most one result. The others may return fewer than their limit, as the size
  // bound also applies.
  for (const Case& c : std::vector<Case>{{"", 10}, {"3", 3}, {"0", 1}, {"99", 10}, {"x", 10}}) {
    const Value response = answer(search_payload("lichen", c.limit));
    ASSERT_EQ(status(response), 200);
    // Kept in a variable because results below is a reference into it.
    const Value answered = body(response);
    const List& results = answered.get("results")->as_list();
    EXPECT_GE(results.size(), 1u) << c.limit;
    EXPECT_LE(results.size(), c.most) << c.limit;
    // Measures the complete packed response, with status and headers, since that is what travels
    // over the link.
    EXPECT_LT(rns::pack_value(response).size(), 4096u) << c.limit;
    for (const Value& result : results) {
      std::size_t chars = 0;
      // The passage is split into runs around the marked words, so its length is the sum over the
      // runs, in code points.
      for (const Value& run : result.get("passage")->as_list()) chars += count_code_points(run.as_text());
      EXPECT_LE(chars, 200u);
      EXPECT_EQ(result.as_map().size(), 3u);
    }
  }
}

TEST_F(MeshSearchTest, QueriesOverTwoHundredCharactersAreRefused) {
  db::set_setting("share_search", "1");
  // No page is stored, so a 200 here means the query was accepted, not that something was found.
  EXPECT_EQ(status(answer(search_payload(std::string(200, 'a')))), 200);
  const Value refused = answer(search_payload(std::string(201, 'a')));
  EXPECT_EQ(status(refused), 400);
  EXPECT_NE(body(refused).get("error"), nullptr);
  // Characters, not bytes: 200 two-byte letters pass.
  std::string letters;
  for (int i = 0; i < 200; ++i) letters += "\u00e9";
  // These letters take 400 bytes in UTF-8, so a limit counted in bytes would refuse them.
  EXPECT_EQ(status(answer(search_payload(parse_json("\"" + letters + "\"").as_text()))), 200);
}

TEST_F(MeshSearchTest, ThirtyAMinutePerLinkThen429) {
  db::set_setting("share_search", "1");
  // Searches that find nothing count too. ASSERT ends the test at the first early refusal and
  // prints how many had passed.
  for (std::size_t i = 0; i < MAX_SEARCHES_PER_MINUTE; ++i) ASSERT_EQ(status(answer(search_payload("x"))), 200) << i;
  const Value refused = answer(search_payload("x"));
  EXPECT_EQ(status(refused), 429);
  EXPECT_TRUE(body(refused).get("error")->is_text());
  // Another asker is still served, and the site list is not limited.
  EXPECT_EQ(status(answer(search_payload("x"), rns::Bytes{9})), 200);
  Request site_list;
  site_list.path = "/api/sites";
  // Sent over the link that has just used up its searches: a 403 instead of a 429 shows that the
  // search limit was not applied.
  EXPECT_EQ(status(answer(site_list.to_value())), 403);  // sharing is off: the sharing API's own answer
}

TEST_F(MeshSearchTest, AnAskerThatIdentifiesIsCountedWhateverLinkItUses) {
  db::set_setting("share_search", "1");
  const rns::Identity asker = rns::Identity::generate();
  auto ask = [&](std::uint8_t link, const rns::Identity& identity) {
    return status(rns_request_handler(handlers::dispatch_page_request, handlers::handle_shared_search, limits_,
                                      "/murelin", search_payload("x"), {}, rns::Bytes{link}, identity, 0));
  };
  // Each search uses a different link but the same identity, so a count kept per link would never
  // pass 1.
  for (std::uint8_t link = 0; link < MAX_SEARCHES_PER_MINUTE; ++link) ASSERT_EQ(ask(link, asker), 200) << int(link);
  EXPECT_EQ(ask(200, asker), 429);  // a new link does not start a new minute
  // The same link with another identity is served, so the refusal belongs to the identity and not
  // to the link.
  EXPECT_EQ(ask(200, rns::Identity::generate()), 200);
}

TEST_F(MeshSearchTest, ThirdSearchAtOnceGets429) {
  db::set_setting("share_search", "1");
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool release = false;
  // Stands in for a slow search: it reports that it has begun, then waits until the test lets it
  // go. Waiting gives up the mutex, so a second search can enter meanwhile.
  SearchAnswer held = [&](const FormFields& query) {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return handlers::handle_shared_search(query);
  };
  // Different links keep the count per asker out of this test, leaving only the number of searches
  // running at once.
  auto ask = [&](const rns::Bytes& link) {
    return rns_request_handler(handlers::dispatch_page_request, held, limits_, "/murelin", search_payload("x"), {},
                               link, std::nullopt, 0);
  };
  std::thread one([&] { EXPECT_EQ(status(ask({1})), 200); });
  std::thread two([&] { EXPECT_EQ(status(ask({2})), 200); });
  {
    std::unique_lock lock(mutex);
    // Both searches must be inside before the third is sent; otherwise the third could take one of
    // the two places.
    changed.wait(lock, [&] { return inside == 2; });
  }
  // Runs on the thread that later sets release, so it has to be refused before it reaches held; if
  // admitted it would wait forever.
  EXPECT_EQ(status(ask({3})), 429);
  {
    std::lock_guard lock(mutex);
    // Changed under the mutex, so a waiter cannot miss it between testing the condition and going
    // to sleep.
    release = true;
  }
  changed.notify_all();
  // The threads use locals by reference, and both searches must have ended and freed their places
  // before the last request.
  one.join();
  two.join();
  // The link refused a moment ago is served now; release stays true, so held no longer waits.
  EXPECT_EQ(status(ask({3})), 200);
}

}  // namespace
}  // namespace murelin::app
