/*
 * Reaches into a stack's Transport on behalf of tests: the table lookups and edits take the
 * transport's own mutex, while the faults are handed out without it because their fields are
 * atomic.
 */
#include "mesh/rns/test_hooks.h"

#include "mesh/rns/reticulum.h"
#include "mesh/rns/transport.h"

namespace murelin::rns {

TransportFaults& StackTestAccess::faults(Reticulum& stack) { return stack.transport_->faults_; }

void StackTestAccess::post_work(Reticulum& stack, std::function<void()> job) {
  stack.transport_->post_work(std::move(job));
}

std::size_t StackTestAccess::links(Reticulum& stack) {
  MutexLock lock(stack.transport_->mutex_);
  return stack.transport_->links_.size();
}

void StackTestAccess::forget_path(Reticulum& stack, const Bytes& destination_hash) {
  MutexLock lock(stack.transport_->mutex_);
  stack.transport_->paths_.erase(destination_hash);
}

}  // namespace murelin::rns
