// The request map and the response map: the two maps that carry every request into the
// dispatcher and every answer out of it, over HTTP and over the mesh alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/form_fields.h"
#include "base/ordered_map.h"
#include "base/value.h"

namespace murelin {

struct Request {
  std::string method = "GET";
  std::string path = "/";
  FormFields query;
  FormFields body;
  StringMap cookies;
  std::string gateway_host;
  // The file parts of a multipart/form-data body by field name, their bytes as sent (a file
  // input left empty gives an empty value). Filled by the HTTP gateway only; never carried over
  // the mesh.
  FormFields uploads;
  // The file names of those parts by field name, as the browser sent them ("" when no file was
  // chosen); filled and carried like uploads.
  FormFields upload_names;
  // Filled by the HTTP gateway only; never carried over the mesh.
  // The Authorization header as sent (empty when absent).
  std::string authorization;
  // The Content-Type header as sent, and the body as sent when it is neither a form nor a
  // multipart body (a JSON body, for instance); both empty otherwise.
  std::string content_type;
  std::string raw_body;
  // The User-Agent header as sent (empty when absent).
  std::string user_agent;
  // The peer's IP address as text, and whether the request came in on the network listener
  // (HTTPS, signed-in use from other devices) rather than the loopback one.
  std::string client_address;
  bool from_network = false;
  // The id of the signed-in session the network listener found for this request, or 0 (set by
  // the network gate only, so that a page can tell the user's own device among the others).
  std::int64_t session_id = 0;

  // The map form carried over the mesh: method, path, query, body, gateway_host (and cookies
  // only when there are any).
  Value to_value() const;
  // Reads a request map as a peer sent it. Absent keys take their defaults; a key of the wrong
  // type counts as absent, and list entries that are not text are skipped.
  static Request from_value(const Value& value);
};

class BodyFile;  // web/body_file.h

struct Response {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  StringMap headers;
  // A body too large to hold in memory: the HTTP gateway sends the file's bytes after body, in
  // pieces, with a Content-Length. Set by a handler for HTTP only; never carried over the mesh.
  std::shared_ptr<BodyFile> body_file;

  Value to_value() const;
};

}  // namespace murelin
