// A raw HTTP client for tests: sends exact bytes to a loopback port and reads the reply until
// the server closes the connection.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace murelin::testing {

struct RawReply {
  std::string raw;  // every byte received
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, duplicates kept
  std::string body;
  bool closed = false;  // the server closed the connection (rather than the timeout ending it)

  std::vector<std::string> values(const std::string& name) const;
  std::string header(const std::string& name) const;  // first value, or ""
};

// Connects to 127.0.0.1:port, sends request, and reads until the server closes or timeout.
RawReply raw_request(int port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// Parses a reply's status line, headers and body.
RawReply parse_reply(std::string raw);

// A connected socket that sends nothing until told to (for silent-client tests).
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  void send(const std::string& bytes);
  // Reads until close or timeout.
  RawReply read_reply(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// A simple GET with optional extra header lines (each ending in "\r\n").
RawReply http_get(int port, const std::string& target, const std::string& extra_headers = "");
// A form POST with the given cookie token (sent as "_csrf" cookie) and body.
RawReply http_post(int port, const std::string& target, const std::string& body, const std::string& csrf_cookie);

}  // namespace murelin::testing
