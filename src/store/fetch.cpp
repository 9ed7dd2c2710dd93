#include "store/fetch.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "store/content_kind.h"
#include "store/http_client.h"
#include "store/pdf_text.h"
#include "store/text_decode.h"
#include "store/url_parts.h"

namespace murelin::db {
namespace {

bool is_redirect(const HttpResponse& response) {
  static constexpr long REDIRECT_STATUSES[] = {301, 302, 303, 307, 308};
  return std::find(std::begin(REDIRECT_STATUSES), std::end(REDIRECT_STATUSES), response.status) !=
             std::end(REDIRECT_STATUSES) &&
         response.header("location").has_value();
}

std::string response_text(const HttpResponse& response) {
  std::optional<std::string> content_type = response.header("content-type");
  return decode_body(response.body, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
}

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
      throw std::runtime_error(TIMEOUT_MESSAGE);
    }
  }
  return std::move(lookup->addresses);
}

}  // namespace

bool _is_blocked_response(std::string_view html, long status_code) {
  if (status_code == 403 || status_code == 429 || status_code == 503) return true;
  return is_challenge_page(html);
}

PageContent fetch_page(const std::string& url, const Resolver& resolver, std::chrono::milliseconds time_limit) {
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
  CheckedTarget target = check_url_target(url, bounded);
  HttpResponse response = http_get(url, target, remaining());

  std::string current = url;
  int redirects = 0;
  for (int budget = MAX_REDIRECTS; budget > 0 && is_redirect(response); --budget) {
    std::string location = *response.header("location");
    if (location.empty()) break;
    std::string next = resolve_reference(split_url(current), location);
    CheckedTarget next_target = check_url_target(next, bounded);
    current = std::move(next);
    response = http_get(current, next_target, remaining());
    ++redirects;
  }

  if (response.status == 403 && redirects > 0) throw BlockedSiteError("HTTP error 403");
  // A refusal status is judged before the body is looked at, whatever its type.
  if (_is_blocked_response({}, response.status)) {
    throw BlockedSiteError("Site blocks automated access: " + std::to_string(response.status));
  }
  if (response.status >= 400 && response.status <= 599) {
    throw std::runtime_error("HTTP error " + std::to_string(response.status));
  }

  const std::optional<std::string> content_type = response.header("content-type");
  switch (content_kind(content_type ? std::optional<std::string_view>(*content_type) : std::nullopt, response.body)) {
    case ContentKind::Unsupported:
      throw std::runtime_error("Unsupported content type: " + media_type_of(content_type.value_or("")));
    case ContentKind::Pdf:
      return extract_pdf(response.body, current);
    case ContentKind::Markup:
      break;
  }
  std::string text = response_text(response);
  if (_is_blocked_response(text, response.status)) {
    throw BlockedSiteError("Site blocks automated access: " + std::to_string(response.status));
  }
  return extract_page(text, current);
}

}  // namespace murelin::db
