/*
 * Builds the private network step by step and takes it down again. create() makes the namespace,
 * its addresses and hosts file, starts the web server and waits for its "ready" line, and last
 * starts the worker thread that enters the namespace. run() hands a task to that thread and blocks
 * until it is done. The server and the test share the log file in the temporary directory, through
 * which requests() sees what arrived.
 */
#include "test_network.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_home.h"

extern char** environ;

namespace murelin::testing {
namespace {

// Runs a command with its output discarded; returns its exit status.
int run_command(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers lead into the strings of arguments, which must stay unchanged until the command
  // has been started.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A command that could not be started or was ended by a signal gives -1, so callers need only
  // compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// For steps that must work once the namespace exists: a failure here is an error of the test, not
// a reason to skip it.
void check(const std::vector<std::string>& arguments) {
  if (run_command(arguments) != 0) {
    std::string text;
    for (const std::string& argument : arguments) text += argument + " ";
    throw std::runtime_error("command failed: " + text);
  }
}

std::string netns_dir(const std::string& name) { return "/etc/netns/" + name; }

}  // namespace

// A thread that entered the namespace (network, plus a mount namespace of its own in which the
// namespace's hosts file lies over /etc/hosts) and runs tasks handed to it.
class TestNetwork::Worker {
 public:
  // Returns only after the thread has entered the namespace, or throws what went wrong there. That
  // wait also keeps started alive while the thread refers to it.
  explicit Worker(const std::string& name) {
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, name, &started] {
      try {
        enter(name);
        started.set_value();
      } catch (...) {
        started.set_exception(std::current_exception());
        return;
      }
      loop();
    });
    try {
      ready.get();
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, and destroying a
      // thread that was not joined would end the process.
      thread_.join();
      throw;
    }
  }

  ~Worker() {
    {
      // The flag changes under the lock, so the thread cannot check it, miss the wake-up and then
      // sleep for good.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Lends the task to the thread and waits. There is a single slot, so only one caller may be here
  // at a time, and a task must not call run() itself: the thread would wait for its own end.
  void run(const std::function<void()>& task) {
    std::unique_lock lock(mutex_);
    task_ = &task;
    failure_ = nullptr;
    done_ = false;
    wake_.notify_all();
    // Both directions share one condition variable, so each side waits for its own condition and
    // ignores wake-ups meant for the other.
    wake_.wait(lock, [this] { return done_; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static void enter(const std::string& name) {
    // Applies to the calling thread alone; the rest of the process keeps the normal file system
    // view.
    if (unshare(CLONE_FS | CLONE_NEWNS) != 0) throw std::runtime_error("unshare of the mount namespace failed");
    // Must come before the bind mounts: on a shared mount tree they would spread to the host and
    // replace its /etc/hosts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) throw std::runtime_error("mount --make-rslave failed");
    std::string hosts = netns_dir(name) + "/hosts";
    if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) throw std::runtime_error("bind mount of hosts failed");
    std::string resolv = netns_dir(name) + "/resolv.conf";
    mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);  // best effort
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the network namespace");
    // Moves only this thread, which is why code under test has to go through run() to use the
    // private network.
    int rc = setns(fd, CLONE_NEWNET);
    close(fd);
    if (rc != 0) throw std::runtime_error("setns failed");
  }

  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || (task_ && !done_); });
      // Stopping goes before a waiting task.
      if (stopping_) return;
      const std::function<void()>* task = task_;
      // The task runs without the lock, which is needed only for the shared fields.
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*task)();
      } catch (...) {
        // An exception leaving the thread would end the process, so it is kept for run() to
        // rethrow.
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      // The function belongs to the caller of run() and may be gone as soon as that returns.
      task_ = nullptr;
      done_ = true;
      wake_.notify_all();
    }
  }

  // Started in the constructor body, when the fields below already exist.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void()>* task_ = nullptr;
  std::exception_ptr failure_;
  bool done_ = false;
  bool stopping_ = false;
};

