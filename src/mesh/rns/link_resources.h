// The resources under way on one link, kept by the transport and guarded by its lock.
// Internal to the stack: only link.cpp, link_requests.cpp and link_resources.cpp use it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "mesh/rns/bytes.h"
#include "mesh/rns/request.h"
#include "mesh/rns/resource.h"

namespace murelin::rns {

// A resource this end sends: the whole data, sent one segment at a time.
struct OutgoingResource {
  enum class State { PREPARING, ADVERTISED, TRANSFERRING, AWAITING_PROOF };
  std::shared_ptr<const Bytes> data;
  std::optional<Bytes> request_id;
  int role_flag = 0;                     // IS_REQUEST or IS_RESPONSE
  std::shared_ptr<RequestReceipt> receipt;  // for a request sent as a resource
  std::shared_ptr<ResourceReceipt> transfer;  // for a resource that answers no request
  std::size_t segments = 1;
  std::size_t segment = 1;               // the one being sent, 1-based
  Bytes original_hash;
  std::unique_ptr<OutgoingSegment> current;  // null while the segment is being prepared
  State state = State::PREPARING;
  double last_activity = 0;
  int retries = 0;
  bool fault_dropped_request = false;  // TransportFaults: this segment's first request was dropped
};

// A resource this end receives; one entry per segment under way.
struct IncomingResource {
  std::unique_ptr<IncomingSegment> segment;
  double last_part = 0;
  int retries = 0;
};

// The data of the segments of a resource received so far, while its next segment is awaited.
struct AssembledSegments {
  Bytes data;
  std::optional<Bytes> request_id;  // set for a response
  double since = 0;                 // when the last segment arrived, steady seconds
};

struct LinkResources {
  std::deque<std::shared_ptr<OutgoingResource>> outgoing;  // the front one is being sent
  std::map<Bytes, IncomingResource> incoming;               // by segment hash
  std::map<Bytes, AssembledSegments> assembled;  // by original hash
  std::deque<std::pair<Bytes, Bytes>> proofs;  // (proof packet hash, proof data), newest last
  std::deque<Bytes> completed;       // hashes of the segments received lately, newest last
  std::size_t last_window = 0;       // the final window of the last incoming resource
  double measured_rate = 0;          // bytes per second of the latest complete round of parts, 0 before one

  // Bytes held by every transfer of the link.
  std::size_t bytes_held() const;
};

}  // namespace murelin::rns
