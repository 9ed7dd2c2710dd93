// What the JSON API reads from a request before any token or page is looked at: the
// Authorization header (the input's first line) and the JSON body of POST /api/pages and
// PATCH /api/pages/{id} (the rest).
//  - A Bearer token is a part of the header with no blanks around it; "Bearer " and that token
//    read back to the same token; another scheme gives none.
//  - A body is refused only with ApiBodyError, whose answer is printable ASCII JSON; a body that
//    is read gives exactly the object's text members, and tags as the list joined by ",".
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "pages/api_body.h"
#include "store/bearer_token.h"
#include "web/json.h"

namespace {

using murelin::fuzz::require;

void check_header(std::string_view header) {
  const std::optional<std::string_view> token = murelin::db::bearer_token(header);
  if (!token) return;
  require(token->data() >= header.data() && token->data() + token->size() <= header.data() + header.size(),
          "token is a part of the header");
  require(token->empty() || (token->front() != ' ' && token->front() != '\t' && token->back() != ' ' &&
                             token->back() != '\t'),
          "token has no blanks around it");
  if (!token->empty()) {
    const std::string again = "Bearer " + std::string(*token);
    const std::optional<std::string_view> reread = murelin::db::bearer_token(again);
    require(reread && *reread == *token, "Bearer and the token read back to the token");
  }
}

// The member's text as the reader should give it: nullopt when absent or null.
std::optional<std::string> member_text(const murelin::Map& object, std::string_view name) {
  const murelin::Value* member = object.find(name);
  if (member == nullptr || member->is_null()) return std::nullopt;
  return member->as_text();
}

std::string refusal_json(const murelin::handlers::ApiBodyError& error) {
  const std::string written = murelin::to_json(murelin::Map{{"error", std::string(error.what())}});
  for (char c : written) require(c == '\n' || (c >= 0x20 && c < 0x7F), "refusal JSON is printable ASCII");
  return written;
}

void check_body(std::string_view body) {
  using murelin::handlers::ApiBodyError;
  try {
    const murelin::handlers::NewPageBody page = murelin::handlers::read_new_page_body(body);
    const murelin::Map object = murelin::parse_json(body).as_map();
    require(page.url == member_text(object, "url").value_or(""), "url is the member's text");
    require(page.note == member_text(object, "note").value_or(""), "note is the member's text");
    require(page.title == member_text(object, "title") && page.text == member_text(object, "text"),
            "title and text are the members' texts");
    const murelin::Value* tags = object.find("tags");
    std::string joined;
    if (tags != nullptr && tags->is_text()) joined = tags->as_text();
    if (tags != nullptr && tags->is_list()) {
      for (const murelin::Value& tag : tags->as_list()) joined += (joined.empty() ? "" : ",") + tag.as_text();
    }
    require(page.tags == joined, "tags are the member's text or its list joined");
  } catch (const ApiBodyError& error) {
    refusal_json(error);
  }
  try {
    const murelin::handlers::PageChangesBody changes = murelin::handlers::read_page_changes_body(body);
    const murelin::Map object = murelin::parse_json(body).as_map();
    require(changes.note == member_text(object, "note") && changes.title == member_text(object, "title"),
            "changes are the members' texts");
  } catch (const ApiBodyError& error) {
    refusal_json(error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  check_header(input.substr(0, newline));
  if (newline != std::string_view::npos) check_body(input.substr(newline + 1));
  return 0;
}
