/*
 * Runs an endpoint's side of the network: it learns paths and identities from announces, answers
 * path requests for its own destinations, and hands link and data packets to their handlers.
 * Frames enter through inbound, which unwraps, filters and dispatches them; outgoing packets leave
 * through transmit_locked and send_raw_locked. One thread runs the timers under mutex_, another
 * runs posted jobs with a queue and mutex of its own. Methods ending in _locked expect the caller
 * to hold mutex_, which guards the tables they share. stop must be able to join both threads, so
 * it must not run on either of them.
 */
#include "mesh/rns/transport.h"

#include <algorithm>
#include <chrono>

#include "mesh/rns/crypto.h"
#include "mesh/rns/ifac.h"
#include "mesh/rns/resource.h"

namespace murelin::rns {

namespace {
constexpr double kPathExpiry = 7 * 24 * 3600.0;
constexpr double kCullInterval = 5.0;
constexpr double kJobInterval = 0.1;  // seconds between two runs of the timers at most
constexpr std::size_t kMaxQueuedWork = 256;
// Bound on both path request tables; a full table is emptied at once rather than trimmed entry by
// entry.
constexpr std::size_t kMaxPathRequestTimes = 4096;
// A path request younger than this many seconds is sent again on an interface that comes up.
constexpr double kPathRequestReplay = 15.0;

const Bytes& path_request_hash() {
  static const Bytes hash = Destination::hash_for({}, "rnstransport", {"path", "request"});
  return hash;
}
}  // namespace

// Time for intervals and deadlines: it does not jump when the system clock is set, but means
// nothing to another node.
double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall-clock time, used for the stamp inside announces, which other nodes have to be able to
// compare.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The object must be owned by a shared_ptr, because interface_callbacks calls weak_from_this.
std::shared_ptr<Transport> Transport::create(std::shared_ptr<Log> log) {
  return std::shared_ptr<Transport>(new Transport(std::move(log)));
}

Transport::Transport(std::shared_ptr<Log> log)
    : log_(std::move(log)), identity_hash_(random_bytes(16)), max_resource_size_(DEFAULT_MAX_RESOURCE_SIZE) {}

Transport::~Transport() { stop(); }

void Transport::start() {
  job_thread_ = std::thread([this] { job_loop(); });
  worker_thread_ = std::thread([this] { worker_loop(); });
}

// Shuts down in a fixed order: set both stop flags, stop the interfaces, join the threads, and
// only then clear the tables. Only the first call does the work; a later one returns at once.
void Transport::stop() {
  std::vector<std::shared_ptr<Interface>> interfaces;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Copied under the lock, because on_spawned and on_state can change interfaces_ from other
    // threads.
    interfaces = interfaces_;
  }
  jobs_cv_.notify_all();
  {
    MutexLock lock(work_mutex_);
    work_stopping_ = true;
  }
  work_cv_.notify_all();
  // Interfaces report their last state change while stopping, so the lock is not held here.
  for (auto& interface : interfaces) interface->stop();
  // Joined without mutex_ held: job_loop needs that mutex to return from its wait and see
  // stopping_.
  if (job_thread_.joinable()) job_thread_.join();
  if (worker_thread_.joinable()) worker_thread_.join();
  MutexLock lock(mutex_);
  // Both threads have ended, so neither timers nor jobs can touch a link while it is torn down.
  // Requests still waiting are concluded as failed here, so their owners do not wait for an answer
  // that cannot come.
  for (auto& [id, link] : links_) {
    link->status_ = LinkStatus::CLOSED;
    for (auto& [rid, receipt] : link->pending_requests_) receipt->conclude_failed("the stack stopped");
    drop_resources_locked(*link);
  }
  links_.clear();
  link_tries_.clear();
  interfaces_.clear();
}

