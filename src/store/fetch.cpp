/*
 * Downloads a page, decides from status, content type and text whether it can be used, and hands
 * it to the HTML or PDF extraction. The checks run from cheap to costly: the status first, then
 * the kind of content, and the decoded text last.
 */
#include "store/fetch.h"

#include <stdexcept>
#include <utility>

#include "store/content_kind.h"
#include "store/follow_redirects.h"
#include "store/http_client.h"
#include "store/pdf_text.h"
#include "store/text_decode.h"

namespace murelin::db {
namespace {

// Without a content-type header, decode_body gets nullopt and has only the body to go by.
std::string response_text(const HttpResponse& response) {
  std::optional<std::string> content_type = response.header("content-type");
  return decode_body(response.body, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
}

}  // namespace

bool _is_blocked_response(std::string_view html, long status_code) {
  if (status_code == 403 || status_code == 429 || status_code == 503) return true;
  return is_challenge_page(html);
}

PageContent fetch_page(const std::string& url, const Resolver& resolver, std::chrono::milliseconds time_limit) {
  FinalResponse final = get_following_redirects(url, resolver, time_limit);
  const std::string current = std::move(final.url);
  const HttpResponse response = std::move(final.response);
  const int redirects = final.redirects;

  // Must come before the general check, which would catch this 403 too but with the other message.
  if (response.status == 403 && redirects > 0) throw BlockedSiteError("HTTP error 403");
  // A refusal status is judged before the body is looked at, whatever its type.
  if (_is_blocked_response({}, response.status)) {
    throw BlockedSiteError("Site blocks automated access: " + std::to_string(response.status));
  }
  // 403, 429 and 503 have been thrown already, so this reports the likes of 404 and 500.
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
  // The status passed the same test above, so only challenge wording in the text can make this
  // true, for example on a page sent with status 200.
  if (_is_blocked_response(text, response.status)) {
    throw BlockedSiteError("Site blocks automated access: " + std::to_string(response.status));
  }
  // The URL after redirects is the base, so relative links resolve against the page that was
  // really served.
  return extract_page(text, current);
}

}  // namespace murelin::db
