/*
 * Sends hand-written request bytes over a plain loopback socket and turns whatever comes back into
 * a RawReply. http_get and http_post build the request text, raw_request opens a connection for
 * it, sends and reads, and parse_reply splits the collected bytes once reading has ended.
 * Content-Length plays no part in when reading stops, so a server that keeps the connection open
 * costs the caller the whole timeout.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <stdexcept>

namespace murelin::testing {

// Names are compared without regard to case, so "set-cookie" finds "Set-Cookie"; values keep the
// order they arrived in.
std::vector<std::string> RawReply::values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) out.push_back(value);
  }
  return out;
}

std::string RawReply::header(const std::string& name) const {
  auto all = values(name);
  return all.empty() ? "" : all.front();
}

RawReply parse_reply(std::string raw) {
  RawReply reply;
  reply.raw = std::move(raw);
  // Without a blank line head_end is npos, so everything counts as head and the body stays empty.
  // A reply cut off by the timeout therefore still parses.
  std::size_t head_end = reply.raw.find("\r\n\r\n");
  std::string head = reply.raw.substr(0, head_end);
  if (head_end != std::string::npos) reply.body = reply.raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  reply.status_line = head.substr(0, line_end);
  // "HTTP/1.1 " takes nine characters, so in "HTTP/1.1 404 Not Found" the number starts at index 9
  // and atoi stops at the space after 404.
  if (reply.status_line.size() > 12) reply.status = std::atoi(reply.status_line.c_str() + 9);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // For an empty or all-space value the search gives npos, and erase then clears the whole
      // string.
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end + 2;
  }
  return reply;
}

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error; SIGPIPE would end the
    // test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early (413, 400)
    sent += static_cast<std::size_t>(n);
  }
}

RawReply RawConnection::read_reply(std::chrono::milliseconds timeout) {
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool closed = false;
  char buffer[65536];
  while (true) {
    // Recomputed on each pass against a fixed deadline, so a server that trickles bytes cannot
    // stretch the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  RawReply reply = parse_reply(std::move(raw));
  reply.closed = closed;
  return reply;
}

RawReply raw_request(int port, const std::string& request, std::chrono::milliseconds timeout) {
  RawConnection connection(port);
  connection.send(request);
  return connection.read_reply(timeout);
}

RawReply http_get(int port, const std::string& target, const std::string& extra_headers) {
  return raw_request(port, "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" +
                               extra_headers + "\r\n");
}

RawReply http_post(int port, const std::string& target, const std::string& body, const std::string& csrf_cookie) {
  return raw_request(port, "POST " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                               "\r\nCookie: _csrf=" + csrf_cookie +
                               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace murelin::testing
