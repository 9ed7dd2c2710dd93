/*
 * Gives tests network namespaces whose loopback interface carries addresses of their choice, in
 * two ways. enter_private_network moves the calling thread itself and remembers in process-wide
 * state what has been set up. NetworkNamespace instead keeps a worker thread inside a new
 * namespace and hands it tasks one at a time, while the caller stays in its own network. Both need
 * root and the ip command, whose child processes inherit the namespace of the thread that starts
 * them.
 */
#include "support/private_network.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/temp_home.h"

namespace murelin::testing {
namespace {

std::mutex network_mutex;
bool entered = false;               // guarded by network_mutex
std::set<std::string> addresses;    // guarded by network_mutex: extra loopback addresses added

// Returns false so that a caller can report and leave in one statement; why may be null when no
// reason is wanted.
bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// The shell splits the command into words, and success means exit status 0.
bool quiet(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

// Joins the output piece by piece, so lines longer than the buffer stay whole. The result is empty
// when the pipe cannot be opened, and the exit status is not reported.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 512> buffer;
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe)) out += buffer.data();
    ::pclose(pipe);
  }
  return out;
}

}  // namespace

// unshare moves the calling thread; threads and children it starts later inherit the namespace, so
// call this before starting those that need it. Later calls skip the move and add just the
// addresses not yet present.
bool enter_private_network(std::initializer_list<const char*> extra_addresses, std::string* why) {
  std::lock_guard<std::mutex> lock(network_mutex);
  if (!entered) {
    if (geteuid() != 0) return fail(why, "needs root for a network namespace");
    if (unshare(CLONE_NEWNET) != 0) return fail(why, "unshare(CLONE_NEWNET) is not allowed here");
    if (!quiet("ip link set lo up")) return fail(why, "needs iproute2 (ip)");
    entered = true;
  }
  for (const char* address : extra_addresses) {
    // Adding an address twice makes ip fail, so those already added are skipped and repeated calls
    // succeed.
    if (addresses.count(address)) continue;
    if (!quiet(std::string("ip addr add ") + address + "/32 dev lo")) {
      return fail(why, std::string("cannot add ") + address + " to loopback");
    }
    addresses.insert(address);
  }
  return true;
}

bool running_under_ci() {
  const char* ci = std::getenv("CI");
  // An exact comparison: "1" or "TRUE" counts as not running under CI, like an unset variable.
  return ci != nullptr && std::string_view(ci) == "true";
}