std::unique_ptr<TestNetwork> TestNetwork::create(std::string* skip_reason) {
  // Missing root or namespace support gives nullptr and a reason; later failures throw, and the
  // destructor of the half-built network then removes what was made so far.
  if (geteuid() != 0) {
    *skip_reason = "end-to-end fetch tests need root (network namespaces)";
    return nullptr;
  }
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<TestNetwork> network(new TestNetwork());
  // The process id keeps test processes running side by side from using the same name.
  network->name_ = "murelin-store-" + std::to_string(getpid());
  if (run_command({"ip", "netns", "add", network->name_}) != 0) {
    *skip_reason = "`ip netns add` failed: network namespaces are not available here";
    return nullptr;
  }
  // Set at once, so that an exception in any later step still deletes the namespace.
  network->namespace_made_ = true;
  const std::string& name = network->name_;
  // The loopback device of a new namespace starts out down.
  check({"ip", "-n", name, "link", "set", "lo", "up"});
  // The loopback device of the namespace carries the server's addresses too; nothing in the
  // namespace reaches any other network.
  check({"ip", "-n", name, "addr", "add", std::string(PUBLIC_ADDRESS) + "/32", "dev", "lo"});
  check({"ip", "-n", name, "addr", "add", std::string(PRIVATE_ADDRESS) + "/32", "dev", "lo"});

  std::filesystem::create_directories(netns_dir(name));
  {
    // The block closes the file, so its content is on disk before the server or the worker needs
    // it.
    std::ofstream hosts(netns_dir(name) + "/hosts");
    hosts << "127.0.0.1 localhost\n::1 localhost\n"
          << PUBLIC_ADDRESS << " shop.test other.test\n"
          << PRIVATE_ADDRESS << " private.test\n"
          << "::ffff:127.0.0.1 mapped.test\n";
    // A name server that cannot be reached, so unknown names fail at once.
    std::ofstream(netns_dir(name) + "/resolv.conf") << "nameserver 198.18.0.53\noptions timeout:1 attempts:1\n";
  }

  network->directory_ = make_temp_dir();
  std::ofstream(network->directory_ + "/requests.log").close();
  std::string script = std::string(MURELIN_SOURCE_DIR) + "/tests/store/fetch_server.py";
  std::string addresses = std::string(PUBLIC_ADDRESS) + "," + PRIVATE_ADDRESS + ",127.0.0.1";
  std::vector<std::string> arguments = {"ip", "netns", "exec", name, "/usr/bin/python3", script,
                                        "--dir", network->directory_, "--addresses", addresses};
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server's standard output goes into the pipe, where the loop below looks for its "ready"
  // line.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this end still open here, the loop below would never see the end of the output if the
  // server died early.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("cannot start the test web server");
  }
  network->server_pid_ = pid;
  std::string output;
  char buffer[256];
  ssize_t n;
  // A read may return only part of the line, so the search covers everything received so far. The
  // loop also ends when the output ends or a read fails.
  while (output.find("ready\n") == std::string::npos && (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    output.append(buffer, n);
  }
  close(pipe_fds[0]);
  if (output.find("ready\n") == std::string::npos) throw std::runtime_error("the test web server did not start");

  // Comes last because the thread needs the namespace and the hosts file to be in place.
  network->worker_ = std::make_unique<Worker>(name);
  return network;
}

// Also runs on a network that create() left unfinished, so each step first checks that its part
// was made. The worker goes first, while the namespace and files it uses still exist.
TestNetwork::~TestNetwork() {
  worker_.reset();
  // The initial -1 must not reach kill(), where it stands for every process that may be signalled.
  if (server_pid_ > 0) {
    kill(server_pid_, SIGTERM);
    // Collects the ended server, so no zombie stays behind and nothing uses the directory when it
    // is removed.
    waitpid(server_pid_, nullptr, 0);
  }
  if (namespace_made_) run_command({"ip", "netns", "del", name_});
  std::error_code ignored;
  // With an empty name the path would be /etc/netns/ itself, and the directories of all other
  // namespaces would go too. The error code form does not throw, as a destructor must not.
  if (!name_.empty()) std::filesystem::remove_all(netns_dir(name_), ignored);
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

void TestNetwork::run(const std::function<void()>& task) { worker_->run(task); }

std::vector<std::string> TestNetwork::requests() const {
  std::ifstream log(directory_ + "/requests.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

std::string TestNetwork::serve(const std::string& name, int status, const std::string& content_type,
                               std::string_view body) const {
  std::filesystem::create_directories(directory_ + "/served");
  std::ofstream file(directory_ + "/served/" + name, std::ios::binary | std::ios::trunc);
  file << status << ' ' << (content_type.empty() ? "-" : content_type) << '\n';
  file.write(body.data(), static_cast<std::streamsize>(body.size()));
  return "/served/" + name;
}

void TestNetwork::clear_requests() const { std::ofstream(directory_ + "/requests.log", std::ios::trunc).close(); }

}  // namespace murelin::testing
