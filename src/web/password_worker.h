// The one thread on which sign-in passwords are checked: an argon2id verification takes a core
// for a large fraction of a second, so it never runs on the HTTP server thread (which would hold
// every other request, loopback ones included), and never more than one at a time. At most
// max_waiting checks wait their turn; more are refused at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"

namespace murelin::gateway {

class PasswordWorker {
 public:
  using Check = std::function<bool(std::string_view password)>;
  explicit PasswordWorker(Check check, std::size_t max_waiting = 4);
  // Waits for the check under way; queued ones are dropped unanswered.
  ~PasswordWorker();
  PasswordWorker(const PasswordWorker&) = delete;
  PasswordWorker& operator=(const PasswordWorker&) = delete;

  // Queues a check; done(verdict) runs on the worker thread when it is made. False (and done
  // never called) when max_waiting checks are already waiting. The password is wiped from
  // memory once checked.
  bool submit(std::string password, std::function<void(bool)> done);

 private:
  struct Job {
    std::string password;
    std::function<void(bool)> done;
  };
  void run();

  Check check_;
  std::size_t max_waiting_;
  Mutex mutex_;
  CondVar wake_;
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace murelin::gateway
