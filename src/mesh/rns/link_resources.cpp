// Resources on links: sending requests and responses too large for one packet as resources one
// segment at a time, receiving them within the configured size limit, and the timers of both.
// Segments are prepared (compressed and encrypted) on the worker thread, outside the lock.
#include <algorithm>

#include "base/errors.h"
#include "mesh/rns/crypto.h"
#include "mesh/rns/link_resources.h"
#include "mesh/rns/msgpack_codec.h"
#include "mesh/rns/transport.h"

namespace murelin::rns {

namespace {
constexpr std::size_t kMaxIncomingPerLink = 4;
constexpr std::size_t kMaxQueuedOutgoing = 16;
constexpr std::size_t kMaxCachedProofs = 16;
constexpr int kMaxAdvertisementRetries = 4;
constexpr int kMaxPartRetries = 16;
constexpr int kMaxProofRetries = 3;
constexpr double kAssumedRate = 50000;  // bytes per second before a rate was measured
constexpr double kNextSegmentWait = 30;  // seconds, beyond the sender's advertisement retries

// How long a sender waits for the first part request before it advertises again; both ends use
// the reference's rule (6 round trips and a second of processing grace). A sender gives up after
// kMaxAdvertisementRetries more advertisements.
double advertisement_timeout(double rtt) { return rtt * 6 + 1.0; }

// The grace a receiver adds to the time its requested parts should take before it asks again:
// a few round trips of the link, between a floor that covers a busy sender's turn-around (a
// reference node takes some milliseconds per request) and the reference's own fixed 0.25 s. On
// a slow radio link the round trips reach the ceiling; on a fast one a lost part request or a
// lost last part no longer costs a quarter second of idle link each time.
constexpr double kPartGraceFloor = 0.05;
constexpr double kPartGraceCeiling = 0.25;
double part_grace(double rtt) { return std::clamp(4 * rtt, kPartGraceFloor, kPartGraceCeiling); }

Packet link_proof_packet(const Bytes& link_id, Bytes data) {
  Packet packet;
  packet.packet_type = PacketType::PROOF;
  packet.destination_type = DestinationType::LINK;
  packet.destination_hash = link_id;
  packet.context = context::RESOURCE_PRF;
  packet.data = std::move(data);
  return packet;
}
}  // namespace

std::size_t LinkResources::bytes_held() const {
  std::size_t total = 0;
  for (const auto& resource : outgoing) {
    total += resource->data ? resource->data->size() : 0;
    if (resource->current) total += resource->current->stream_size();
  }
  for (const auto& [hash, incoming] : incoming) total += incoming.segment->bytes_held();
  for (const auto& [hash, segments] : assembled) total += segments.data.size();
  return total;
}

void Transport::set_max_resource_size(std::size_t bytes) {
  MutexLock lock(mutex_);
  max_resource_size_ = bytes;
}

std::size_t Transport::max_resource_size() const {
  MutexLock lock(mutex_);
  return max_resource_size_;
}

std::size_t Transport::resource_bytes_in_use() const {
  MutexLock lock(mutex_);
  std::size_t total = 0;
  for (const auto& [id, link] : links_) total += link->resources_->bytes_held();
  return total;
}

// ---- sending ----

std::shared_ptr<ResourceReceipt> Transport::link_send_resource(const std::shared_ptr<Link>& link, Bytes data,
                                                                const std::optional<Value>& metadata) {
  // With metadata the stream starts with its packed size (3 bytes, big-endian) and the packed
  // value, as the reference sends it; segments are cut from that whole stream.
  Bytes prefix;
  if (metadata) {
    Bytes packed = pack_value(*metadata);
    if (packed.size() > RESOURCE_METADATA_MAX_SIZE) throw ValueError("resource metadata is too large");
    prefix = {static_cast<std::uint8_t>(packed.size() >> 16), static_cast<std::uint8_t>(packed.size() >> 8),
              static_cast<std::uint8_t>(packed.size())};
    prefix.insert(prefix.end(), packed.begin(), packed.end());
  }
  auto receipt = std::make_shared<ResourceReceipt>();
  MutexLock lock(mutex_);
  if (link->status_ != LinkStatus::ACTIVE && link->status_ != LinkStatus::STALE) {
    receipt->conclude_failed("the link is not active");
    return receipt;
  }
  if (!prefix.empty()) data.insert(data.begin(), prefix.begin(), prefix.end());
  start_resource_locked(link, std::move(data), std::nullopt, metadata ? resource_flag::HAS_METADATA : 0, nullptr,
                        receipt);
  return receipt;
}

void Transport::start_resource_locked(const std::shared_ptr<Link>& link, Bytes data, std::optional<Bytes> request_id,
                                      int role_flag, std::shared_ptr<RequestReceipt> receipt,
                                      std::shared_ptr<ResourceReceipt> transfer) {
  auto& queue = link->resources_->outgoing;
  if (queue.size() >= kMaxQueuedOutgoing || !link->token_) {
    log_->write(LOG_WARNING, "resource not sent: too many waiting on link " + prettyhexrep(link->link_id_));
    if (receipt) receipt->conclude_failed("too many resources waiting on the link");
    if (transfer) transfer->conclude_failed("too many resources waiting on the link");
    return;
  }
  auto resource = std::make_shared<OutgoingResource>();
  resource->segments = data.empty() ? 1 : (data.size() - 1) / RESOURCE_MAX_EFFICIENT_SIZE + 1;
  resource->data = std::make_shared<const Bytes>(std::move(data));
  resource->request_id = std::move(request_id);
  resource->role_flag = role_flag;
  resource->receipt = std::move(receipt);
  resource->transfer = std::move(transfer);
  queue.push_back(resource);
  // As the reference does, one resource at a time per link; the others wait their turn.
  if (queue.size() == 1) prepare_segment_locked(link);
}

void Transport::prepare_segment_locked(const std::shared_ptr<Link>& link) {
  auto& queue = link->resources_->outgoing;
  if (queue.empty() || !link->token_) return;
  std::shared_ptr<OutgoingResource> resource = queue.front();
  resource->current.reset();
  resource->state = OutgoingResource::State::PREPARING;
  resource->last_activity = steady_now();
  Token token = *link->token_;
  std::size_t sdu = resource_sdu(link->mtu_);
  std::weak_ptr<Transport> weak = weak_from_this();
  post_work([weak, link, resource, token, sdu] {
    std::size_t from = (resource->segment - 1) * RESOURCE_MAX_EFFICIENT_SIZE;
    ByteView all(*resource->data);
    ByteView piece = all.subspan(std::min(from, all.size()), std::min(RESOURCE_MAX_EFFICIENT_SIZE, all.size() - std::min(from, all.size())));
    auto segment = std::make_unique<OutgoingSegment>(token, piece, all.size(), resource->segment, resource->segments,
                                                     resource->original_hash, resource->request_id, resource->role_flag,
                                                     sdu, true);
    auto self = weak.lock();
    if (!self) return;
    MutexLock lock(self->mutex_);
    auto& queue = link->resources_->outgoing;
    if (link->status_ == LinkStatus::CLOSED || queue.empty() || queue.front() != resource) return;
    if (resource->original_hash.empty()) resource->original_hash = segment->hash();
    resource->current = std::move(segment);
    resource->retries = 0;
    resource->fault_dropped_request = false;
    self->advertise_locked(*link, *resource);
  });
}

void Transport::advertise_locked(Link& link, OutgoingResource& resource) {
  resource.state = OutgoingResource::State::ADVERTISED;
  resource.last_activity = steady_now();
  send_link_packet_locked(link, context::RESOURCE_ADV, resource.current->advertisement().pack());
}

void Transport::finish_outgoing_locked(const std::shared_ptr<Link>& link, bool success) {
  auto& queue = link->resources_->outgoing;
  if (queue.empty()) return;
  std::shared_ptr<OutgoingResource> resource = queue.front();
  if (success && resource->segment < resource->segments) {
    ++resource->segment;
    prepare_segment_locked(link);
    return;
  }
  queue.pop_front();
  if (resource->transfer) {
    if (success) {
      resource->transfer->conclude_complete();
    } else {
      resource->transfer->conclude_failed("the transfer was refused, cancelled or timed out");
    }
  }
  if (!success && resource->role_flag == resource_flag::IS_RESPONSE && resource->request_id) {
    // The answer never arrived: a repeat of the request may ask for it afresh.
    link->served_requests_.erase(*resource->request_id);
  }
  if (!success && resource->receipt) {
    resource->receipt->conclude_failed("the request's transfer failed");
    link->pending_requests_.erase(resource->receipt->request_id());
  }
  if (!success) log_->write(LOG_VERBOSE, "resource on link " + prettyhexrep(link->link_id_) + " failed");
  if (!queue.empty()) prepare_segment_locked(link);
}

void Transport::handle_resource_proof_locked(const Packet& packet, const std::shared_ptr<Interface>& from) {
  auto it = links_.find(packet.destination_hash);
  if (it == links_.end() || it->second->interface_ != from) return;
  std::shared_ptr<Link> link = it->second;
  auto& queue = link->resources_->outgoing;
  if (queue.empty() || !queue.front()->current) return;
  if (!queue.front()->current->proof_valid(packet.data)) return;
  link->last_inbound_ = steady_now();
  finish_outgoing_locked(link, true);
}

// ---- receiving ----

void Transport::handle_resource_advertisement_locked(const std::shared_ptr<Link>& link, ByteView plaintext) {
  auto advertisement = ResourceAdvertisement::unpack(plaintext);
  if (!advertisement) return;
  LinkResources& resources = *link->resources_;
  // A sender advertises again only while none of our part requests has reached it: it lost the
  // request, or dropped it while still setting the segment up. When nothing we asked for has come
  // either, ask again at once instead of waiting for the retry timer (the sender gives up after a
  // few advertisements). Parts already on their way make the advertisement stale: it is ignored.
  auto under_way = resources.incoming.find(advertisement->hash);
  if (under_way != resources.incoming.end()) {
    if (under_way->second.segment->request_unanswered()) {
      log_->write(LOG_VERBOSE, "resource " + prettyhexrep(advertisement->hash) + " advertised again: asking again");
      request_parts_locked(*link, under_way->second);
    }
    return;
  }
  // Already received: a late copy of its advertisement.
  if (std::find(resources.completed.begin(), resources.completed.end(), advertisement->hash) != resources.completed.end()) {
    return;
  }
  const bool is_response = advertisement->flags & resource_flag::IS_RESPONSE;
  const bool is_request = advertisement->flags & resource_flag::IS_REQUEST;
  std::shared_ptr<RequestReceipt> receipt;
  if (is_response) {
    if (!advertisement->request_id) return;
    auto pending = link->pending_requests_.find(*advertisement->request_id);
    if (pending == link->pending_requests_.end()) return;  // not ours: ignored, not refused
    receipt = pending->second;
  }
  auto refuse = [&](const std::string& why) REQUIRES(mutex_) {
    log_->write(LOG_NOTICE, "resource " + prettyhexrep(advertisement->hash) + " refused: " + why);
    send_link_packet_locked(*link, context::RESOURCE_RCL, advertisement->hash);
    if (receipt) {
      receipt->conclude_failed("the response was refused: " + why);
      link->pending_requests_.erase(receipt->request_id());
    }
  };
  // Sizes are checked before anything is allocated for the transfer.
  std::size_t incoming_total = 0;
  for (const auto& [id, other] : links_) {
    for (const auto& [hash, incoming] : other->resources_->incoming) incoming_total += incoming.segment->advertisement().data_size;
  }
  if (advertisement->data_size > max_resource_size_) return refuse("larger than the limit");
  if (advertisement->transfer_size > 3 * RESOURCE_MAX_EFFICIENT_SIZE) return refuse("segment too large");
  if (incoming_total + advertisement->data_size > 2 * max_resource_size_) return refuse("too much data under way");
  if (resources.incoming.size() >= kMaxIncomingPerLink) return refuse("too many resources under way");
  // Responses answer a pending request; requests go to the responder's request handlers; any
  // other resource to the destination's resource handler.
  const bool expected =
      is_response || (is_request ? !link->initiator_ && link->destination_ && link->destination_->has_request_handlers()
                                 : link->destination_ && link->destination_->resource_handler());
  if (!expected) return refuse("not expected");
  if (advertisement->segment > 1) {
    auto earlier = resources.assembled.find(advertisement->original_hash);
    if (earlier == resources.assembled.end() ||
        earlier->second.data.size() != (advertisement->segment - 1) * RESOURCE_MAX_EFFICIENT_SIZE) {
      return refuse("segment out of order");
    }
  }
  if (advertisement->segment == 1 && advertisement->original_hash != advertisement->hash) {
    return refuse("malformed");
  }
  std::unique_ptr<IncomingSegment> segment;
  try {
    segment = std::make_unique<IncomingSegment>(*advertisement, resource_sdu(link->mtu_), resources.last_window);
  } catch (const std::invalid_argument&) {
    return refuse("malformed");
  }
  if (receipt) {
    receipt->mark_receiving();
    receipt->progress(steady_now());
  }
  IncomingResource& incoming = resources.incoming[advertisement->hash];
  incoming.segment = std::move(segment);
  incoming.last_part = steady_now();
  request_parts_locked(*link, incoming);
}

double Transport::part_timeout_locked(const Link& link, const IncomingResource& incoming) const {
  const LinkResources& resources = *link.resources_;
  const double rtt = std::max(link.rtt_.load(), 0.001);
  // The parts asked for are expected at the rate this segment, or else the link, last showed.
  double rate = incoming.segment->rate() > 0 ? incoming.segment->rate()
                : resources.measured_rate > 0 ? resources.measured_rate
                                              : kAssumedRate;
  double outstanding_bytes = static_cast<double>(incoming.segment->outstanding() * resource_sdu(link.mtu_));
  double expected = rtt + outstanding_bytes / rate;
  double timeout = 4 * expected + part_grace(rtt) + 0.5 * incoming.retries;
  // Until a first part arrives the sender may be waiting for a request it never got; ask again
  // before it would advertise again, so every retry falls within its patience.
  if (incoming.segment->received() == 0) timeout = std::min(timeout, advertisement_timeout(rtt));
  return timeout;
}

void Transport::request_parts_locked(Link& link, IncomingResource& incoming) {
  Bytes request = incoming.segment->next_request();
  incoming.segment->request_sent_at = steady_now();
  send_link_packet_locked(link, context::RESOURCE_REQ, request);
  // The job loop wakes for this request's time-out rather than at its next regular tick, which
  // on a fast link would double the wait.
  wake_jobs_by_locked(incoming.segment->request_sent_at + part_timeout_locked(link, incoming));
}

void Transport::handle_resource_packet_locked(const std::shared_ptr<Link>& link, const Packet& packet) {
  LinkResources& resources = *link->resources_;
  if (packet.context == context::CACHE_REQUEST) {
    // The sender missed our proof: send the same packet again.
    for (const auto& [hash, data] : resources.proofs) {
      if (hash == packet.data) {
        transmit_locked(link_proof_packet(link->link_id_, data), link->interface_);
        return;
      }
    }
    return;
  }
  double now = steady_now();
  for (auto& [hash, incoming] : resources.incoming) {
    if (!incoming.segment->receive_part(packet.data, now)) continue;
    incoming.last_part = now;
    incoming.retries = 0;
    if (incoming.segment->rate() > 0) resources.measured_rate = incoming.segment->rate();
    if (incoming.segment->advertisement().request_id) {
      auto pending = link->pending_requests_.find(*incoming.segment->advertisement().request_id);
      if (pending != link->pending_requests_.end()) pending->second->progress(now);
    }
    if (incoming.segment->complete()) {
      complete_incoming_locked(link, Bytes(hash));
    } else if ((incoming.segment->outstanding() == 0 || incoming.segment->parts_lost()) &&
               !incoming.segment->waiting_for_hashmap()) {
      // Parts lost on the way are asked for again at once, not after the time-out: on a lossy
      // radio link most transfers lose a part or two, and each time-out would cost them dearly.
      request_parts_locked(*link, incoming);
    }
    return;
  }
}

void Transport::handle_resource_control_locked(const std::shared_ptr<Link>& link, std::uint8_t ctx, ByteView plaintext) {
  LinkResources& resources = *link->resources_;
  switch (ctx) {
    case context::RESOURCE_REQ: {
      if (resources.outgoing.empty() || !resources.outgoing.front()->current || plaintext.empty()) return;
      OutgoingResource& resource = *resources.outgoing.front();
      std::size_t at = plaintext[0] == 0xFF ? 1 + RESOURCE_MAP_HASH_LENGTH : 1;
      if (plaintext.size() < at + 32 || slice(plaintext, at, 32) != resource.current->hash()) return;
      std::uint64_t drop_from = faults_.drop_first_part_request_from_segment.load();
      if (drop_from && resource.segment >= drop_from && !resource.fault_dropped_request) {
        resource.fault_dropped_request = true;
        return;
      }
      auto answer = resource.current->answer_request(plaintext);
      if (answer.cancel) {
        send_link_packet_locked(*link, context::RESOURCE_ICL, resource.current->hash());
        finish_outgoing_locked(link, false);
        return;
      }
      resource.state = OutgoingResource::State::TRANSFERRING;
      resource.last_activity = steady_now();
      resource.retries = 0;
      // Parts first, then the hashmap update, in the reference's order.
      for (std::size_t index : answer.parts) {
        send_link_packet_locked(*link, context::RESOURCE, resource.current->part(index), false);
      }
      if (answer.hashmap_update) send_link_packet_locked(*link, context::RESOURCE_HMU, *answer.hashmap_update);
      if (resource.current->all_parts_sent()) resource.state = OutgoingResource::State::AWAITING_PROOF;
      return;
    }
    case context::RESOURCE_HMU: {
      if (plaintext.size() < 32) return;
      auto it = resources.incoming.find(slice(plaintext, 0, 32));
      if (it == resources.incoming.end()) return;
      // Ask for more once the parts of the last request are in (they may still be arriving).
      if (it->second.segment->waiting_for_hashmap() && it->second.segment->hashmap_update(plaintext) &&
          it->second.segment->outstanding() == 0) {
        request_parts_locked(*link, it->second);
      }
      return;
    }
    case context::RESOURCE_ICL:
      if (plaintext.size() == 32) cancel_incoming_locked(*link, Bytes(plaintext.begin(), plaintext.end()), false, "the sender cancelled it");
      return;
    case context::RESOURCE_RCL:
      if (!resources.outgoing.empty() && resources.outgoing.front()->current &&
          resources.outgoing.front()->current->hash() == Bytes(plaintext.begin(), plaintext.end())) {
        finish_outgoing_locked(link, false);
      }
      return;
    default:
      return;
  }
}

void Transport::complete_incoming_locked(const std::shared_ptr<Link>& link, const Bytes& hash) {
  LinkResources& resources = *link->resources_;
  auto it = resources.incoming.find(hash);
  if (it == resources.incoming.end()) return;
  IncomingResource incoming = std::move(it->second);
  resources.incoming.erase(it);
  resources.last_window = incoming.segment->window();
  const ResourceAdvertisement& advertisement = incoming.segment->advertisement();
  auto assembled = resources.assembled.find(advertisement.original_hash);
  std::size_t before = assembled == resources.assembled.end() ? 0 : assembled->second.data.size();
  std::size_t room = std::min<std::uint64_t>(advertisement.data_size, max_resource_size_);
  auto data = incoming.segment->assemble(*link->token_, room > before ? room - before : 0);
  std::optional<Bytes> request_id = advertisement.request_id;
  auto fail = [&] {
    if (assembled != resources.assembled.end()) resources.assembled.erase(assembled);
    if (request_id) {
      auto pending = link->pending_requests_.find(*request_id);
      if (pending != link->pending_requests_.end()) {
        pending->second->conclude_failed("the response arrived corrupt or malformed");
        link->pending_requests_.erase(pending);
      }
    }
  };
  if (!data) {
    // Corrupt: give up on it and tell the sender rather than leave it waiting for a proof.
    log_->write(LOG_WARNING, "resource " + prettyhexrep(hash) + " arrived corrupt");
    send_link_packet_locked(*link, context::RESOURCE_RCL, hash);
    return fail();
  }
  resources.completed.push_back(hash);
  if (resources.completed.size() > kMaxCachedProofs) resources.completed.pop_front();
  Packet proof = link_proof_packet(link->link_id_, incoming.segment->proof_data(*data));
  resources.proofs.emplace_back(proof.hash(), proof.data);
  if (resources.proofs.size() > kMaxCachedProofs) resources.proofs.pop_front();
  transmit_locked(std::move(proof), link->interface_);

  if (advertisement.segment < advertisement.segments) {
    // More segments follow: keep what arrived, in order.
    if (assembled == resources.assembled.end()) {
      AssembledSegments first{std::move(*data), request_id, steady_now()};
      resources.assembled.emplace(advertisement.original_hash, std::move(first));
    } else {
      assembled->second.data.insert(assembled->second.data.end(), data->begin(), data->end());
      assembled->second.since = steady_now();
    }
    return;
  }
  Bytes whole;
  if (assembled != resources.assembled.end()) {
    whole = std::move(assembled->second.data);
    resources.assembled.erase(assembled);
    whole.insert(whole.end(), data->begin(), data->end());
  } else {
    whole = std::move(*data);
  }
  if (whole.size() != advertisement.data_size) {
    log_->write(LOG_WARNING, "resource " + prettyhexrep(hash) + " has the wrong size");
    return fail();
  }
  if (advertisement.flags & resource_flag::IS_RESPONSE) {
    auto response = unpack_response(whole);
    if (!response || !request_id || response->request_id != *request_id) return fail();
    auto pending = link->pending_requests_.find(*request_id);
    if (pending == link->pending_requests_.end()) return;
    pending->second->conclude_ready(std::move(response->data));
    link->pending_requests_.erase(pending);
  } else if (advertisement.flags & resource_flag::IS_REQUEST) {
    handle_request_locked(link, truncated_hash(whole), whole);
  } else {
    deliver_resource_locked(link, advertisement, std::move(whole));
  }
}

void Transport::deliver_resource_locked(const std::shared_ptr<Link>& link, const ResourceAdvertisement& advertisement,
                                        Bytes whole) {
  auto handler = link->destination_ ? link->destination_->resource_handler() : nullptr;
  if (!handler) return;
  std::optional<Value> metadata;
  if (advertisement.flags & resource_flag::HAS_METADATA) {
    std::size_t size = whole.size() < 3 ? 0 : (std::size_t{whole[0]} << 16) | (std::size_t{whole[1]} << 8) | whole[2];
    if (whole.size() < 3 || whole.size() - 3 < size) {
      log_->write(LOG_WARNING, "resource " + prettyhexrep(advertisement.hash) + " has malformed metadata");
      return;
    }
    try {
      metadata = unpack_value(ByteView(whole).subspan(3, size));
    } catch (const std::exception&) {
      log_->write(LOG_WARNING, "resource " + prettyhexrep(advertisement.hash) + " has malformed metadata");
      return;
    }
    whole.erase(whole.begin(), whole.begin() + 3 + static_cast<std::ptrdiff_t>(size));
  }
  // The handler is application code: it runs on the worker, without the lock.
  post_work([handler = std::move(handler), link, data = std::move(whole), metadata = std::move(metadata)] {
    handler(link, data, metadata);
  });
}

void Transport::cancel_incoming_locked(Link& link, const Bytes& hash, bool tell_sender, const char* why) {
  LinkResources& resources = *link.resources_;
  auto it = resources.incoming.find(hash);
  if (it == resources.incoming.end()) return;
  const ResourceAdvertisement& advertisement = it->second.segment->advertisement();
  if (tell_sender) send_link_packet_locked(link, context::RESOURCE_RCL, hash);
  if (advertisement.request_id && (advertisement.flags & resource_flag::IS_RESPONSE)) {
    auto pending = link.pending_requests_.find(*advertisement.request_id);
    if (pending != link.pending_requests_.end()) {
      pending->second->conclude_failed(std::string("the response transfer was cancelled: ") + why);
      link.pending_requests_.erase(pending);
    }
  }
  resources.assembled.erase(advertisement.original_hash);
  resources.incoming.erase(it);
  log_->write(LOG_VERBOSE, "resource " + prettyhexrep(hash) + " cancelled: " + why);
}

// ---- timers ----

void Transport::resource_jobs_locked(const std::shared_ptr<Link>& link, double now) {
  LinkResources& resources = *link->resources_;
  double rtt = std::max(link->rtt_.load(), 0.001);

  if (!resources.outgoing.empty() && resources.outgoing.front()->current) {
    OutgoingResource& resource = *resources.outgoing.front();
    bool give_up = false;
    switch (resource.state) {
      case OutgoingResource::State::ADVERTISED:
        if (now >= resource.last_activity + advertisement_timeout(rtt)) {
          if (++resource.retries > kMaxAdvertisementRetries) {
            give_up = true;
          } else {
            advertise_locked(*link, resource);
          }
        }
        break;
      case OutgoingResource::State::TRANSFERRING:
        give_up = now >= resource.last_activity + rtt * 96 + 78;
        break;
      case OutgoingResource::State::AWAITING_PROOF:
        if (now >= resource.last_activity + rtt * 3 + 10) {
          if (++resource.retries > kMaxProofRetries) {
            give_up = true;
          } else {
            // Ask the receiver to send its proof again.
            resource.last_activity = now;
            Packet expected = link_proof_packet(link->link_id_, resource.current->expected_proof_data());
            send_link_packet_locked(*link, context::CACHE_REQUEST, expected.hash(), false);
          }
        }
        break;
      case OutgoingResource::State::PREPARING:
        break;
    }
    if (give_up) {
      send_link_packet_locked(*link, context::RESOURCE_ICL, resource.current->hash());
      finish_outgoing_locked(link, false);
    }
  }

  std::vector<std::pair<Bytes, const char*>> to_cancel;  // (hash, why)
  for (auto& [hash, incoming] : resources.incoming) {
    const ResourceAdvertisement& advertisement = incoming.segment->advertisement();
    // A response whose request failed (its time-out passed) is not wanted any more.
    if (advertisement.request_id && (advertisement.flags & resource_flag::IS_RESPONSE) &&
        !link->pending_requests_.count(*advertisement.request_id)) {
      to_cancel.emplace_back(hash, "its request is no longer pending");
      continue;
    }
    if (incoming.segment->outstanding() == 0 && !incoming.segment->waiting_for_hashmap()) continue;
    const double due = incoming.segment->request_sent_at + part_timeout_locked(*link, incoming);
    if (now < due) {
      wake_jobs_by_locked(due);
      continue;
    }
    if (++incoming.retries > kMaxPartRetries) {
      to_cancel.emplace_back(hash, "no parts came");
      continue;
    }
    incoming.segment->shrink_window();
    request_parts_locked(*link, incoming);
  }
  for (auto& [hash, why] : to_cancel) cancel_incoming_locked(*link, hash, true, why);

  // Earlier segments whose next one never came (or whose request failed) are let go.
  for (auto it = resources.assembled.begin(); it != resources.assembled.end();) {
    const auto& request_id = it->second.request_id;
    bool unwanted = request_id && !link->pending_requests_.count(*request_id);
    if (unwanted || now >= it->second.since + kNextSegmentWait + rtt * 6 * (kMaxAdvertisementRetries + 1)) {
      log_->write(LOG_VERBOSE, "resource " + prettyhexrep(it->first) + " abandoned before its last segment");
      it = resources.assembled.erase(it);
    } else {
      ++it;
    }
  }
}

void Transport::drop_resources_locked(Link& link) {
  LinkResources& resources = *link.resources_;
  for (auto& resource : resources.outgoing) {
    if (resource->receipt) resource->receipt->conclude_failed("the link closed");
    if (resource->transfer) resource->transfer->conclude_failed("the link closed");
  }
  resources.outgoing.clear();
  resources.incoming.clear();
  resources.assembled.clear();
  resources.proofs.clear();
  resources.completed.clear();
}

}  // namespace murelin::rns
