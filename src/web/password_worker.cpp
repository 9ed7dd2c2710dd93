/*
 * Runs password checks one after another on a thread of its own: submit queues a job under the
 * lock and wakes run, which takes jobs in order and reports through done.
 */
#include "web/password_worker.h"

#include <openssl/crypto.h>


namespace murelin::gateway {

PasswordWorker::PasswordWorker(Check check, std::size_t max_waiting)
    : check_(std::move(check)), max_waiting_(max_waiting), thread_([this] { run(); }) {}

PasswordWorker::~PasswordWorker() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool PasswordWorker::submit(std::string password, std::function<void(bool)> done) {
  {
    MutexLock lock(mutex_);
    // The check under way does not count, since run has already taken it off the queue.
    if (jobs_.size() >= max_waiting_) {
      OPENSSL_cleanse(password.data(), password.size());
      return false;
    }
    jobs_.push_back({std::move(password), std::move(done)});
  }
  wake_.notify_all();
  return true;
}

void PasswordWorker::run() {
  while (true) {
    Job job;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && jobs_.empty()) wake_.wait(mutex_);
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    bool verdict = false;
    try {
      // A check that throws counts as a wrong password.
      verdict = check_(job.password);
    } catch (...) {
      verdict = false;
    }
    OPENSSL_cleanse(job.password.data(), job.password.size());
    // Called without the lock, so done may itself call submit.
    job.done(verdict);
  }
}

}  // namespace murelin::gateway