// The callbacks hold only a weak pointer, so an interface does not keep the transport alive, and a
// callback that arrives after its destruction does nothing. They lock mutex_ themselves, so an
// interface must not be made to call them while this thread holds it.
InterfaceCallbacks Transport::interface_callbacks() {
  std::weak_ptr<Transport> weak = weak_from_this();
  InterfaceCallbacks callbacks;
  callbacks.on_packet = [weak](Bytes packet, const std::shared_ptr<Interface>& from) {
    if (auto self = weak.lock()) self->inbound(packet, from);
  };
  callbacks.on_state = [weak](const std::shared_ptr<Interface>& which, bool up) {
    auto self = weak.lock();
    if (!self) return;
    MutexLock lock(self->mutex_);
    if (self->stopping_) return;
    if (up) {
      // Whatever we announced before this interface came up must reach it too.
      for (auto& destination : self->destinations_) {
        auto announced = self->announced_.find(destination->hash());
        if (announced != self->announced_.end()) {
          self->send_announce_locked(destination, announced->second, context::NONE, which);
        }
      }
      // Path requests made while no interface could carry them are repeated here, so a caller
      // polling for the path right after start-up still finds it.
      double now = steady_now();
      for (const auto& [hash, asked] : self->last_path_request_) {
        // The request goes out only if no path has been found meanwhile. One asked 10 s ago is
        // repeated, one asked 20 s ago is not.
        if (now - asked < kPathRequestReplay && !self->paths_.find(hash)) self->send_path_request_locked(hash, which);
      }
      return;
    }
    // A connection accepted by a server is gone for good when it goes down.
    if (which->transient()) {
      auto& list = self->interfaces_;
      list.erase(std::remove(list.begin(), list.end(), which), list.end());
      // The links are gathered first and closed afterwards, so closing one cannot disturb the walk
      // over links_.
      std::vector<std::shared_ptr<Link>> attached;
      for (auto& [id, link] : self->links_) {
        if (link->interface_ == which) attached.push_back(link);
      }
      for (auto& link : attached) self->close_link_locked(link, false);
    }
  };
  callbacks.on_spawned = [weak](const std::shared_ptr<Interface>& spawned) {
    if (auto self = weak.lock()) {
      MutexLock lock(self->mutex_);
      if (!self->stopping_) self->interfaces_.push_back(spawned);
    }
  };
  return callbacks;
}

// The interface is listed before it starts, so it is already known when it reports its state.
// start runs outside the lock because the state callback takes the same mutex.
void Transport::add_interface(const std::shared_ptr<Interface>& interface) {
  {
    MutexLock lock(mutex_);
    interfaces_.push_back(interface);
  }
  interface->start();
}

std::vector<std::shared_ptr<Interface>> Transport::interfaces() const {
  MutexLock lock(mutex_);
  return interfaces_;
}

// Registering the same object twice has no effect; the comparison is by pointer, not by hash.
void Transport::register_destination(const std::shared_ptr<Destination>& destination) {
  MutexLock lock(mutex_);
  if (std::find(destinations_.begin(), destinations_.end(), destination) == destinations_.end()) {
    destinations_.push_back(destination);
  }
}

void Transport::announce(const std::shared_ptr<Destination>& destination, const Bytes& app_data) {
  if (destination->direction() != Direction::IN || destination->type() != DestinationType::SINGLE) {
    throw std::invalid_argument("only inbound single destinations are announced");
  }
  MutexLock lock(mutex_);
  if (std::find(destinations_.begin(), destinations_.end(), destination) == destinations_.end()) {
    destinations_.push_back(destination);
  }
  // Remembered because the same app data is sent again when an interface comes up and when a path
  // request is answered.
  announced_[destination->hash()] = app_data;
  send_announce_locked(destination, app_data, context::NONE, nullptr);
}

