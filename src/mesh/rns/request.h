// Requests on a link and their receipts.
//   request plaintext  = msgpack [timestamp (float64 unix seconds), TH(path) (bin 16), payload]
//   response plaintext = msgpack [request_id (bin 16), payload]
// A request that fits one packet has request_id = TH(hashable part of the encrypted packet).
#pragma once

#include <atomic>
#include <optional>

#include "base/mutex.h"
#include "base/value.h"
#include "mesh/rns/bytes.h"

namespace murelin::rns {

enum class RequestStatus { FAILED = 0, SENT = 1, DELIVERED = 2, RECEIVING = 3, READY = 4 };

// What the requester holds while a request is under way. The stack's threads move it from SENT to
// RECEIVING (a response too large for one packet is arriving as a resource), then to READY
// (response arrived) or FAILED (time-out, link closed, or a response refused or lost); once READY
// or FAILED it never changes again. Safe to read from any thread.
class RequestReceipt {
 public:
  // deadline: steady seconds. timeout: when above 0, each sign of progress of a response
  // resource moves the deadline to that many seconds from then.
  RequestReceipt(Bytes request_id, double deadline, double timeout = 0)
      : request_id_(std::move(request_id)), deadline_(deadline), timeout_(timeout) {}

  RequestStatus status() const { return status_.load(); }
  const Bytes& request_id() const { return request_id_; }
  // The response payload once the status is READY; nullopt before (and on failure).
  std::optional<Value> response() const;
  // Why the request failed, in a few words ("no response within the time-out", "the response
  // transfer was cancelled: the sender cancelled it", ...); empty unless the status is FAILED.
  std::string failure() const;

  // Used by the stack. Each returns false when the receipt was already concluded.
  bool conclude_ready(Value response);
  bool conclude_failed(std::string why);
  // SENT or DELIVERED -> RECEIVING; false otherwise.
  bool mark_receiving();
  // Moves the deadline to now + timeout (when the receipt has a timeout).
  void progress(double now);
  double deadline() const { return deadline_.load(); }

 private:
  Bytes request_id_;
  std::atomic<double> deadline_;  // steady seconds
  double timeout_;
  std::atomic<RequestStatus> status_{RequestStatus::SENT};
  mutable Mutex mutex_;
  std::optional<Value> response_ GUARDED_BY(mutex_);
  std::string failure_ GUARDED_BY(mutex_);
};

enum class ResourceStatus { FAILED = 0, SENDING = 1, COMPLETE = 2 };

// What the sender of a resource that answers no request holds: SENDING until the peer proved the
// whole data (COMPLETE) or the transfer failed (refused, cancelled, timed out, link closed).
// Once concluded it never changes again. Safe from any thread.
class ResourceReceipt {
 public:
  ResourceStatus status() const { return status_.load(); }
  // Why the transfer failed; empty unless the status is FAILED.
  std::string failure() const;

  // Used by the stack. Each returns false when the receipt was already concluded.
  bool conclude_complete();
  bool conclude_failed(std::string why);

 private:
  std::atomic<ResourceStatus> status_{ResourceStatus::SENDING};
  mutable Mutex mutex_;
  std::string failure_ GUARDED_BY(mutex_);
};

Bytes pack_request(double timestamp, const std::string& path, const Value& data);
Bytes pack_response(const Bytes& request_id, const Value& data);

struct UnpackedRequest {
  double timestamp = 0;
  Bytes path_hash;
  Value data;
};
struct UnpackedResponse {
  Bytes request_id;
  Value data;
};
// nullopt when the plaintext is not of the expected shape.
std::optional<UnpackedRequest> unpack_request(ByteView plaintext);
std::optional<UnpackedResponse> unpack_response(ByteView plaintext);

}  // namespace murelin::rns
