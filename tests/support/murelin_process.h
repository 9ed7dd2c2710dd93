// Runs build/murelin as a child process for end-to-end tests: a fresh HOME, a Reticulum
// configuration whose automatic interface is off and whose transport node is a closed port on
// loopback and whose model host is a closed loopback port (so nothing leaves the machine), and
// its standard output collected line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace murelin::testing {

class MurelinProcess {
 public:
  struct Options {
    std::vector<std::string> args;     // extra command-line arguments
    std::string home;                  // empty: a new temporary directory
    bool wait_until_running = true;    // wait for "Murelin running!"
    std::chrono::seconds timeout{30};
    // For a new HOME: the transport port written to the settings and the configuration (on
    // 127.0.0.1), and text appended to the configuration's [interfaces] section (for example a
    // TCPServerInterface subsection that other nodes connect to).
    int transport_port = 1;
    std::string extra_interfaces;
  };
  MurelinProcess();
  explicit MurelinProcess(Options options);
  ~MurelinProcess();  // kills the process (SIGKILL) and removes a temporary HOME it made
  MurelinProcess(const MurelinProcess&) = delete;
  MurelinProcess& operator=(const MurelinProcess&) = delete;

  // The port from the line "Open http://localhost:<port> in your browser".
  int port() const { return port_; }
  const std::string& home() const { return home_; }
  pid_t pid() const { return pid_; }
  // Every line printed so far.
  std::vector<std::string> lines() const;
  // Waits until a line containing text has been printed; false after timeout.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout) const;
  // Waits for the process to end and returns its exit status (-1 on timeout or signal).
  int wait_exit(std::chrono::milliseconds timeout);

  // Prepares home as the process would find it: database with loopback transport settings and a
  // Reticulum configuration with the automatic interface disabled.
  static void prepare_home(const std::string& home);
  // The same with another loopback transport port and extra [interfaces] text.
  static void prepare_home(const std::string& home, int transport_port, const std::string& extra_interfaces);

 private:
  void reader();
  void release();  // what the destructor does; also run when the constructor fails

  std::string home_;
  bool owns_home_ = false;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  bool exited_ = false;
  std::thread reader_thread_;
  mutable std::mutex lines_lock_;
  std::vector<std::string> lines_;
};

// Path of the built executable.
std::string murelin_executable();

}  // namespace murelin::testing