// The thread inside the namespace: it unshares its mount namespace (when files are to lie over
// /etc) and then its network namespace, and runs the tasks handed to it until destroyed.
class NetworkNamespace::Worker {
 public:
  // The new thread reports through started, a local captured by reference, so the constructor
  // waits on the future before returning. An exception from enter() travels the same way and is
  // thrown again to the caller.
  Worker(const std::string& hosts_file, const std::string& resolv_file) {
    std::promise<pid_t> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, hosts_file, resolv_file, &started] {
      try {
        enter(hosts_file, resolv_file);
        // The kernel's thread id, which differs from std::thread::id.
        started.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
      } catch (...) {
        started.set_exception(std::current_exception());
        return;
      }
      loop();
    });
    try {
      thread_id_ = ready.get();
    } catch (...) {
      // The thread has left its function after the failure, but destroying it unjoined would
      // terminate the process, and ~Worker does not run for a failed constructor.
      thread_.join();
      throw;
    }
  }

  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that the worker cannot miss the wake-up between testing its
      // condition and going to sleep.
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  pid_t thread_id() const { return thread_id_; }

  // Blocks until the worker has finished the task, so a pointer to the caller's function is
  // enough. Concurrent callers take turns at the single slot task_. A task must not call run() or
  // ip() on the same namespace: it would wait for a slot that is freed after it returns.
  void run(const std::function<void()>& task) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return task_ == nullptr; });
    task_ = &task;
    failure_ = nullptr;
    done_ = false;
    wake_.notify_all();
    wake_.wait(lock, [this] { return done_; });
    task_ = nullptr;
    // Lets the next caller waiting for the slot go on. The lock is still held below, so that
    // caller cannot reset failure_ before it is read.
    wake_.notify_all();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static void enter(const std::string& hosts_file, const std::string& resolv_file) {
    if (!hosts_file.empty()) {
      // CLONE_FS: this thread stops sharing the root and working directory with the process, as
      // a mount namespace of its own requires.
      if (unshare(CLONE_FS | CLONE_NEWNS) != 0) throw std::runtime_error("unshare of the mount namespace is not allowed here");
      // Stops mounts made here from spreading back to the rest of the system, where a shared root
      // would otherwise show the bind mounts below to other processes.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) throw std::runtime_error("mount --make-rslave failed");
      if (mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("bind mount of the hosts file failed");
      }
      if (!resolv_file.empty()) mount(resolv_file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);  // best effort
    }
    if (unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) is not allowed here");
    // The loopback interface of a new network namespace starts down.
    if (!quiet("ip link set lo up")) throw std::runtime_error("needs iproute2 (ip)");
  }

  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      // done_ keeps the worker from running the same task again before run() has cleared task_.
      wake_.wait(lock, [this] { return stopping_ || (task_ && !done_); });
      if (stopping_) return;
      const std::function<void()>* task = task_;
      // The task runs unlocked, so other callers can reach their wait meanwhile. Its exception is
      // caught and passed to run(), as one leaving the thread would end the process.
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*task)();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      done_ = true;
      wake_.notify_all();
    }
  }

  std::thread thread_;
  pid_t thread_id_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void()>* task_ = nullptr;  // guarded by mutex_: the task being run, if any
  std::exception_ptr failure_;                   // guarded by mutex_
  bool done_ = false;                            // guarded by mutex_: task_ has finished
  bool stopping_ = false;                        // guarded by mutex_
};

// Returns null on failure, with the reason in why; the partly built object then cleans up through
// its destructor. The files are written before the worker starts, because it mounts them on its
// way in. resolv_conf takes effect just when hosts is given too.
std::unique_ptr<NetworkNamespace> NetworkNamespace::create(const Options& options, std::string* why) {
  if (geteuid() != 0) {
    fail(why, "needs root for a network namespace");
    return nullptr;
  }
  std::unique_ptr<NetworkNamespace> made(new NetworkNamespace());
  std::string hosts_file, resolv_file;
  if (!options.hosts.empty()) {
    made->directory_ = make_temp_dir();
    hosts_file = made->directory_ + "/hosts";
    std::ofstream(hosts_file) << options.hosts;
    if (!options.resolv_conf.empty()) {
      resolv_file = made->directory_ + "/resolv.conf";
      std::ofstream(resolv_file) << options.resolv_conf;
    }
  }
  try {
    made->worker_ = std::make_unique<Worker>(hosts_file, resolv_file);
  } catch (const std::exception& failure) {
    fail(why, failure.what());
    return nullptr;
  }
  made->thread_id_ = made->worker_->thread_id();
  for (const std::string& address : options.loopback_addresses) {
    // The address is passed on as written, so it may carry its own prefix length, unlike in
    // enter_private_network, which appends /32.
    if (!made->ip("addr add " + address + " dev lo")) {
      fail(why, "cannot add " + address + " to loopback");
      return nullptr;
    }
  }
  return made;
}

NetworkNamespace::~NetworkNamespace() {
  // Ends the worker thread before the files that it may have mounted over /etc are removed.
  worker_.reset();
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

void NetworkNamespace::run(const std::function<void()>& task) { worker_->run(task); }

bool NetworkNamespace::ip(const std::string& arguments) {
  bool ok = false;
  // Runs on the worker so that the ip process starts inside the namespace. Capturing by reference
  // works because run() returns after the task has ended.
  run([&] { ok = quiet("ip " + arguments); });
  return ok;
}

std::string NetworkNamespace::ip_output(const std::string& arguments) {
  std::string out;
  run([&] { out = output_of("ip " + arguments + " 2>/dev/null"); });
  return out;
}

}  // namespace murelin::testing
