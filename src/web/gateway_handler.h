// GatewayHandler: the handling of one parsed HTTP request, from request map to the bytes of
// the reply. Kept apart from the socket work so that it can be tested on plain data.
#pragma once

#include <boost/beast/http.hpp>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/messages.h"
#include "web/multipart.h"
#include "web/request_target.h"

namespace murelin::gateway {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

class GatewayHandler {
 public:
  // client_address: the peer's IP address as text, passed on in the request map.
  explicit GatewayHandler(const HttpRequest& request, std::string client_address = "")
      : request_(request), client_address_(std::move(client_address)) {}

  // The complete reply for the request: the dispatched response for GET, POST, PATCH and
  // DELETE (the last two carry a body like a POST), or a
  // standard error reply (403 for a foreign Host or a target in absolute form naming another host, 501 for other methods, 400 for a body that is
  // not UTF-8 or a malformed multipart/form-data body, 502 when dispatching fails). A
  // multipart body's text fields become the form body and its file parts the uploads. Logs "[Gateway] " lines as it goes. Never throws.
  std::string respond();
  // The file whose bytes follow the reply respond() gave, sent in pieces by the server (see
  // Response::body_file); null for a reply that is whole.
  const std::shared_ptr<BodyFile>& body_file() const { return body_file_; }

  // The request map of a GET, POST, PATCH or DELETE, or, in error_reply, the standard error
  // reply that answers the request instead (501 for other methods, 400 for a body that is not
  // UTF-8 or a malformed multipart body; logged). Used by the network listener, which answers
  // through its gate.
  struct Prepared {
    std::optional<Request> request;
    std::string error_reply;
  };
  Prepared prepare() const;

  // The bytes of a dispatched response: status line, the gateway's headers, the response's
  // headers, extra header lines, then the body. Loopback answers are HTTP/1.0 ended by closing
  // the connection; with keep_alive the answer is HTTP/1.1 with Content-Length and says
  // whether the connection stays open.
  static std::string format_reply(const Response& response,
                                  const std::vector<std::pair<std::string, std::string>>& extra = {},
                                  std::optional<bool> keep_alive = std::nullopt);

  // The request line as the client sent it (for the log).
  std::string request_line() const;

  std::string do_GET() { return _forward("GET"); }
  std::string do_POST() { return _forward("POST"); }

  // The log hook: prints "[Gateway] " and the entry.
  static void log_message(const std::string& entry);
  // Logs and builds a standard error reply for this request.
  std::string error(int status, const std::string& message) const;

 private:
  std::string _forward(const std::string& method);
  // parts: the decoded multipart body of a POST, or null for a form-encoded one.
  Request build_request_map(const std::string& method, const std::vector<MultipartPart>* parts) const;
  bool host_allowed() const;

  const HttpRequest& request_;
  std::string client_address_;
  std::shared_ptr<BodyFile> body_file_;
};

}  // namespace murelin::gateway
