/*
 * Concludes the receipts for requests and resources, and converts request and response plaintexts
 * to and from msgpack lists. Each status change tests the current status and writes the outcome
 * under the receipt's mutex, so when two threads race to conclude one receipt, the first wins and
 * the other gets false. Unpacking turns both codec exceptions and unexpected shapes into nullopt.
 */
#include "mesh/rns/request.h"

#include <algorithm>

#include "mesh/rns/crypto.h"
#include "mesh/rns/msgpack_codec.h"

namespace murelin::rns {

std::optional<Value> RequestReceipt::response() const {
  MutexLock lock(mutex_);
  return response_;
}

bool RequestReceipt::conclude_ready(Value response) {
  MutexLock lock(mutex_);
  RequestStatus s = status_.load();
  if (s == RequestStatus::READY || s == RequestStatus::FAILED) return false;
  response_ = std::move(response);
  // Set after the response: status() reads without the mutex, so a thread that sees READY must
  // already find the response in place.
  status_ = RequestStatus::READY;
  return true;
}

std::string RequestReceipt::failure() const {
  MutexLock lock(mutex_);
  return failure_;
}

bool RequestReceipt::conclude_failed(std::string why) {
  MutexLock lock(mutex_);
  RequestStatus s = status_.load();
  if (s == RequestStatus::READY || s == RequestStatus::FAILED) return false;
  failure_ = std::move(why);
  status_ = RequestStatus::FAILED;
  return true;
}

std::string ResourceReceipt::failure() const {
  MutexLock lock(mutex_);
  return failure_;
}

bool ResourceReceipt::conclude_complete() {
  MutexLock lock(mutex_);
  if (status_.load() != ResourceStatus::SENDING) return false;
  status_ = ResourceStatus::COMPLETE;
  return true;
}

bool ResourceReceipt::conclude_failed(std::string why) {
  MutexLock lock(mutex_);
  if (status_.load() != ResourceStatus::SENDING) return false;
  failure_ = std::move(why);
  status_ = ResourceStatus::FAILED;
  return true;
}

bool RequestReceipt::mark_receiving() {
  MutexLock lock(mutex_);
  RequestStatus s = status_.load();
  // A second call finds RECEIVING and returns false, so only one caller sees the transition.
  if (s != RequestStatus::SENT && s != RequestStatus::DELIVERED) return false;
  status_ = RequestStatus::RECEIVING;
  return true;
}

void RequestReceipt::progress(double now) {
  // The deadline is never brought forward: with deadline 100, now 80 and timeout 15, 95 loses to
  // 100 and nothing changes.
  if (timeout_ > 0) deadline_ = std::max(deadline_.load(), now + timeout_);
}

Bytes pack_request(double timestamp, const std::string& path, const Value& data) {
  // Only the hash of the path is sent, so it takes the same space whatever the path's length.
  return pack_value(Value(List{Value(timestamp), Value(truncated_hash(to_bytes(path))), data}));
}

Bytes pack_response(const Bytes& request_id, const Value& data) {
  return pack_value(Value(List{Value(request_id), data}));
}

std::optional<UnpackedRequest> unpack_request(ByteView plaintext) {
  try {
    Value v = unpack_value(plaintext);
    if (!v.is_list() || v.as_list().size() != 3) return std::nullopt;
    const List& l = v.as_list();
    UnpackedRequest out;
    // Whole-number timestamps are accepted too and widened to double; other types reject the
    // request.
    if (l[0].is_float()) out.timestamp = l[0].as_float();
    else if (l[0].is_int()) out.timestamp = static_cast<double>(l[0].as_int());
    else return std::nullopt;
    if (!l[1].is_bytes() || l[1].as_bytes().size() != TRUNCATED_HASH_LENGTH) return std::nullopt;
    out.path_hash = l[1].as_bytes();
    out.data = l[2];
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<UnpackedResponse> unpack_response(ByteView plaintext) {
  try {
    Value v = unpack_value(plaintext);
    if (!v.is_list() || v.as_list().size() != 2) return std::nullopt;
    const List& l = v.as_list();
    if (!l[0].is_bytes() || l[0].as_bytes().size() != TRUNCATED_HASH_LENGTH) return std::nullopt;
    return UnpackedResponse{l[0].as_bytes(), l[1]};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace murelin::rns
