// The port search for the HTTP gateway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app.h"

namespace murelin::app {

namespace {
// Binds and listens on a throw-away socket, as a probe, and closes it at once. The probe sets
// address reuse exactly as the gateway's acceptor does, so it judges a port the way the real
// listener will: connections of an earlier run still in TIME_WAIT leave the port free (a restart
// keeps its port), while a live listener on it still makes it taken.
bool can_bind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

int find_available_port(int start, int max_attempts) {
  for (int port = start; port < start + max_attempts; ++port) {
    if (port > 65535) break;
    if (can_bind(port)) return port;
  }
  return start;
}

}  // namespace murelin::app
