/*
 * Runs the built program as a child process with a home directory of its own and collects what it
 * prints. The constructor prepares the home, forks, and starts a thread that turns the child's
 * output into lines_, which the waiting methods search under lines_lock_. Stopping follows a
 * strict order, in release(): end the child, join the reader, close the pipe, remove the home.
 */
#include "support/murelin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::testing {

namespace {
std::condition_variable& line_signal() {
  static std::condition_variable signal;
  return signal;
}
}  // namespace

std::string murelin_executable() { return std::string(MURELIN_BINARY_DIR) + "/murelin"; }

void MurelinProcess::prepare_home(const std::string& home) { prepare_home(home, 1, ""); }

void MurelinProcess::prepare_home(const std::string& home, int transport_port, const std::string& extra_interfaces) {
  const char* old = std::getenv("HOME");
  // Copied at once, because the setenv below may invalidate the pointer from getenv. The pointer
  // itself is used later only to tell an unset HOME from an empty one.
  std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  // Pooled connections may belong to the former home, so they are dropped before HOME's new
  // database is set up, and again before HOME is put back.
  db::clear_pool();
  db::init_db();
  db::set_setting("transport_host", "127.0.0.1");
  // Port 1 by default: nothing listens there, so the node stays on this machine.
  db::set_setting("transport_port", std::to_string(transport_port));
  db::clear_pool();
  if (old) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::filesystem::create_directories(home + "/.reticulum");
  std::ofstream config(home + "/.reticulum/config");
  config << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n"
            "[logging]\n  loglevel = 2\n\n"
            "[interfaces]\n  [[Default Interface]]\n    type = AutoInterface\n    enabled = No\n\n"
            "  [[TCP Transport]]\n    type = TCPClientInterface\n    enabled = yes\n"
            "    target_host = 127.0.0.1\n    target_port = "
         << transport_port << "\n"
         << extra_interfaces;
}

MurelinProcess::MurelinProcess() : MurelinProcess(Options{}) {}

MurelinProcess::MurelinProcess(Options options) {
  // A home given by the caller is used as it is and kept afterwards; only one made here is
  // prepared and later removed.
  home_ = options.home;
  if (home_.empty()) {
    home_ = make_temp_dir();
    owns_home_ = true;
    prepare_home(home_, options.transport_port, options.extra_interfaces);
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args{murelin_executable()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // Test programs run side by side: were each to search from 8080, two could choose the same
  // free port and one lose the bind. Each start searches from a place of its own.
  const bool names_port = std::find_if(options.args.begin(), options.args.end(), [](const std::string& arg) {
                            return arg == "--port" || arg == "-p" || arg.rfind("--port=", 0) == 0;
                          }) != options.args.end();
  // A start that is not awaited, or that names its port, gets its arguments unchanged.
  if (options.wait_until_running && !names_port) {
    static std::atomic<int> starts{0};
    // Gives 20000 to 49999, differing by process and by start: process 1000 begins at 21000 and
    // its second start at 21037.
    const int start = 20000 + static_cast<int>((getpid() * 211 + starts.fetch_add(1) * 37) % 30000);
    args.push_back("--port");
    args.push_back(std::to_string(start));
  }
  std::string reticulum_dir = home_ + "/.reticulum";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The pipe becomes the child's standard output. Both original descriptors are then closed,
    // since the copy is enough.
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    setenv("HOME", home_.c_str(), 1);
    setenv("RNS_CONFIG_DIR", reticulum_dir.c_str(), 1);
    // A program without its model downloads it at start: from a closed loopback port, never
    // from the internet, unless the test names a model host of its own.
    setenv("HF_ENDPOINT", "http://127.0.0.1:9", 0);
    // The pointers lead into args, which stays unchanged until execv; the array must end with a
    // null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output copied from
    // the test program, and wait_exit then reports 127.
    _exit(127);
  }
  // The parent must close its copy of the write end, or the reader would never see the end of the
  // output after the child is gone.
  close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];
  reader_thread_ = std::thread([this] { reader(); });
  if (options.wait_until_running) {
    if (!wait_for_line("Murelin running!", options.timeout) ||
        !wait_for_line(" in your browser", std::chrono::seconds(2))) {
      // Collected before release(), so that the error can show what the program printed.
      std::string output;
      for (const auto& line : lines()) output += "\n" + line;
      // No destructor runs for a half-made object: stop the process and its reader here.
      release();
      throw std::runtime_error("murelin did not start; it printed:" + output);
    }
    for (const auto& line : lines()) {
      const std::string prefix = "Open http://localhost:";
      // stoi stops at the first character that is not a digit, so anything after the port in the
      // line does no harm.
      if (line.rfind(prefix, 0) == 0) port_ = std::stoi(line.substr(prefix.size()));
    }
  }
}

MurelinProcess::~MurelinProcess() { release(); }

void MurelinProcess::release() {
  // A child already reaped by wait_exit is skipped, as its process id may by now belong to another
  // process. The waitpid after the kill leaves no zombie.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The join comes after the kill, which closes the child's end of the pipe and so ends the read
  // loop. The descriptor is closed only after that, so the reader never uses a closed one.
  if (reader_thread_.joinable()) reader_thread_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  if (owns_home_) {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
}

// A read may end in mid-line, so the rest is kept for the next one: "ab\ncd" and then "ef\n" give
// "ab" and "cdef". Text without a final newline is never added to lines_.
void MurelinProcess::reader() {
  std::string partial;
  char buffer[4096];
  while (true) {
    ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = partial.find('\n')) != std::string::npos) {
      {
        std::lock_guard<std::mutex> lock(lines_lock_);
        lines_.push_back(partial.substr(0, newline));
      }
      line_signal().notify_all();
      partial.erase(0, newline + 1);
    }
  }
  line_signal().notify_all();
}

std::vector<std::string> MurelinProcess::lines() const {
  std::lock_guard<std::mutex> lock(lines_lock_);
  return lines_;
}

// Searches from the first line on each wake-up, so a line printed before the call counts too.
bool MurelinProcess::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(lines_lock_);
  return line_signal().wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

// Polls every 20 ms and gives the exit code, or -1 both for a death by signal and for a timeout.
// After a successful call the child is reaped, so calling again waits out the timeout and gives
// -1.
int MurelinProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace murelin::testing
