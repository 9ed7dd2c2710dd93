#include "pages/api_body.h"

#include "base/value.h"
#include "web/json.h"

namespace murelin::handlers {

namespace {

// Deep enough for an object holding a list; anything deeper is no body of this API.
constexpr std::size_t MAX_BODY_DEPTH = 8;

Map read_object(std::string_view json) {
  Value value;
  try {
    value = parse_json(json, MAX_BODY_DEPTH);
  } catch (const JsonError& failure) {
    // The parser names its error kind in brackets first; the client needs the rest, which says
    // where (line and column) and what it read.
    std::string_view message = failure.what();
    if (!message.empty() && message.front() == '[') {
      if (std::size_t close = message.find("] "); close != std::string_view::npos) message.remove_prefix(close + 2);
    }
    throw ApiBodyError("Malformed JSON: " + std::string(message));
  }
  if (!value.is_map()) throw ApiBodyError("The body must be a JSON object.");
  return value.as_map();
}

// The member as text; nullopt when absent or null.
std::optional<std::string> text_member(const Map& body, std::string_view name) {
  const Value* member = body.find(name);
  if (member == nullptr || member->is_null()) return std::nullopt;
  if (!member->is_text()) throw ApiBodyError("\"" + std::string(name) + "\" must be a string.");
  return member->as_text();
}

// The tags as the comma-separated text the tag store takes; nullopt when absent or null.
std::optional<std::string> tags_member(const Map& body) {
  const Value* member = body.find("tags");
  if (member == nullptr || member->is_null()) return std::nullopt;
  if (member->is_text()) return member->as_text();
  if (member->is_list()) {
    std::string joined;
    bool all_text = true;
    for (const Value& tag : member->as_list()) {
      all_text = all_text && tag.is_text();
      if (!all_text) break;
      if (!joined.empty()) joined += ',';
      joined += tag.as_text();
    }
    if (all_text) return joined;
  }
  throw ApiBodyError("\"tags\" must be a list of strings or one comma-separated string.");
}

}  // namespace

NewPageBody read_new_page_body(std::string_view json) {
  const Map body = read_object(json);
  NewPageBody page;
  page.url = text_member(body, "url").value_or("");
  page.note = text_member(body, "note").value_or("");
  page.tags = tags_member(body).value_or("");
  page.title = text_member(body, "title");
  page.text = text_member(body, "text");
  return page;
}

PageChangesBody read_page_changes_body(std::string_view json) {
  const Map body = read_object(json);
  return PageChangesBody{text_member(body, "note"), tags_member(body), text_member(body, "title")};
}

}  // namespace murelin::handlers
