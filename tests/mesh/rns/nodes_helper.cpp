/*
 * Gives tests what a node on loopback needs: a port number, a directory with its configuration,
 * and a way to wait for what its threads do. The server and client variants supply just their
 * interface entries; the common function writes the file and notes the directory in a list shared
 * under a mutex. That list is a static whose destructor removes the directories at normal program
 * exit, so they outlast the test that made them. To join two nodes, pick a port once and pass it
 * to both variants.
 */
#include "mesh/rns/nodes.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>
#include <stdexcept>
#include <thread>

namespace murelin::rns::testing {

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one; getsockname then reads back which it was.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

namespace {
// Removes the directories the tests made when the test program ends.
struct MadeDirectories {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
  ~MadeDirectories() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, as an exception leaving
    // a destructor would end the program.
    for (const auto& path : paths) std::filesystem::remove_all(path, ec);
  }
};
MadeDirectories& made_directories() {
  static MadeDirectories made;
  return made;
}
}  // namespace

std::filesystem::path make_config_dir(const std::string& interfaces_section, int loglevel) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("murelin-rns-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // An earlier run may have had the same process id and left its directory behind.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::lock_guard lock(made_directories().mutex);
    made_directories().paths.push_back(dir);
  }
  std::ofstream(dir / "config") << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n"
                                << "[logging]\n  loglevel = " << loglevel << "\n\n[interfaces]\n"
                                << interfaces_section;
  return dir;
}

std::filesystem::path server_config_dir(int port) {
  return make_config_dir("  [[Loopback Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                         "    listen_ip = 127.0.0.1\n    listen_port = " +
                         std::to_string(port) + "\n");
}

std::filesystem::path client_config_dir(int port) {
  // The serial entry is there to check that unsupported types are skipped. (No AutoInterface:
  // it would look for peers on the machine's real network devices.)
  return make_config_dir("  [[Serial Port]]\n    type = SerialInterface\n    enabled = Yes\n    port = /dev/null\n\n"
                         "  [[Loopback Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                         "    target_host = 127.0.0.1\n    target_port = " +
                         std::to_string(port) + "\n");
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // One last look, so a condition that came true during the final sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace murelin::rns::testing