// Builds a new announce on each call, with a new random hash carrying the current time, so a
// repeat is not taken for a duplicate of an earlier one. A null only sends it on every usable
// interface.
void Transport::send_announce_locked(const std::shared_ptr<Destination>& destination, const Bytes& app_data,
                                     std::uint8_t ctx, const std::shared_ptr<Interface>& only) {
  Packet packet = make_announce(*destination->identity(), destination->hash(), destination->name_hash(),
                                make_random_hash(static_cast<std::uint64_t>(unix_now())), app_data, ctx);
  transmit_locked(std::move(packet), only);
}

// An entry past its expiry may still be in the table until it is culled, so the time is checked
// here.
bool Transport::has_path(const Bytes& destination_hash) const {
  MutexLock lock(mutex_);
  const PathEntry* entry = paths_.find(destination_hash);
  return entry && steady_now() < entry->expires;
}

// Gives the recorded count without looking at the expiry; 1 means a direct neighbour, since
// inbound adds one on arrival.
std::optional<std::uint8_t> Transport::hops_to(const Bytes& destination_hash) const {
  MutexLock lock(mutex_);
  const PathEntry* entry = paths_.find(destination_hash);
  if (!entry) return std::nullopt;
  return entry->hops;
}

// Starts a new round of tries even if one is running: the count returns to 1 and the waiting time
// begins again. path_jobs_locked sends the later tries.
void Transport::request_path(const Bytes& destination_hash) {
  MutexLock lock(mutex_);
  double now = steady_now();
  if (last_path_request_.size() >= kMaxPathRequestTimes) last_path_request_.clear();
  last_path_request_[destination_hash] = now;
  if (path_tries_.size() >= kMaxPathRequestTimes) path_tries_.clear();
  path_tries_[destination_hash] = PathTries{1, now, now + path_try_interval_locked()};
  send_path_request_locked(destination_hash, nullptr);
}

int Transport::path_request_tries(const Bytes& destination_hash) const {
  MutexLock lock(mutex_);
  auto it = path_tries_.find(destination_hash);
  return it == path_tries_.end() ? 0 : it->second.sent;
}

// Seconds to wait between two tries, scaled to the slowest usable interface: a 500-byte MTU at
// 1000 bit/s takes 4 s to send, and LINK_TRY_RTTS round trips of two such packets are allowed for.
// With no usable interface the result is LINK_TRY_MIN.
double Transport::path_try_interval_locked() const {
  double slowest = 0;
  for (const auto& interface : interfaces_) {
    if (interface->online() && interface->outgoing()) slowest = std::max(slowest, 8.0 * MTU / interface->bitrate());
  }
  // The tries after the first share two thirds of PATH_WAIT, so the last one still leaves about a
  // third of it for an answer.
  const double cap = PATH_WAIT * 2 / 3 / (PATH_TRIES - 1);
  return std::clamp(LINK_TRY_RTTS * 2 * slowest, LINK_TRY_MIN, cap);
}

// Repeats unanswered path requests during the first PATH_WAIT seconds of a round. The entry stays
// for twice that time, so path_request_tries can still report the count after the wait is over.
void Transport::path_jobs_locked(double now) {
  for (auto it = path_tries_.begin(); it != path_tries_.end();) {
    PathTries& tries = it->second;
    if (now >= tries.started + 2 * PATH_WAIT) {
      it = path_tries_.erase(it);
      continue;
    }
    const PathEntry* path = paths_.find(it->first);
    // Only a path learned since the round began counts as an answer; an older one may be the very
    // path the caller wants replaced.
    const bool answered = path && path->learned >= tries.started;
    if (!answered && tries.sent < PATH_TRIES && now >= tries.next && now < tries.started + PATH_WAIT) {
      ++tries.sent;
      tries.next = now + path_try_interval_locked();
      log_->write(LOG_VERBOSE, "path request for " + prettyhexrep(it->first) + " unanswered: try " +
                                   std::to_string(tries.sent));
      send_path_request_locked(it->first, nullptr);
    }
    ++it;
  }
}

