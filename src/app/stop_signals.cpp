#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "semantic/index_saver.h"

namespace murelin::app {

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

[[noreturn]] void wait_and_stop(sigset_t set) {
  int signal_number = SIGTERM;
  while (sigwait(&set, &signal_number) != 0) {
  }
  try {
    // The database id is read only now: the index file is written for the database as it is.
    embeddings::save_index_before_stop(embeddings::index_file_path(), embeddings::database_id());
  } catch (...) {
    // No database to name the file by: nothing can be saved, and the stop goes on.
  }
  // End by the signal itself, as without this handler.
  ::signal(signal_number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal_number);
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

void handle_stop_signals() {
  const sigset_t set = stop_signal_set();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) throw std::runtime_error("cannot block the stop signals");
  std::thread(wait_and_stop, set).detach();
}

}  // namespace murelin::app
