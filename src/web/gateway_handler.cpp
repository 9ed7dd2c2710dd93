#include "web/gateway_handler.h"

#include <optional>

#include "base/text.h"
#include "base/console.h"
#include "web/body_file.h"
#include "web/gateway.h"
#include "web/http_reply.h"
#include "web/multipart.h"
#include "web/request_target.h"
#include "web/text_codec.h"

namespace murelin::gateway {

namespace http = boost::beast::http;

namespace {

constexpr const char* GATEWAY_CSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' data:";

// The value of the first header of that name, if any.
const std::string* first_header(const HttpRequest& request, http::field field, std::string* storage) {
  auto it = request.find(field);
  if (it == request.end()) return nullptr;
  *storage = std::string(it->value());
  return storage;
}

}  // namespace

void GatewayHandler::log_message(const std::string& entry) { print_line("[Gateway] " + entry); }

std::string GatewayHandler::request_line() const {
  std::string line = std::string(request_.method_string()) + " " + std::string(request_.target()) + " HTTP/" +
                     std::to_string(request_.version() / 10) + "." + std::to_string(request_.version() % 10);
  return printable(latin1_to_utf8(line));
}

std::string GatewayHandler::error(int status, const std::string& message) const {
  log_message(std::to_string(status));
  log_message(request_line());
  return error_reply(status, message);
}

bool GatewayHandler::host_allowed() const {
  // A page on another site can point its own host name at 127.0.0.1 and then read our pages
  // as same-origin. Only requests that name this machine by a loopback name are served: in the
  // Host header and, for a target in absolute form, in the target, which a server must prefer
  // to the header.
  const auto target = request_.target();
  if (const auto authority = target_authority(std::string_view(target.data(), target.size()))) {
    if (!is_loopback_host(*authority)) return false;
  }
  auto it = request_.find(http::field::host);
  if (it == request_.end()) return true;
  return is_loopback_host(std::string_view(it->value().data(), it->value().size()));
}

std::string GatewayHandler::respond() {
  if (!host_allowed()) return error(403, "Forbidden host");
  const auto method = request_.method_string();
  if (method == "GET") return do_GET();
  if (method == "POST") return do_POST();
  // The JSON API edits and deletes pages with their own methods.
  if (method == "PATCH") return _forward("PATCH");
  if (method == "DELETE") return _forward("DELETE");
  return error(501, "Unsupported method ('" + latin1_to_utf8(std::string(method)) + "')");
}

Request GatewayHandler::build_request_map(const std::string& method, const std::vector<MultipartPart>* parts) const {
  Request map;
  std::string path, query;
  split_target(std::string_view(request_.target().data(), request_.target().size()), &path, &query);
  map.path = make_valid_utf8(path);
  map.query = decode_form(query);
  if (method != "GET" && parts != nullptr) {
    // Text fields join the form body as the form decoder would give them (blank values
    // dropped); file parts go to the uploads as they are.
    for (const MultipartPart& part : *parts) {
      if (part.filename) {
        map.uploads.append(part.name, part.data);
        map.upload_names.append(part.name, *part.filename);
      } else if (!part.data.empty()) {
        map.body.append(part.name, part.data);
      }
    }
  } else if (method != "GET") {
    map.body = decode_form(request_.body());
  }
  std::string storage;
  if (const std::string* type = first_header(request_, http::field::content_type, &storage)) {
    map.content_type = latin1_to_utf8(*type);
    const std::string media = ascii_lower(map.content_type.substr(0, map.content_type.find(';')));
    if (trim(media) != "application/x-www-form-urlencoded" && !is_multipart_form(*type)) map.raw_body = request_.body();
  }
  if (const std::string* auth = first_header(request_, http::field::authorization, &storage)) {
    map.authorization = latin1_to_utf8(*auth);
  }
  if (const std::string* agent = first_header(request_, http::field::user_agent, &storage)) {
    map.user_agent = latin1_to_utf8(*agent);
  }
  if (const std::string* cookie = first_header(request_, http::field::cookie, &storage); cookie && !cookie->empty()) {
    map.cookies = parse_cookie_header(latin1_to_utf8(*cookie));
  }
  if (const std::string* host = first_header(request_, http::field::host, &storage)) {
    map.gateway_host = latin1_to_utf8(*host);
  } else {
    map.gateway_host = "localhost:" + std::to_string(GATEWAY_PORT.load());
  }
  map.method = method;
  map.client_address = client_address_;
  return map;
}

std::string GatewayHandler::format_reply(const Response& response,
                                         const std::vector<std::pair<std::string, std::string>>& extra,
                                         std::optional<bool> keep_alive) {
  std::string reply = std::string(keep_alive ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(response.status) + " " +
                      reason_phrase(response.status) + "\r\n";
  reply += "Server: " + std::string(SERVER_NAME) + "\r\n";
  reply += "Date: " + http_date() + "\r\n";
  reply += "Content-Type: " + header_safe(response.content_type.empty() ? "text/html; charset=utf-8"
                                                                        : response.content_type) + "\r\n";
  reply += "Referrer-Policy: no-referrer\r\n";
  reply += "X-Content-Type-Options: nosniff\r\n";
  reply += "X-Frame-Options: DENY\r\n";
  reply += std::string("Content-Security-Policy: ") + GATEWAY_CSP + "\r\n";
  for (const auto& [name, value] : response.headers) reply += header_safe(name) + ": " + header_safe(value) + "\r\n";
  for (const auto& [name, value] : extra) reply += header_safe(name) + ": " + header_safe(value) + "\r\n";
  // A body sent from a file follows this head in pieces: its length lets the browser tell a
  // whole download from one cut short.
  const std::uint64_t length = response.body.size() + (response.body_file ? response.body_file->size() : 0);
  if (keep_alive || response.body_file) reply += "Content-Length: " + std::to_string(length) + "\r\n";
  if (keep_alive) reply += *keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  reply += "\r\n";
  reply += response.body;
  return reply;
}

GatewayHandler::Prepared GatewayHandler::prepare() const {
  const auto method_text = request_.method_string();
  const std::string method(method_text.data(), method_text.size());
  // The JSON API edits and deletes pages with methods of their own.
  if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE") {
    return {std::nullopt, error(501, "Unsupported method ('" + latin1_to_utf8(method) + "')")};
  }
  std::optional<std::vector<MultipartPart>> parts;
  if (method != "GET") {
    std::string storage;
    const std::string* content_type = first_header(request_, http::field::content_type, &storage);
    if (content_type != nullptr && is_multipart_form(*content_type)) {
      try {
        parts = parse_multipart(request_.body(), multipart_boundary(*content_type));
      } catch (const MultipartError& failure) {
        return {std::nullopt, error(400, std::string("Malformed multipart body: ") + failure.what())};
      }
      // Field names and text fields must be text; a file's bytes are for its handler to judge.
      for (const MultipartPart& part : *parts) {
        if (!is_valid_utf8(part.name) || (!part.filename && !is_valid_utf8(part.data))) {
          return {std::nullopt, error(400, "Body is not valid UTF-8")};
        }
      }
    } else if (!is_valid_utf8(request_.body())) {
      return {std::nullopt, error(400, "Body is not valid UTF-8")};
    }
  }
  return {build_request_map(method, parts ? &*parts : nullptr), ""};
}

std::string GatewayHandler::_forward(const std::string& method) {
  (void)method;
  Prepared prepared = prepare();
  if (!prepared.request) return prepared.error_reply;
  try {
    const Response response = GatewayState::local_dispatch(*prepared.request);
    std::string reply = format_reply(response);
    body_file_ = response.body_file;
    log_message(request_line());
    return reply;
  } catch (const std::exception& failure) {
    return error(502, std::string("Gateway error: ") + failure.what());
  } catch (...) {
    return error(502, "Gateway error: unknown failure");
  }
}

}  // namespace murelin::gateway
