#include "store/follow_redirects.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "store/url_parts.h"

namespace murelin::db {
namespace {

const char* const TIMEOUT_MESSAGE = "Fetch failed: Timeout was reached";

// Runs resolver on a thread of its own and waits for it until deadline at most, so a slow name
// lookup counts against the fetch's time limit like the transfer does. A lookup cannot be
// cancelled: on time-out its thread is left to finish by itself, holding copies (resolver, host)
// and a share of the result slot, never anything of the caller's frame.
std::vector<std::string> resolve_until(const Resolver& resolver, const std::string& host, int port,
                                       std::chrono::steady_clock::time_point deadline) {
  struct Lookup {
    Mutex mutex;
    CondVar finished;
    bool done GUARDED_BY(mutex) = false;
    std::vector<std::string> addresses GUARDED_BY(mutex);
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, resolver, host, port] {
      std::vector<std::string> addresses;
      try {
        addresses = resolver(host, port);
      } catch (...) {
        // A resolver that throws has found nothing; the guard reports the name as unresolvable.
      }
      MutexLock lock(lookup->mutex);
      lookup->addresses = std::move(addresses);
      lookup->done = true;
      lookup->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return resolver(host, port);  // no thread to be had: look up here, unbounded as a last resort
  }
  MutexLock lock(lookup->mutex);
  while (!lookup->done) {
    if (lookup->finished.wait_until(lookup->mutex, deadline) == std::cv_status::timeout && !lookup->done) {
      throw NoAnswerError(TIMEOUT_MESSAGE);  // the name server never answered
    }
  }
  return std::move(lookup->addresses);
}

}  // namespace

bool is_redirect(const HttpResponse& response) {
  static constexpr long REDIRECT_STATUSES[] = {301, 302, 303, 307, 308};
  return std::find(std::begin(REDIRECT_STATUSES), std::end(REDIRECT_STATUSES), response.status) !=
             std::end(REDIRECT_STATUSES) &&
         response.header("location").has_value();
}

FinalResponse get_following_redirects(const std::string& url, const Resolver& resolver,
                                      std::chrono::milliseconds time_limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + time_limit;
  // What is left of the time limit for the next response.
  auto remaining = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error(TIMEOUT_MESSAGE);
    return left;
  };
  // Name lookups for the address guard run inside the same deadline as the transfers.
  const Resolver bounded = [&](const std::string& host, int port) {
    return resolve_until(resolver, host, port, deadline);
  };
  FinalResponse final{url, {}, 0};
  CheckedTarget target = check_url_target(url, bounded);
  final.response = http_get(url, target, remaining());
  for (int budget = MAX_REDIRECTS; budget > 0 && is_redirect(final.response); --budget) {
    std::string location = *final.response.header("location");
    if (location.empty()) break;
    std::string next = resolve_reference(split_url(final.url), location);
    CheckedTarget next_target = check_url_target(next, bounded);
    final.url = std::move(next);
    final.response = http_get(final.url, next_target, remaining());
    ++final.redirects;
  }
  return final;
}

}  // namespace murelin::db