void Transport::send_path_request_locked(const Bytes& destination_hash, const std::shared_ptr<Interface>& only) {
  Packet packet;
  packet.packet_type = PacketType::DATA;
  packet.destination_type = DestinationType::PLAIN;
  packet.destination_hash = path_request_hash();
  // The random tag makes each try a different request. Without it a receiver that remembers hash
  // and tag, as handle_path_request_locked does, would ignore the repeats.
  packet.data = concat(destination_hash, random_bytes(16));
  transmit_locked(std::move(packet), only);
}

// Identities learned from announces come first, then those of our own destinations, which
// handle_announce_locked does not store.
std::optional<Identity> Transport::recall_identity(const Bytes& destination_hash) const {
  MutexLock lock(mutex_);
  if (const KnownIdentity* known = identities_.find(destination_hash)) return known->identity;
  for (const auto& destination : destinations_) {
    if (destination->hash() == destination_hash) return destination->identity();
  }
  return std::nullopt;
}

// Decides whether a set fault swallows this outgoing packet, and uses up one count if so.
bool Transport::fault_drops(const Packet& packet) {
  auto take = [](std::atomic<int>& count) {
    int left = count.load();
    // A failed exchange reloads left, so threads racing here cannot drop more packets than asked:
    // a count of 2 drops two packets, and the third finds 0 and passes.
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  };
  if (packet.packet_type == PacketType::LINKREQUEST) return take(faults_.drop_link_requests);
  if (packet.packet_type == PacketType::PROOF && packet.context == context::LRPROOF) return take(faults_.drop_link_proofs);
  if (packet.packet_type == PacketType::DATA && packet.destination_type == DestinationType::PLAIN &&
      packet.destination_hash == path_request_hash()) {
    return take(faults_.drop_path_requests);
  }
  if (packet.packet_type != PacketType::DATA || packet.destination_type != DestinationType::LINK) return false;
  if (faults_.drop_link_context.load() != packet.context) return false;
  return take(faults_.drop_link_packets);
}

void Transport::transmit_locked(Packet packet, const std::shared_ptr<Interface>& only) {
  Bytes raw = packet.pack();
  // Our own packets coming back (over a loop in the network) are duplicates to drop.
  if (!(packet.packet_type == PacketType::PROOF && packet.context == context::LRPROOF)) {
    packet_hashes_.insert(packet.hash());
  }
  // Checked after the hash is recorded, so a dropped packet leaves the same traces here as one
  // lost on the way.
  if (fault_drops(packet)) return;
  send_raw_locked(raw, only);
}

// Wraps the frame separately for each interface, since each may have its own access code or none.
// The size is compared after wrapping, and a frame too large for an interface is skipped there
// without an error.
void Transport::send_raw_locked(const Bytes& raw, const std::shared_ptr<Interface>& only) {
  auto send = [&raw](const std::shared_ptr<Interface>& interface) {
    if (!interface->online() || !interface->outgoing()) return;
    const auto& code = interface->access_code();
    Bytes frame = code ? ifac_apply(code->key, raw, code->size) : raw;
    if (frame.size() <= interface->hw_mtu()) interface->send(std::move(frame));
  };
  if (only) {
    send(only);
    return;
  }
  for (auto& interface : interfaces_) send(interface);
}

// Uses the known path when its interface is online, and otherwise sends on every usable interface.
// With hops at 1 the destination is a direct neighbour and the packet keeps its plain header; from
// 2 on it needs the relay's id.
void Transport::route_single_locked(Packet packet) {
  const PathEntry* path = paths_.find(packet.destination_hash);
  if (path && path->interface && path->interface->online()) {
    if (path->hops > 1) {
      // Beyond the first hop the packet goes through the transport node that relayed the
      // announce: HEADER_2 with its transport id. Hashes are unchanged by this.
      packet.header_type = HeaderType::HEADER_2;
      packet.transport = true;
      packet.transport_id = path->next_hop;
    }
    transmit_locked(std::move(packet), path->interface);
    return;
  }
  transmit_locked(std::move(packet), nullptr);
}

