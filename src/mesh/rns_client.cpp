#include "mesh/rns_client.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "base/errors.h"
#include "mesh/rns/bytes.h"
#include "mesh/rns_client_limits.h"
#include "web/json.h"
#include "web/messages.h"

namespace murelin::rns_client {

namespace {

constexpr int PATH_SLEEPS = 30;      // 15 s
constexpr double PATH_POLL = 0.5;
constexpr int LINK_SLEEPS = 60;      // 15 s
constexpr double LINK_POLL = 0.25;

void real_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Tears down the link the variable holds when the call leaves, whatever the way out (the
// variable may by then hold a link opened anew).
class LinkGuard {
 public:
  explicit LinkGuard(const std::shared_ptr<rns::Link>& link) : link_(link) {}
  ~LinkGuard() { link_->teardown(); }
  LinkGuard(const LinkGuard&) = delete;
  LinkGuard& operator=(const LinkGuard&) = delete;

 private:
  const std::shared_ptr<rns::Link>& link_;
};

// A step the stack gave up on after tries of its own: the message callers know, and the reason
// with the number of tries beside it for the line on standard output.
class FailedAfterTries : public ConnectionError {
 public:
  FailedAfterTries(const std::string& message, const std::string& why, int tries)
      : ConnectionError(message), why_(why + " after " + std::to_string(tries) + (tries == 1 ? " try" : " tries")) {}
  const std::string& why() const { return why_; }

 private:
  std::string why_;
};

bool pending(rns::LinkStatus status) {
  return status == rns::LinkStatus::PENDING || status == rns::LinkStatus::HANDSHAKE;
}

Value decode_body(std::string_view json) {
  if (exceeds_answer_limits(json)) throw ConnectionError("Site list from remote is too large");
  return parse_json(json, MAX_ANSWER_DEPTH);
}

Value decode_answer(const std::optional<Value>& payload, const char* refused) {
  if (!payload || !payload->is_map()) throw ConnectionError("Invalid response from remote");
  const Value* status = payload->get("status");
  if (!status || !status->is_int()) throw ConnectionError("Invalid response from remote");
  if (status->as_int() == 403) throw PermissionDenied(refused);
  if (status->as_int() != 200) throw ConnectionError("Remote returned status " + std::to_string(status->as_int()));
  const Value* body = payload->get("body");
  if (body && body->is_bytes()) {
    const Bytes& bytes = body->as_bytes();
    return decode_body(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  if (!body || !body->is_text()) throw ConnectionError("Invalid response from remote");
  return decode_body(body->as_text());
}

}  // namespace

Value search_request(const std::string& q, int limit) {
  Request request;
  request.method = "GET";
  request.path = "/api/search";
  request.query.append("q", q);
  request.query.append("limit", std::to_string(limit));
  request.gateway_host = "";
  return request.to_value();
}

Value site_list_request(const std::string& since) {
  Request request;
  request.method = "GET";
  request.path = "/api/sites";
  if (!since.empty()) request.query.append("since", since);
  request.gateway_host = "";
  return request.to_value();
}

Value fetch_remote_sites(const std::shared_ptr<rns::Reticulum>& stack, const std::string& dest_hash_hex,
                         const std::string& since) {
  rns::from_hex(dest_hash_hex);  // a hash that is not hexadecimal fails before the stack is needed
  if (!stack) throw ConnectionError("Reticulum is not running");
  return fetch_remote_sites(*stack, dest_hash_hex, since, real_sleep);
}

namespace {

// How often the waits check: `scale` times the site list's intervals, for as many more checks,
// so the limits in seconds stay the same.
struct Polls {
  double scale = 1;
  double path() const { return PATH_POLL * scale; }
  int path_sleeps() const { return static_cast<int>(PATH_SLEEPS / scale + 0.5); }
  double link() const { return LINK_POLL * scale; }
  double request() const { return REQUEST_POLL * scale; }
};

// A search answer is small and awaited by a page: its waits check ten times as often, so that
// an answer is taken up within 50 ms of its arrival rather than up to half a second later.
constexpr Polls SEARCH_POLLS{0.1};

// Sends payload to the peer and returns its decoded answer (refused: the text of a 403).
Value ask_peer(rns::Reticulum& stack, const std::string& dest_hash_hex, const Value& payload, const char* refused,
               const SleepFunction& sleep, const Polls& polls = Polls{},
               const std::optional<rns::Identity>& identify = std::nullopt) {
  const Bytes hash = rns::from_hex(dest_hash_hex);

  if (!stack.has_path(hash)) {
    stack.request_path(hash);
    for (int slept = 0; slept < polls.path_sleeps() && !stack.has_path(hash); ++slept) sleep(polls.path());
    if (!stack.has_path(hash)) {
      throw FailedAfterTries("Could not find path to " + dest_hash_hex, "no answer to the path request",
                             stack.path_request_tries(hash));
    }
  }

  auto identity = stack.recall_identity(hash);
  if (!identity) throw ConnectionError("Could not recall identity for " + dest_hash_hex);
  auto destination = stack.outbound_destination(*identity, APP_NAME, {"server"});

  // Opens a link and waits up to `limit` seconds of sleeps for it to become active. A link that
  // never did is left to the stack, which closes it on its own.
  auto open_link = [&](double limit, const SleepFunction& link_sleep) {
    auto opened = stack.establish_link(destination);
    for (double slept = 0; slept < limit && pending(opened->status()); slept += polls.link()) link_sleep(polls.link());
    return opened;
  };
  std::shared_ptr<rns::Link> link = open_link(LINK_SLEEPS * LINK_POLL, sleep);
  if (link->status() != rns::LinkStatus::ACTIVE) {
    throw FailedAfterTries("Could not establish link to " + dest_hash_hex, "no proof of the link request",
                           link->tries());
  }
  LinkGuard guard(link);
  if (identify) link->identify(*identify);

  // A link that went stale under the wait is opened anew within what is left of the request's
  // time, to the same destination: the stack sends the new link request by the path it knows
  // now, which a new announce of the peer has already updated.
  RepeatedRequest sent =
      request_with_repeats(link, REQUEST_PATH, payload, REQUEST_TIMEOUT, sleep, open_link, polls.request());
  const rns::RequestStatus status = sent.receipt->status();
  if (status != rns::RequestStatus::READY && status != rns::RequestStatus::DELIVERED) {
    throw FailedAfterTries("Request failed or timed out",
                           status == rns::RequestStatus::FAILED ? sent.receipt->failure() : "no answer in time",
                           sent.tries);
  }
  return decode_answer(sent.receipt->response(), refused);
}

// Asks the peer, telling a failure on standard output in one line (what is one of "the site
// list", "the search"): pages show one message for most failures, and this line tells a
// time-out from a cancel or a refusal.
Value ask_and_tell(rns::Reticulum& stack, const std::string& dest_hash_hex, const Value& payload, const char* refused,
                   const char* what, const SleepFunction& sleep, const Polls& polls = Polls{},
                   const std::optional<rns::Identity>& identify = std::nullopt) {
  try {
    return ask_peer(stack, dest_hash_hex, payload, refused, sleep, polls, identify);
  } catch (const FailedAfterTries& e) {
    std::cout << "Could not fetch " << what << " of " << dest_hash_hex << ": " << e.what() << " (" << e.why() << ")"
              << std::endl;
    throw;
  } catch (const std::exception& e) {
    std::cout << "Could not fetch " << what << " of " << dest_hash_hex << ": " << e.what() << std::endl;
    throw;
  }
}

}  // namespace

Value fetch_remote_sites(rns::Reticulum& stack, const std::string& dest_hash_hex, const std::string& since,
                         const SleepFunction& sleep) {
  return ask_and_tell(stack, dest_hash_hex, site_list_request(since), "That instance has sharing disabled.",
                      "the site list", sleep);
}

Value fetch_remote_search(const std::shared_ptr<rns::Reticulum>& stack, const std::string& dest_hash_hex,
                          const std::string& q, int limit, const SleepFunction& sleep,
                          const std::optional<rns::Identity>& identify) {
  rns::from_hex(dest_hash_hex);
  if (!stack) throw ConnectionError("Reticulum is not running");
  return ask_and_tell(*stack, dest_hash_hex, search_request(q, limit), SEARCH_REFUSED, "the search", sleep,
                      SEARCH_POLLS, identify);
}

}  // namespace murelin::rns_client
