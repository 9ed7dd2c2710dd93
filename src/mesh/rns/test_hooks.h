// Hooks for the stack's own tests: faults to inject into a running transport, a way to hand its
// worker thread a job and to look into its tables. Internal to the stack, its tests and its
// benchmarks; nothing else includes this file, and with no fault set the transport behaves
// exactly as without the hooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "mesh/rns/bytes.h"

namespace murelin::rns {

class Reticulum;

// Faults a transport injects while they are set. Read and written without the transport's lock.
struct TransportFaults {
  // When not 0: the first part request of each outgoing segment numbered at least this is
  // dropped unanswered, as a busy reference sender drops a request that arrives before it has
  // registered the segment. The sender then advertises the segment again on its usual timer.
  std::atomic<std::uint64_t> drop_first_part_request_from_segment{0};
  // While drop_link_packets is above 0: each link DATA packet this transport sends for the first
  // time with the context drop_link_context (a request, a response, a resource part, ...) is
  // lost before it reaches an interface, and the count goes down by one. Repeats of a request
  // and of a response (Link::repeat_request) are never dropped.
  std::atomic<std::uint8_t> drop_link_context{0};
  std::atomic<int> drop_link_packets{0};
  // While above 0: each link request, link proof or path request this transport sends is lost
  // before it reaches an interface, and its count goes down by one.
  std::atomic<int> drop_link_requests{0};
  std::atomic<int> drop_link_proofs{0};
  std::atomic<int> drop_path_requests{0};
  // While above 0: each link proof that arrives for this transport is lost before it is read.
  std::atomic<int> drop_incoming_link_proofs{0};
};

class StackTestAccess {
 public:
  // The faults of the stack's transport; they live as long as the stack.
  static TransportFaults& faults(Reticulum& stack);
  // Queues a job on the stack's worker thread, as the stack queues request handlers.
  static void post_work(Reticulum& stack, std::function<void()> job);
  // Links the stack holds (pending, in handshake, active or stale).
  static std::size_t links(Reticulum& stack);
  // Forgets the path to a destination, as if it had never been heard.
  static void forget_path(Reticulum& stack, const Bytes& destination_hash);
};

}  // namespace murelin::rns