// Tells whether a packet goes on to dispatch. The order matters: the kinds that may repeat are let
// through before the duplicate check, which would otherwise discard them.
bool Transport::filter_locked(const Packet& packet) {
  // Nothing is ever routed through a node that does not route.
  if (packet.header_type == HeaderType::HEADER_2 && packet.packet_type != PacketType::ANNOUNCE) return false;
  switch (packet.context) {
    case context::KEEPALIVE:
    case context::RESOURCE_REQ:
    case context::RESOURCE_PRF:
    case context::RESOURCE:
    case context::CACHE_REQUEST:
    case context::CHANNEL:
      return true;  // legitimately repeated byte for byte
    default:
      break;
  }
  // A requester repeats a request byte for byte when its answer is slow to begin; the link
  // answers such a repeat from what it remembers of the request (link_requests.cpp).
  if (packet.packet_type == PacketType::DATA && packet.destination_type == DestinationType::LINK &&
      packet.context == context::REQUEST) {
    return true;
  }
  // A link request that comes again is the same link: its proof was lost, and the link proves
  // it again (link.cpp). Nothing is routed here, so no copy travels on.
  if (packet.packet_type == PacketType::LINKREQUEST) return true;
  if (packet.destination_type == DestinationType::PLAIN || packet.destination_type == DestinationType::GROUP) {
    // The hop count already includes this arrival, so at most 1 means that the packet came
    // straight from a neighbour.
    return packet.packet_type != PacketType::ANNOUNCE && packet.hops <= 1;
  }
  if (!packet_hashes_.contains(packet.hash())) return true;
  // A known announce still passes, as a copy that came another way may offer a different path; the
  // path table decides whether to take it.
  return packet.packet_type == PacketType::ANNOUNCE && packet.destination_type == DestinationType::SINGLE;
}

// Takes one frame from an interface's thread. Unwrapping and parsing need no shared state and
// happen before the lock, so malformed frames do not hold up other threads.
void Transport::inbound(const Bytes& raw, const std::shared_ptr<Interface>& from) {
  std::optional<Packet> parsed;
  if (const auto& code = from->access_code()) {
    // Frames without the right access code are not from our network: dropped unread.
    auto inner = ifac_remove(code->key, raw, code->size);
    if (!inner) return;
    parsed = Packet::parse(*inner);
  } else {
    parsed = Packet::parse(raw);
  }
  if (!parsed) return;
  Packet& packet = *parsed;
  packet.hops += 1;
  if (packet.packet_type == PacketType::PROOF && packet.context == context::LRPROOF &&
      faults_.drop_incoming_link_proofs.load() > 0) {
    int left = faults_.drop_incoming_link_proofs.load();
    while (left > 0 && !faults_.drop_incoming_link_proofs.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) return;
  }
  MutexLock lock(mutex_);
  if (stopping_ || !filter_locked(packet)) return;
  // Recorded only after the filter has looked, or each packet would count as its own duplicate.
  if (!(packet.packet_type == PacketType::PROOF && packet.context == context::LRPROOF)) {
    packet_hashes_.insert(packet.hash());
  }
  switch (packet.packet_type) {
    case PacketType::ANNOUNCE:
      handle_announce_locked(packet, from);
      return;
    case PacketType::LINKREQUEST:
      // A link request for anything but one of our own inbound single destinations ends here
      // without a reply.
      for (auto& destination : destinations_) {
        if (destination->hash() == packet.destination_hash && destination->direction() == Direction::IN &&
            destination->type() == DestinationType::SINGLE) {
          handle_link_request_locked(packet, destination, from);
          return;
        }
      }
      return;
    case PacketType::DATA:
      if (packet.destination_type == DestinationType::LINK) {
        handle_link_data_locked(packet, from);
      } else if (packet.destination_type == DestinationType::PLAIN && packet.destination_hash == path_request_hash()) {
        handle_path_request_locked(packet, from);
      } else if (packet.destination_type == DestinationType::SINGLE) {
        for (auto& destination : destinations_) {
          if (destination->hash() == packet.destination_hash && destination->direction() == Direction::IN &&
              destination->type() == DestinationType::SINGLE) {
            handle_single_data_locked(packet, destination, from);
            return;
          }
        }
      }
      return;
    case PacketType::PROOF:
      if (packet.context == context::LRPROOF && packet.destination_type == DestinationType::LINK) {
        handle_link_proof_locked(packet, from);
      } else if (packet.context == context::RESOURCE_PRF && packet.destination_type == DestinationType::LINK) {
        handle_resource_proof_locked(packet, from);
      } else if (packet.destination_type == DestinationType::SINGLE) {
        handle_proof_locked(packet);
      }
      return;
  }
}

