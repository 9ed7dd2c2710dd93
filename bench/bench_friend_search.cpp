// Friends' searches on loopback: three of our nodes answering searches through TCP interfaces on
// 127.0.0.1, one asking node connected to all three.
//  - "answer": one search from the asking node to a friend (path known; new link, request,
//    answer), as the search page makes it; median and longest of `rounds`.
//  - "page": the search page of a node with 5 subscriptions, 3 of them live and 2 down; how long
//    the page takes and how many friends' sections it shows.
//
// Usage: bench_friend_search [rounds (default 10)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "mesh/loopback_peer.h"
#include "mesh/mesh_node.h"
#include "mesh/rns_client.h"
#include "pages/friend_results.h"
#include "pages/handlers.h"
#include "pages/routes.h"
#include "pages/shared_search.h"
#include "store/db.h"
#include "store/subscription_store.h"

using namespace murelin;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One answering node. The port is kept beside the stack because the asking node's client interface
// needs it as its target, and the destination's hash is the address that searches and
// subscriptions use.
struct Answering {
  std::shared_ptr<rns::Reticulum> stack;
  std::shared_ptr<rns::Destination> destination;
  int port = 0;
};

// The request handler keeps a reference to `limits`, so the caller's object has to stay at the
// same address for as long as the stack can answer. The port is chosen first because the
// interface's configuration text contains it.
Answering answering_node(app::SearchLimits& limits) {
  Answering node;
  node.port = murelin::testing::free_loopback_port();
  node.stack = std::make_shared<rns::Reticulum>(murelin::testing::stack_config_dir(
      "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n    listen_port = " +
      std::to_string(node.port) + "\n"));
  // A newly generated identity gives each node a destination hash of its own, though all three use
  // the same name and aspect.
  node.destination = node.stack->inbound_destination(rns::Identity::generate(), "murelin", {"server"});
  node.stack->register_request_handler(
      node.destination, "/murelin",
      [&limits](const std::string& path, const Value& data, const rns::Bytes& request_id, const rns::Bytes& link_id,
                const std::optional<rns::Identity>& identity, double at) {
        return app::rns_request_handler(handlers::dispatch_page_request, handlers::handle_shared_search, limits, path,
                                        data, request_id, link_id, identity, at);
      },
      rns::RequestPolicy::ALLOW_ALL);
  return node;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  // HOME is changed before init_db so that the database is made in the temporary directory. All
  // the nodes run in this process and so share that one library.
  const std::filesystem::path home = murelin::testing::make_temp_dir();
  ::setenv("HOME", home.c_str(), 1);
  db::init_db();
  db::set_setting("semantic_search", "0");
  db::set_setting("share_search", "1");
  {
    auto conn = db::get_db();
    // Every body contains both "lichens" and "ferns", the two words searched for below, so each
    // search has all 200 pages to match.
    for (int i = 0; i < 200; ++i) {
      conn->execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", "https://example.com/" + std::to_string(i),
                    "Page " + std::to_string(i), "notes on mosses, lichens and ferns number " + std::to_string(i));
    }
    conn->commit();
  }

  // Held by pointer so that growing the vector doesn't move the objects the handlers refer to, and
  // declared before `nodes` so that they are destroyed after it.
  std::vector<std::unique_ptr<app::SearchLimits>> limits;  // each node its own
  std::vector<Answering> nodes;
  for (int i = 0; i < 3; ++i) {
    limits.push_back(std::make_unique<app::SearchLimits>());
    nodes.push_back(answering_node(*limits.back()));
  }
  std::string interfaces;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    interfaces += "  [[Friend " + std::to_string(i) + "]]\n    type = TCPClientInterface\n    enabled = yes\n"
                  "    target_host = 127.0.0.1\n    target_port = " + std::to_string(nodes[i].port) + "\n";
  }
  auto asking = std::make_shared<rns::Reticulum>(murelin::testing::stack_config_dir(interfaces));
  // Each node announces once below; the pause lets the asking node's three client interfaces
  // connect first, since an announce sent earlier would not reach it over them.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (Answering& node : nodes) node.stack->announce(node.destination);
  for (Answering& node : nodes) {
    // Waits at most 500 x 10 ms = 5 s for each node, then goes on even if no path has appeared.
    for (int i = 0; i < 500 && !asking->has_path(node.destination->hash()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  auto sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };

  std::vector<double> times;
  int answered = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    try {
      const Value answer = rns_client::fetch_remote_search(asking, rns::to_hex(nodes[0].destination->hash()),
                                                           "lichens", 10, sleep);
      // A reply without "results" is not counted as answered, but its time is still recorded
      // below, as is that of a search that threw.
      if (answer.get("results")) ++answered;
    } catch (const std::exception& failure) {
      std::printf("search failed: %s\n", failure.what());
    }
    times.push_back(ms_since(start));
    // All rounds ask the first node, so they count against a single SearchLimits: 60 000 / 2100 is
    // about 28.6 searches a minute. The pause comes after the time is taken and is not part of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // stay under 30 a minute
  }
  std::sort(times.begin(), times.end());
  // With 10 rounds the median is element 5 of the sorted times, the upper of the two middle ones.
  std::printf("answer: %d of %d answered, median %.0f ms, longest %.0f ms (new link each)\n", answered, rounds,
              times[times.size() / 2], times.back());

  {
    auto conn = db::get_db();
    for (Answering& node : nodes) db::save_subscription(*conn, rns::to_hex(node.destination->hash()), "live");
    // Well-formed addresses of 32 hex digits that none of the nodes here has, so these two friends
    // can't be reached.
    db::save_subscription(*conn, std::string(32, 'd'), "down one");
    db::save_subscription(*conn, std::string(32, 'e'), "down two");
    conn->commit();
  }
  // The rounds above passed the stack explicitly; the search page takes no stack argument, so it
  // is set for the whole process before the page is timed.
  app::set_mesh_stack(asking);
  FormFields query;
  query.append("q", "ferns");
  const auto start = Clock::now();
  const std::string page = handlers::handle_search(query).body;
  const double page_ms = ms_since(start);
  std::size_t sections = 0;
  // Only the subscriptions labelled "live" have this heading, so the two down ones can't add to
  // the count.
  for (std::size_t at = page.find("<summary>from live ("); at != std::string::npos;
       at = page.find("<summary>from live (", at + 1)) {
    ++sections;
  }
  std::printf("page: 5 subscriptions, 2 down: %.0f ms, %zu of 3 live friends' sections\n", page_ms, sections);
  // The asks and the shared stack are let go first, then the pooled connections, and only then is
  // the directory holding the database removed.
  handlers::forget_friend_asks();
  app::set_mesh_stack(nullptr);
  db::clear_pool();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
