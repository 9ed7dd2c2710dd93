#include "store/fetch.h"

#include <algorithm>
#include <stdexcept>

#include "base/text.h"
#include "store/http_client.h"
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

}  // namespace

bool _is_blocked_response(std::string_view html, long status_code) {
  if (status_code == 403) return true;
  std::string lower = ascii_lower(html);
  return std::any_of(std::begin(BLOCKING_PHRASES), std::end(BLOCKING_PHRASES),
                     [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

PageContent fetch_page(const std::string& url, const Resolver& resolver, std::chrono::milliseconds time_limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + time_limit;
  // What is left of the time limit for the next response.
  auto remaining = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("Fetch failed: Timeout was reached");
    return left;
  };
  CheckedTarget target = check_url_target(url, resolver);
  HttpResponse response = http_get(url, target, remaining());
  std::string text = response_text(response);
  if (_is_blocked_response(text, response.status)) {
    throw BlockedSiteError("Site blocks automated access: " + std::to_string(response.status));
  }

  std::string current = url;
  for (int budget = MAX_REDIRECTS; budget > 0 && is_redirect(response); --budget) {
    std::string location = *response.header("location");
    if (location.empty()) break;
    std::string next = resolve_reference(split_url(current), location);
    CheckedTarget next_target = check_url_target(next, resolver);
    current = std::move(next);
    response = http_get(current, next_target, remaining());
    text = response_text(response);
  }

  if (response.status == 403) throw BlockedSiteError("HTTP error 403");
  if (response.status >= 400 && response.status <= 599) {
    throw std::runtime_error("HTTP error " + std::to_string(response.status));
  }
  return extract_page(text, current);
}

}  // namespace murelin::db