// Learns identity and path from a valid announce. The identity and app data are stored even when
// the path table turns the offered path down.
void Transport::handle_announce_locked(const Packet& packet, const std::shared_ptr<Interface>& from) {
  if (packet.destination_type != DestinationType::SINGLE) return;
  for (auto& destination : destinations_) {
    if (destination->hash() == packet.destination_hash) return;  // our own, heard back
  }
  auto announce = validate_announce(packet);
  if (!announce) return;
  const KnownIdentity* known = identities_.find(packet.destination_hash);
  // The first key heard for a destination stays bound to it while the entry is remembered; an
  // announce with a different key changes nothing.
  if (known && known->identity.public_key() != announce->identity.public_key()) {
    log_->write(LOG_WARNING, "announce for " + prettyhexrep(packet.destination_hash) + " with another key rejected");
    return;
  }
  double now = steady_now();
  Bytes ratchet = announce->ratchet;
  // An announce without a ratchet keeps the one known before. It is copied before remember, which
  // may replace the entry that known points to.
  if (ratchet.empty() && known) ratchet = known->ratchet;
  identities_.remember(packet.destination_hash, KnownIdentity{announce->identity, announce->app_data, ratchet, now});
  PathEntry candidate;
  // A relayed announce names the relay as next hop; one heard directly uses the destination's own
  // hash.
  candidate.next_hop = packet.header_type == HeaderType::HEADER_2 ? packet.transport_id : packet.destination_hash;
  candidate.hops = packet.hops;
  candidate.interface = from;
  candidate.learned = now;
  candidate.expires = now + kPathExpiry;
  candidate.random_blobs = {announce->random_hash};
  candidate.announce_packet_hash = packet.hash();
  const PathEntry* previous = paths_.find(packet.destination_hash);
  // Both hops are copied now, because offer may overwrite the old entry and the candidate is moved
  // into it.
  const Bytes previous_hop = previous ? previous->next_hop : Bytes{};
  const Bytes next_hop = candidate.next_hop;
  if (paths_.offer(packet.destination_hash, std::move(candidate), announce->emitted(), now)) {
    // Links opened over the old path may lead nowhere now; their owners can tell and open anew.
    // So may links over the same path when the peer announced itself afresh (not in answer to a
    // path request): a node announces when it starts, and a node that started again has
    // forgotten every link it had.
    const bool fresh_start = !previous_hop.empty() && packet.context != context::PATH_RESPONSE;
    for (auto& [id, link] : links_) {
      if (link->initiator_ && link->destination_ && link->destination_->hash() == packet.destination_hash &&
          link->interface_ &&
          (fresh_start || link->interface_ != from || (!previous_hop.empty() && previous_hop != next_hop))) {
        link->path_moved_ = true;
      }
    }
    log_->write(LOG_DEBUG, "path to " + prettyhexrep(packet.destination_hash) + " is " +
                               std::to_string(packet.hops) + " hops via " + from->name());
  }
}

