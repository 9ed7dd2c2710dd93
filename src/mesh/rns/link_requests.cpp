// Requests and responses on links: sending requests with receipts, serving requests through the
// registered handlers on the worker thread, matching responses to receipts. Requests and responses
// too large for one packet are handed to the resource code (link_resources.cpp).
#include <algorithm>

#include "mesh/rns/crypto.h"
#include "mesh/rns/link_resources.h"
#include "mesh/rns/msgpack_codec.h"
#include "mesh/rns/transport.h"

namespace murelin::rns {

namespace {
constexpr std::size_t kMaxPendingRequests = 64;
constexpr std::size_t kMaxServedRequests = 64;

std::shared_ptr<RequestReceipt> failed_receipt(const char* why) {
  auto receipt = std::make_shared<RequestReceipt>(Bytes{}, 0);
  receipt->conclude_failed(why);
  return receipt;
}
}  // namespace

std::shared_ptr<RequestReceipt> Transport::link_request(const std::shared_ptr<Link>& link, const std::string& path,
                                                        const Value& data, double timeout_seconds) {
  MutexLock lock(mutex_);
  if (link->status_ != LinkStatus::ACTIVE && link->status_ != LinkStatus::STALE) return failed_receipt("the link is not active");
  if (link->pending_requests_.size() >= kMaxPendingRequests) return failed_receipt("too many requests pending on the link");
  Bytes plaintext = pack_request(unix_now(), path, data);
  double timeout = std::max(0.0, timeout_seconds);
  if (plaintext.size() > link_mdu(link->mtu_)) {
    // Too large for one packet: the request travels as a resource, named by the hash of its plaintext.
    if (plaintext.size() > max_resource_size_) return failed_receipt("the request is larger than the resource limit");
    Bytes request_id = truncated_hash(plaintext);
    auto receipt = std::make_shared<RequestReceipt>(request_id, steady_now() + timeout, timeout);
    link->pending_requests_[request_id] = receipt;
    start_resource_locked(link, std::move(plaintext), request_id, resource_flag::IS_REQUEST, receipt);
    return receipt;
  }
  Packet packet = link_data_packet_locked(*link, context::REQUEST, plaintext);
  // The request id is taken from the encrypted packet, so both ends compute the same one.
  Bytes request_id = packet.truncated_hash();
  auto receipt = std::make_shared<RequestReceipt>(request_id, steady_now() + timeout, timeout);
  link->pending_requests_[request_id] = receipt;
  for (auto kept = link->request_packets_.begin(); kept != link->request_packets_.end();) {
    kept = link->pending_requests_.count(kept->first) ? std::next(kept) : link->request_packets_.erase(kept);
  }
  link->request_packets_[request_id] = packet.pack();
  link->last_outbound_ = steady_now();
  transmit_locked(std::move(packet), link->interface_);
  return receipt;
}

bool Transport::link_repeat_request(const std::shared_ptr<Link>& link, const RequestReceipt& receipt) {
  MutexLock lock(mutex_);
  if (link->status_ != LinkStatus::ACTIVE && link->status_ != LinkStatus::STALE) return false;
  if (receipt.status() != RequestStatus::SENT || !link->pending_requests_.count(receipt.request_id())) return false;
  auto kept = link->request_packets_.find(receipt.request_id());
  if (kept == link->request_packets_.end() || !link->interface_) return false;
  link->last_outbound_ = steady_now();
  // An unanswered request may mean the responder lost our RTT packet and ignores the link's
  // requests until it comes: it goes again first.
  if (!link->rtt_packet_.empty()) send_raw_locked(link->rtt_packet_, link->interface_);
  send_raw_locked(kept->second, link->interface_);
  return true;
}

bool Transport::repeated_request_locked(Link& link, const Bytes& request_id) {
  auto served = link.served_requests_.find(request_id);
  if (served == link.served_requests_.end()) {
    while (link.served_requests_.size() >= kMaxServedRequests && !link.served_order_.empty()) {
      link.served_requests_.erase(link.served_order_.front());
      link.served_order_.pop_front();
    }
    link.served_requests_[request_id] = Link::ServedRequest{};
    link.served_order_.push_back(request_id);
    return false;
  }
  // The requester did not see the start of our answer. A response resource repeats its own
  // advertisement and a handler still running will answer; only a one-packet response is lost
  // for good, so that one is sent again as it was.
  if (served->second.state == Link::ServedRequest::State::PACKET && link.interface_) {
    log_->write(LOG_VERBOSE, "request " + prettyhexrep(request_id) + " repeated: response sent again");
    send_raw_locked(served->second.response_packet, link.interface_);
  } else if (served->second.state == Link::ServedRequest::State::NOTHING) {
    log_->write(LOG_VERBOSE, "request " + prettyhexrep(request_id) + " repeated: its handler answered nothing");
  } else {
    log_->write(LOG_VERBOSE, "request " + prettyhexrep(request_id) + " repeated: already being answered");
  }
  return true;
}

void Transport::handle_request_locked(const std::shared_ptr<Link>& link, const Bytes& request_id, ByteView plaintext) {
  // The reference ignores requests before the RTT packet made the link active; so do we.
  if (link->initiator_ || link->status_ != LinkStatus::ACTIVE || !link->destination_) return;
  auto request = unpack_request(plaintext);
  if (!request) return;
  auto entry = link->destination_->find_request_handler(request->path_hash);
  if (!entry || !entry->handler) return;
  std::optional<Identity> remote;
  {
    MutexLock identity_lock(link->identity_mutex_);
    remote = link->remote_identity_;
  }
  if (entry->policy == RequestPolicy::ALLOW_NONE) return;
  if (entry->policy == RequestPolicy::ALLOW_LIST) {
    const auto& allowed = entry->allowed_identity_hashes;
    if (!remote || std::find(allowed.begin(), allowed.end(), remote->hash()) == allowed.end()) return;
  }
  if (repeated_request_locked(*link, request_id)) return;
  std::weak_ptr<Transport> weak = weak_from_this();
  const bool queued = post_work([weak, link, entry = std::move(*entry), request = std::move(*request), request_id, remote] {
    auto self = weak.lock();
    if (!self) return;
    Value response;
    try {
      response = entry.handler(entry.path, request.data, request_id, link->link_id(), remote, request.timestamp);
    } catch (const std::exception& e) {
      self->log_->write(LOG_ERROR, "request handler for " + entry.path + " failed: " + e.what());
    }
    MutexLock lock(self->mutex_);
    auto served = link->served_requests_.find(request_id);
    // As with the reference, a handler that produces nothing (or fails) sends nothing. The id
    // stays remembered: a repeat is the same request, and the handler does not run for it again.
    if (response.is_null()) {
      if (served != link->served_requests_.end()) served->second.state = Link::ServedRequest::State::NOTHING;
      return;
    }
    Bytes plaintext = pack_response(request_id, response);
    if (link->status_ != LinkStatus::ACTIVE && link->status_ != LinkStatus::STALE) return;
    if (plaintext.size() > link_mdu(link->mtu_)) {
      if (served != link->served_requests_.end()) served->second.state = Link::ServedRequest::State::RESOURCE;
      self->start_resource_locked(link, std::move(plaintext), request_id, resource_flag::IS_RESPONSE, nullptr);
      return;
    }
    if (!link->token_ || !link->interface_) return;
    Packet packet = self->link_data_packet_locked(*link, context::RESPONSE, plaintext);
    if (served != link->served_requests_.end()) {
      served->second.state = Link::ServedRequest::State::PACKET;
      served->second.response_packet = packet.pack();
    }
    link->last_outbound_ = steady_now();
    self->transmit_locked(std::move(packet), link->interface_);
  });
  if (!queued) {
    // Never served: forget the id, so that a repeat of the request is served when there is room.
    link->served_requests_.erase(request_id);
    link->served_order_.erase(std::remove(link->served_order_.begin(), link->served_order_.end(), request_id),
                              link->served_order_.end());
  }
}

void Transport::handle_response_locked(Link& link, ByteView plaintext) {
  auto response = unpack_response(plaintext);
  if (!response) return;
  auto it = link.pending_requests_.find(response->request_id);
  if (it == link.pending_requests_.end()) return;
  it->second->conclude_ready(std::move(response->data));
  link.pending_requests_.erase(it);
}

}  // namespace murelin::rns
