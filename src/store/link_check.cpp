/*
 * Requests a URL and turns whatever comes back, a response or an exception, into one LinkCheck
 * value. check_link hands the final response to judge, which tests the status, a leftover
 * redirect, the page markup and finally the address, in that order; failures thrown while fetching
 * are mapped to states by the catch clauses. link_state_name and link_state_from_name convert
 * between states and text through one shared table. Nothing is kept between calls.
 */
#include "store/link_check.h"

#include <exception>
#include <utility>

#include "store/challenge_page.h"
#include "store/clean_url.h"
#include "store/content_kind.h"
#include "store/fetch.h"
#include "store/http_client.h"
#include "store/text_decode.h"

namespace murelin::db {
namespace {

// Indexed by the numeric value of LinkState, so the order must follow the enum: Gone is 2 and
// reads "gone".
constexpr std::string_view STATE_NAMES[LINK_STATES] = {"ok", "moved", "gone", "blocked", "failed"};

LinkCheck with(LinkState state, std::string detail, LinkReach reach = LinkReach::Answered) {
  return {state, "", std::move(detail), reach};
}

// The canonical form of a URL reached by redirects, or the URL itself when it has none.
std::string canonical_or_same(const std::string& url) {
  try {
    return clean_url(url);
  } catch (const std::exception&) {
    return url;
  }
}

bool is_challenge_markup(const HttpResponse& response) {
  const std::optional<std::string> content_type = response.header("content-type");
  const std::optional<std::string_view> type =
      content_type ? std::optional<std::string_view>(*content_type) : std::nullopt;
  if (content_kind(type, response.body) != ContentKind::Markup) return false;
  return is_challenge_page(decode_body(response.body, type));
}

LinkCheck judge(const std::string& url, const FinalResponse& final) {
  const long status = final.response.status;
  const std::string status_text = "HTTP error " + std::to_string(status);
  if (status == 404 || status == 410) return with(LinkState::Gone, status_text);
  // Tested before the general error range, since 503 lies within 400 to 599 and would otherwise
  // come out as Failed.
  if (_is_blocked_response({}, status)) return with(LinkState::Blocked, "Site blocks automated access: " + std::to_string(status));
  if (status >= 400 && status <= 599) return with(LinkState::Failed, status_text);
  if (is_redirect(final.response)) return with(LinkState::Failed, "Too many redirects");
  if (is_challenge_markup(final.response)) {
    return with(LinkState::Blocked, "Site blocks automated access: " + std::to_string(status));
  }
  // Both addresses go through the same canonical form, so a redirect that changes only what
  // clean_url evens out counts as Ok.
  const std::string reached = canonical_or_same(final.url);
  if (reached == canonical_or_same(url)) return {};
  return {LinkState::Moved, reached, ""};
}

}  // namespace

std::string_view link_state_name(LinkState state) { return STATE_NAMES[static_cast<std::size_t>(state)]; }

std::optional<LinkState> link_state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < LINK_STATES; ++i) {
    if (STATE_NAMES[i] == name) return static_cast<LinkState>(i);
  }
  return std::nullopt;
}

LinkCheck check_link(const std::string& url, const Resolver& resolver, std::chrono::milliseconds time_limit) {
  try {
    return judge(url, get_following_redirects(url, resolver, time_limit));
  } catch (const UnresolvedHostError& failure) {
    return with(LinkState::Gone, failure.what(), LinkReach::Silent);
  } catch (const ConnectionRefusedError& failure) {
    return with(LinkState::Gone, failure.what());
  } catch (const NoAnswerError& failure) {
    return with(LinkState::Failed, failure.what(), LinkReach::Silent);
  } catch (const ValueError& failure) {
    // An empty message is replaced, so that a Failed result has a reason to show.
    return with(LinkState::Failed, *failure.what() ? failure.what() : "failed", LinkReach::NotSent);
  } catch (const std::bad_alloc&) {
    // Rethrown here because the next clause would otherwise report a lack of memory as a failed
    // link.
    throw;
  } catch (const std::exception& failure) {
    return with(LinkState::Failed, *failure.what() ? failure.what() : "failed");
  }
}

}  // namespace murelin::db
