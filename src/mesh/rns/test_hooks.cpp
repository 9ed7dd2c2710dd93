#include "mesh/rns/test_hooks.h"

#include "mesh/rns/reticulum.h"
#include "mesh/rns/transport.h"

namespace murelin::rns {

TransportFaults& StackTestAccess::faults(Reticulum& stack) { return stack.transport_->faults_; }

void StackTestAccess::post_work(Reticulum& stack, std::function<void()> job) {
  stack.transport_->post_work(std::move(job));
}

}  // namespace murelin::rns