// Answers a request for one of our own destinations, on the interface it came from only. The
// answer is marked PATH_RESPONSE, so the receiver does not take it for a restart of this node.
void Transport::handle_path_request_locked(const Packet& packet, const std::shared_ptr<Interface>& from) {
  const Bytes& data = packet.data;
  if (data.size() <= TRUNCATED_HASH_LENGTH) return;  // no tag: ignored, as the reference does
  Bytes wanted = slice(data, 0, 16);
  // Two layouts are accepted: 32 bytes hold the hash and the tag, while in 48 bytes a further
  // 16-byte field sits between them and the tag starts at 32.
  Bytes tag = data.size() > 32 ? slice(data, 32, 16) : slice(data, 16, 16);
  if (tag.empty()) return;
  Bytes key = concat(wanted, tag);
  // The same request may arrive over several interfaces or relays; hash and tag together let it be
  // handled once.
  if (path_request_tags_.contains(key)) return;
  path_request_tags_.insert(key);
  for (auto& destination : destinations_) {
    if (destination->hash() == wanted && destination->direction() == Direction::IN &&
        destination->type() == DestinationType::SINGLE) {
      auto announced = announced_.find(wanted);
      send_announce_locked(destination, announced == announced_.end() ? Bytes{} : announced->second,
                           context::PATH_RESPONSE, from);
      return;
    }
  }
}

// Returns false, and does not keep the job, when the transport is stopping or kMaxQueuedWork jobs
// already wait.
bool Transport::post_work(std::function<void()> job) {
  {
    MutexLock lock(work_mutex_);
    if (work_stopping_) return false;
    if (work_.size() >= kMaxQueuedWork) {
      log_->write(LOG_WARNING, "request dropped: too many requests waiting");
      return false;
    }
    work_.push_back(std::move(job));
  }
  work_cv_.notify_one();
  return true;
}

// Runs jobs one at a time in the order posted. The queue is unlocked while a job runs, so a job
// may post another. On stop, jobs still queued are not run.
void Transport::worker_loop() {
  while (true) {
    std::function<void()> job;
    {
      MutexLock lock(work_mutex_);
      while (!work_stopping_ && work_.empty()) work_cv_.wait(work_mutex_);
      if (work_stopping_) return;
      job = std::move(work_.front());
      work_.pop_front();
    }
    // A job is application code (a handler) or one step of a transfer: whatever it throws is
    // logged and the loop goes on, so one bad job cannot end the process or stall the others.
    // Jobs take the transport's lock only through RAII guards, so nothing stays locked.
    try {
      job();
    } catch (const std::exception& e) {
      log_->write(LOG_ERROR, std::string("a background job failed: ") + e.what());
    } catch (...) {
      log_->write(LOG_ERROR, "a background job failed with an unknown exception");
    }
  }
}

// Only moves the next wake-up earlier; a later time is ignored because the earlier run comes first
// anyway.
void Transport::wake_jobs_by_locked(double at) {
  if (at >= next_wake_) return;
  next_wake_ = at;
  jobs_cv_.notify_all();
}

// Holds mutex_ except while waiting, so the timer methods see the tables unchanged by others
// during a run.
void Transport::job_loop() {
  MutexLock lock(mutex_);
  double last_run = steady_now();
  while (!stopping_) {
    // Every kJobInterval, and earlier when a time-out asked for it; a wake-up that only moved
    // the next deadline waits again.
    const double due = std::min(last_run + kJobInterval, next_wake_);
    double now = steady_now();
    if (now < due) {
      jobs_cv_.wait_for(mutex_, std::chrono::duration<double>(due - now));
      continue;
    }
    if (stopping_) break;
    last_run = now;
    // Reset before the timers run, so that a deadline they set during this run is kept for the
    // next one.
    next_wake_ = std::numeric_limits<double>::infinity();
    link_jobs_locked(now);
    path_jobs_locked(now);
    packet_receipt_jobs_locked(now);
    if (now >= last_cull_ + kCullInterval) {
      last_cull_ = now;
      paths_.cull(now, interfaces_);
    }
  }
}

}  // namespace murelin::rns
