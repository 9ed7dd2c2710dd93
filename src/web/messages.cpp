/*
 * Converts requests and responses to the generic maps used to carry them, and reads a request
 * back. Form fields travel as a map from name to list of texts, so repeated fields survive.
 * Reading is lenient: what is absent or of the wrong type is replaced by a default or skipped.
 */
#include "web/messages.h"

namespace murelin {

namespace {

Value fields_to_value(const FormFields& fields) {
  Map map;
  for (const auto& [name, values] : fields) {
    // A name always gets a list, even for one value: a=1&a=2 becomes {"a": ["1", "2"]}.
    List list(values.begin(), values.end());
    map.set(name, std::move(list));
  }
  return map;
}

FormFields fields_from_value(const Value* value) {
  FormFields fields;
  if (!value || !value->is_map()) return fields;
  for (const auto& [name, values] : value->as_map()) {
    // A bare text is taken as a single value, so "x" reads the same as ["x"].
    if (values.is_text()) {
      fields.append(name, values.as_text());
    } else if (values.is_list()) {
      for (const auto& item : values.as_list()) {
        if (item.is_text()) fields.append(name, item.as_text());
      }
    }
  }
  return fields;
}

std::string text_or(const Value& map, std::string_view key, std::string fallback) {
  const Value* found = map.get(key);
  return found && found->is_text() ? found->as_text() : fallback;
}

}  // namespace

Value Request::to_value() const {
  Map map{{"method", method}, {"path", path}, {"query", fields_to_value(query)}, {"body", fields_to_value(body)}};
  if (!cookies.empty()) {
    Map jar;
    for (const auto& [name, value] : cookies) jar.set(name, value);
    map.set("cookies", std::move(jar));
  }
  map.set("gateway_host", gateway_host);
  return map;
}

Request Request::from_value(const Value& value) {
  // Members not read below, such as from_network, session_id and authorization, keep their
  // defaults whatever the map contains.
  Request request;
  request.method = text_or(value, "method", "GET");
  request.path = text_or(value, "path", "/");
  request.query = fields_from_value(value.get("query"));
  request.body = fields_from_value(value.get("body"));
  if (const Value* jar = value.get("cookies"); jar && jar->is_map()) {
    for (const auto& [name, cookie] : jar->as_map()) {
      if (cookie.is_text()) request.cookies.set(name, cookie.as_text());
    }
  }
  request.gateway_host = text_or(value, "gateway_host", "");
  return request;
}

Value Response::to_value() const {
  Map header_map;
  // body_file has no place in this map, so a response that relies on it loses those bytes here.
  for (const auto& [name, value] : headers) header_map.set(name, value);
  return Map{{"status", status}, {"content_type", content_type}, {"body", body}, {"headers", std::move(header_map)}};
}

}  // namespace murelin
