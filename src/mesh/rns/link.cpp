/*
 * Runs the handshake, traffic and closing of encrypted links, for the end that asks and the end
 * that answers. The Link methods mostly forward to the Transport, which they hold weakly; the
 * Transport methods ending in _locked work on shared tables and expect its mutex_ to be held.
 * establish_link sends a request, handle_link_request_locked answers with a signed proof,
 * handle_link_proof_locked activates the initiator and sends its RTT, and handle_link_data_locked
 * activates the responder and dispatches later packets. links_ finds a link by its current id,
 * link_tries_ by the ids of its superseded requests. link_jobs_locked drives retries, keepalives
 * and time-outs.
 */
#include "mesh/rns/link.h"

#include <algorithm>

#include "mesh/rns/crypto.h"
#include "mesh/rns/link_resources.h"
#include "mesh/rns/msgpack_codec.h"
#include "mesh/rns/packet.h"
#include "mesh/rns/transport.h"

namespace murelin::rns {

namespace {
// Counts the entries of links_ in both directions and in every state. At the limit an outgoing
// link is returned CLOSED, while an incoming request may push out an unfinished handshake.
constexpr std::size_t kMaxLinks = 256;
// Both ends refuse a signalled MTU below this. It also keeps the unsigned subtraction in link_mdu
// from wrapping: 128 still leaves 47 bytes of plaintext.
constexpr std::size_t kMinLinkMtu = 128;

// Scales linearly with the round trip, reaching the maximum at 1.75 s. An RTT of 0.1 s gives about
// 20.6 s, and anything under roughly 0.024 s is held at the 5 s minimum.
double keepalive_for(double rtt) { return std::clamp(rtt * KEEPALIVE_MAX / 1.75, KEEPALIVE_MIN, KEEPALIVE_MAX); }

// Reads the low 21 bits of the big-endian value; the top 3 bits of the first byte are the mode and
// are masked off. The caller must pass at least 3 bytes.
std::size_t mtu_from_signalling(ByteView signalling) {
  return (static_cast<std::size_t>(signalling[0]) << 16 | static_cast<std::size_t>(signalling[1]) << 8 | signalling[2]) &
         0x1FFFFF;
}
int mode_from_signalling(ByteView signalling) { return signalling[0] >> 5; }
}  // namespace

// Mode 1 sits in bit 21, just above the MTU. For 500 the value is 0x2001F4, sent as 20 01 F4;
// reading it back gives 0x20 >> 5 = 1 and 0x1F4 = 500. An MTU wider than 21 bits would lose its
// upper bits.
Bytes link_signalling_bytes(std::size_t mtu) {
  std::uint32_t value = (static_cast<std::uint32_t>(mtu) & 0x1FFFFF) | (1u << 21);
  return Bytes{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
               static_cast<std::uint8_t>(value)};
}

// Rounds down to whole 16-byte cipher blocks before taking one byte off. For 500: 432 bytes
// remain, which is 27 full blocks, so the result is 431.
std::size_t link_mdu(std::size_t mtu) { return (mtu - 1 - HEADER_MINSIZE - TOKEN_OVERHEAD) / 16 * 16 - 1; }

// Both ends compute the id on their own, so it is never sent in the request. Data of 67 bytes has
// 3 cut off the end of the hashable part, so the id depends on the keys and not on the offered
// MTU.
Bytes link_id_from_request(const Packet& request) {
  Bytes hashable = request.hashable_part();
  std::size_t extra = request.data.size() > 64 ? request.data.size() - 64 : 0;
  hashable.resize(hashable.size() - extra);
  return truncated_hash(hashable);
}

// With the link id as salt, the key belongs to one request. A proof for an earlier try therefore
// needs that try's own private key and id to arrive at the responder's key.
std::optional<Bytes> derive_link_key(ByteView private_key, ByteView peer_public, const Bytes& link_id) {
  auto shared = x25519_exchange(private_key, peer_public);
  if (!shared) return std::nullopt;
  return hkdf(64, *shared, link_id);
}

// The identity's Ed25519 key is signed but not carried, since the initiator already knows it.
// Signing the signalling bytes too means that an MTU changed on the way breaks the signature. The
// result is 96 bytes, or 99 with signalling.
Bytes make_link_proof_data(const Identity& identity, const Bytes& link_id, ByteView responder_public,
                           ByteView signalling) {
  Bytes signature = identity.sign(concat(link_id, responder_public, identity.ed25519_public(), signalling));
  return concat(signature, responder_public, signalling);
}

bool verify_link_proof_data(const Identity& destination_identity, const Bytes& link_id, ByteView proof_data) {
  // Must come before the slicing below, which needs at least 96 bytes. With exactly 96 the last
  // subspan is empty, which matches a proof made without signalling.
  if (proof_data.size() != 96 && proof_data.size() != 99) return false;
  Bytes signed_data =
      concat(link_id, proof_data.subspan(64, 32), destination_identity.ed25519_public(), proof_data.subspan(96));
  return destination_identity.verify(proof_data.first(64), signed_data);
}

Link::Link(std::weak_ptr<Transport> transport, Bytes link_id, bool initiator)
    : transport_(std::move(transport)),
      link_id_(std::move(link_id)),
      initiator_(initiator),
      resources_(std::make_shared<LinkResources>()) {}

// Returns a copy made under the identity's own mutex, so callers neither wait for the transport's
// lock nor hold a reference that a later identification could change.
std::optional<Identity> Link::remote_identity() const {
  MutexLock lock(identity_mutex_);
  return remote_identity_;
}

// A caller gets a receipt even when the transport is gone; that one has already failed, so nobody
// waits on it until a time-out.
std::shared_ptr<RequestReceipt> Link::request(const std::string& path, const Value& data, double timeout_seconds) {
  if (auto transport = transport_.lock()) return transport->link_request(shared_from_this(), path, data, timeout_seconds);
  auto receipt = std::make_shared<RequestReceipt>(Bytes{}, 0);
  receipt->conclude_failed("the stack has stopped");
  return receipt;
}

std::shared_ptr<ResourceReceipt> Link::send_resource(Bytes data, const std::optional<Value>& metadata) {
  if (auto transport = transport_.lock()) return transport->link_send_resource(shared_from_this(), std::move(data), metadata);
  auto receipt = std::make_shared<ResourceReceipt>();
  receipt->conclude_failed("the stack has stopped");
  return receipt;
}

bool Link::repeat_request(const RequestReceipt& receipt) {
  auto transport = transport_.lock();
  return transport && transport->link_repeat_request(shared_from_this(), receipt);
}

// With an RTT of 0.1 s the four round trips come to 0.4 s and the 2 s minimum applies; with 1 s
// the interval is 4 s.
double Link::request_repeat_interval() const { return std::max(REQUEST_REPEAT_RTTS * rtt(), REQUEST_REPEAT_MIN); }

void Link::identify(const Identity& identity) {
  if (auto transport = transport_.lock()) transport->link_identify(shared_from_this(), identity);
}

void Link::teardown() {
  if (auto transport = transport_.lock()) transport->link_teardown(shared_from_this());
  // Has to follow the transport's teardown: close_link_locked returns at once for a CLOSED link,
  // so setting this first would suppress the close packet and the cleanup. It also marks the link
  // closed when the transport no longer exists.
  status_ = LinkStatus::CLOSED;
}

// Takes only id_mutex_, because callers here do not hold the transport's lock. Code that does hold
// that lock reads link_id_ directly, as writes happen under both.
Bytes Link::link_id() const {
  MutexLock lock(id_mutex_);
  return link_id_;
}

// Returns without waiting for the proof, normally with a PENDING link that the caller watches
// through status(). It throws for a destination that is null, not SINGLE or not outbound, before
// any state changes.
std::shared_ptr<Link> Transport::establish_link(const std::shared_ptr<Destination>& destination) {
  if (!destination || destination->type() != DestinationType::SINGLE || destination->direction() != Direction::OUT) {
    throw std::invalid_argument("links are established to outbound single destinations");
  }
  MutexLock lock(mutex_);
  std::shared_ptr<Link> link(new Link(weak_from_this(), {}, true));
  const PathEntry* path = paths_.find(destination->hash());
  // Offer the MTU of the interface the request leaves on, as the reference does.
  std::size_t mtu = MTU;
  if (path && path->interface && path->interface->online()) mtu = std::max(MTU, path->interface->hw_mtu());
  // Made once per link and kept across tries, unlike the X25519 key. The responder recognises
  // handshakes of the same initiator by the public half of it.
  link->ephemeral_ed25519_seed_ = ed25519_generate_seed();
  link->signalling_ = link_signalling_bytes(mtu);
  link->mtu_ = mtu;
  link->destination_ = destination;
  link->hops_ = path ? path->hops : 1;
  double now = steady_now();
  // Allows 6 s plus 6 s per hop, so 12 s for one hop and 24 s for three. A hop count of 0 counts
  // as one.
  link->link_window_ = 6.0 + 6.0 * std::max<int>(1, link->hops_);
  // Set once for the whole link; further tries do not move it.
  link->deadline_ = now + link->link_window_;
  // Needs destination_ and link_window_, so it must come after both are set.
  link->try_interval_ = link_try_interval_locked(*link, path);
  // A full table does not throw: the caller receives a CLOSED link for which nothing was sent or
  // registered.
  if (links_.size() >= kMaxLinks) {
    link->status_ = LinkStatus::CLOSED;
    return link;
  }
  // The field starts at 1 for responders, so it is cleared here and the first send brings it back
  // to 1.
  link->tries_ = 0;
  send_link_try_locked(link, now);
  return link;
}

// Gives the wait between two requests of one link. Without a measured RTT or a known path the
// expectation stays 0, and the result is LINK_TRY_MIN.
double Transport::link_try_interval_locked(const Link& link, const PathEntry* path) const {
  // The expected round trip: the last link's to this peer when there was one, otherwise a
  // request and a proof of at most one MTU each crossing every hop at the interface's speed.
  double expected = 0;
  auto measured = link_rtts_.find(link.destination_->hash());
  if (measured != link_rtts_.end()) {
    expected = measured->second;
  } else if (path && path->interface) {
    // Two packets of MTU bytes per hop, in bits over the interface's speed. With an MTU of 500 and
    // 62500 bit/s a hop costs 0.128 s; four times that is 0.512 s, which the clamp raises to 2 s.
    expected = std::max<int>(1, path->hops) * 2 * (8.0 * MTU / path->interface->bitrate());
  }
  // Spreads the two gaps between three tries over two thirds of the shorter limit. One hop has a
  // 12 s window, so the cap is 12 * 2 / 3 / 2 = 4 s and the last try leaves by second 8.
  const double cap = std::min(LINK_WAIT, link.link_window_) * 2 / 3 / (LINK_TRIES - 1);
  return std::clamp(LINK_TRY_RTTS * expected, LINK_TRY_MIN, std::max(cap, LINK_TRY_MIN));
}

// Sends the first request or a further one. Because it replaces the link's entry in links_, it
// must not run while that map is being iterated, and the caller must pass a shared_ptr of its own
// rather than the one stored in the map.
void Transport::send_link_try_locked(const std::shared_ptr<Link>& link, double now) {
  // The id is empty only before the first try. Afterwards the outgoing id, key and send time are
  // set aside before being overwritten, since a proof for that request can still arrive and can be
  // answered only with them.
  if (!link->link_id_.empty()) {
    link->earlier_tries_.push_back({link->link_id_, link->ephemeral_x25519_private_, link->request_time_});
    link_tries_[link->link_id_] = link;
    links_.erase(link->link_id_);
  }
  link->ephemeral_x25519_private_ = x25519_generate_private();
  Packet request;
  request.packet_type = PacketType::LINKREQUEST;
  request.destination_type = DestinationType::SINGLE;
  request.destination_hash = link->destination_->hash();
  request.data = concat(x25519_public(link->ephemeral_x25519_private_), ed25519_public(link->ephemeral_ed25519_seed_),
                        link->signalling_);
  {
    // Held just for the write, so that link_id() on another thread does not read a half-changed
    // id.
    MutexLock id_lock(link->id_mutex_);
    link->link_id_ = link_id_from_request(request);
  }
  link->request_time_ = now;
  link->next_try_ = now + link->try_interval_;
  ++link->tries_;
  links_[link->link_id_] = link;
  if (link->tries_ > 1) {
    log_->write(LOG_VERBOSE, "link request to " + prettyhexrep(link->destination_->hash()) + " unproved: try " +
                                 std::to_string(link->tries_.load()) + " as " + prettyhexrep(link->link_id_));
  }
  route_single_locked(std::move(request));
}

// Removes tries whose window has passed, or all of them whatever their age. link_tries_ and
// earlier_tries_ are trimmed together: an entry left in link_tries_ would keep finding the link,
// and keep it alive, under an id it no longer knows.
void Transport::drop_earlier_tries_locked(Link& link, double now, bool all) {
  auto& tries = link.earlier_tries_;
  for (auto it = tries.begin(); it != tries.end();) {
    if (all || now >= it->sent + link.link_window_) {
      link_tries_.erase(it->link_id);
      it = tries.erase(it);
    } else {
      ++it;
    }
  }
}

void Transport::handle_link_request_locked(const Packet& packet, const std::shared_ptr<Destination>& destination,
                                           const std::shared_ptr<Interface>& from) {
  // Two 32-byte keys, with or without 3 signalling bytes. The fixed-offset slices further down
  // rely on this check.
  if (packet.data.size() != 64 && packet.data.size() != 67) return;
  Bytes link_id = link_id_from_request(packet);
  if (auto known = links_.find(link_id); known != links_.end()) {
    // The same request again: our proof was lost on the way (or the request was repeated as it
    // was). The link is the same one; prove it again, as it was proved.
    const std::shared_ptr<Link>& proved = known->second;
    // The stored packet can be reused because the link still holds the key derived for that proof.
    // A repeat for a link in another state is ignored, and in no case does it create a second
    // link.
    if (!proved->initiator_ && proved->status_ == LinkStatus::HANDSHAKE && !proved->proof_packet_.empty()) {
      log_->write(LOG_VERBOSE, "link " + prettyhexrep(link_id) + " requested again: proved again");
      send_raw_locked(proved->proof_packet_, from);
      proved->last_outbound_ = steady_now();
    }
    return;
  }
  if (links_.size() >= kMaxLinks) {
    // Make room by dropping the oldest handshake that never completed, so that a burst of
    // requests that are never followed up cannot lock everyone else out.
    std::shared_ptr<Link> oldest;
    for (auto& [id, candidate] : links_) {
      if (candidate->status_ == LinkStatus::HANDSHAKE && (!oldest || candidate->request_time_ < oldest->request_time_)) {
        oldest = candidate;
      }
    }
    if (!oldest) {
      log_->write(LOG_WARNING, "link request refused: too many links");
      return;
    }
    // oldest is a separate shared_ptr, so the link outlives its removal from links_ during the
    // call.
    close_link_locked(oldest, false);
  }
  std::size_t mtu = MTU;
  Bytes signalling;
  if (packet.data.size() == 67) {
    ByteView requested = ByteView(packet.data).subspan(64, 3);
    if (mode_from_signalling(requested) != 1) return;  // only AES-256-CBC exists
    // The smaller of the offer and what the receiving interface carries: an offer of 1064 over an
    // interface of 500 becomes 500. The proof then carries this value back to the initiator.
    mtu = std::min(mtu_from_signalling(requested), from->hw_mtu());
    if (mtu < kMinLinkMtu) return;
    signalling = link_signalling_bytes(mtu);
  }
  // Stays out of links_ until the key is derived, so a malformed peer key leaves no half-built
  // entry behind.
  std::shared_ptr<Link> link(new Link(weak_from_this(), link_id, false));
  link->ephemeral_x25519_private_ = x25519_generate_private();
  link->peer_x25519_public_ = slice(packet.data, 0, 32);
  link->peer_ed25519_public_ = slice(packet.data, 32, 32);
  auto key = derive_link_key(link->ephemeral_x25519_private_, link->peer_x25519_public_, link_id);
  if (!key) return;
  link->token_.emplace(*key);
  link->signalling_ = signalling;
  link->mtu_ = mtu;
  link->destination_ = destination;
  link->interface_ = from;
  link->hops_ = packet.hops;
  double now = steady_now();
  link->request_time_ = now;
  link->last_inbound_ = now;
  // Gives the initiator's answer 6 s per hop plus 360 s, so 366 s for one hop. When it passes,
  // link_jobs_locked closes the handshake without telling the peer.
  link->deadline_ = now + 6.0 * std::max<int>(1, packet.hops) + KEEPALIVE_MAX;
  link->status_ = LinkStatus::HANDSHAKE;

  Packet proof;
  proof.packet_type = PacketType::PROOF;
  proof.destination_type = DestinationType::LINK;
  proof.destination_hash = link_id;
  proof.context = context::LRPROOF;
  proof.data = make_link_proof_data(*destination->identity(), link_id, x25519_public(link->ephemeral_x25519_private_),
                                    signalling);
  links_[link_id] = link;
  // Packed before the packet is moved away on the next line, so a repeated request can be answered
  // with these bytes.
  link->proof_packet_ = proof.pack();
  transmit_locked(std::move(proof), from);
  link->last_outbound_ = now;
  log_->write(LOG_VERBOSE, "link " + prettyhexrep(link_id) + " requested");
}

// Accepts a proof for the newest try or for an earlier one. The link's state is left alone until
// sizes, signalling, signature and key have passed, so a bad proof does not disturb a link that is
// still waiting.
void Transport::handle_link_proof_locked(const Packet& packet, const std::shared_ptr<Interface>& from) {
  const Bytes& proved_id = packet.destination_hash;
  std::shared_ptr<Link> link;
  if (auto it = links_.find(proved_id); it != links_.end()) {
    link = it->second;
  } else if (auto earlier = link_tries_.find(proved_id); earlier != link_tries_.end()) {
    link = earlier->second;
  }
  if (!link || !link->initiator_) return;
  // The ephemeral key and send time of the try this proof answers.
  auto earlier = std::find_if(link->earlier_tries_.begin(), link->earlier_tries_.end(),
                              [&](const Link::EarlierTry& t) { return t.link_id == proved_id; });
  const bool current = proved_id == link->link_id_;
  if (!current && earlier == link->earlier_tries_.end()) return;
  // A repeated proof of the try that already won ends here, so the link is not activated twice and
  // its RTT is not measured again.
  if (current && link->status_ != LinkStatus::PENDING) return;
  if (packet.data.size() != 96 && packet.data.size() != 99) return;
  ByteView data(packet.data);
  Bytes signalling = slice(data, 96, 3);
  std::size_t mtu = MTU;
  if (!signalling.empty()) {
    if (mode_from_signalling(signalling) != mode_from_signalling(link->signalling_)) return;
    mtu = mtu_from_signalling(signalling);
    // The responder may only lower what we offered.
    if (mtu > mtu_from_signalling(link->signalling_) || mtu < kMinLinkMtu) return;
  }
  Bytes peer_public = slice(data, 64, 32);
  if (!verify_link_proof_data(*link->destination_->identity(), proved_id, data)) return;
  // The proof answers one particular request, so the key must come from the private key sent with
  // that request. For an earlier try the current ephemeral key would give a different secret.
  const Bytes& private_key = current ? link->ephemeral_x25519_private_ : earlier->x25519_private;
  auto key = derive_link_key(private_key, peer_public, proved_id);
  if (!key) return;
  double now = steady_now();
  if (!current && link->status_ != LinkStatus::PENDING) {
    // A late proof of a try the link did not take: the responder holds a link under that id
    // that nobody will use. Close it there under its own key.
    Packet close;
    close.packet_type = PacketType::DATA;
    close.destination_type = DestinationType::LINK;
    close.destination_hash = proved_id;
    close.context = context::LINKCLOSE;
    // The payload is the id itself, which the responder compares with its own link id before
    // closing. The temporary Token leaves the key of the link in use untouched.
    close.data = Token(*key).encrypt(proved_id);
    transmit_locked(std::move(close), from);
    link_tries_.erase(proved_id);
    link->earlier_tries_.erase(earlier);
    log_->write(LOG_VERBOSE, "link " + prettyhexrep(proved_id) + " proved late: closed");
    return;
  }
  if (!current) {
    // An earlier try was proved first: the link takes its id and key.
    Link::EarlierTry taken = std::move(*earlier);
    // Entry and iterator are gone after this, and the push_back below may move the vector, so id,
    // key and time were first moved into taken. private_key refers into the same entry and must
    // not be used from here on.
    link->earlier_tries_.erase(earlier);
    link_tries_.erase(taken.link_id);
    // The two tries trade places: the newest, still unproved one becomes an earlier try, so that
    // its proof, if it comes, is recognised and answered with a close.
    link->earlier_tries_.push_back({link->link_id_, link->ephemeral_x25519_private_, link->request_time_});
    link_tries_[link->link_id_] = link;
    links_.erase(link->link_id_);
    {
      MutexLock id_lock(link->id_mutex_);
      link->link_id_ = taken.link_id;
    }
    link->ephemeral_x25519_private_ = std::move(taken.x25519_private);
    // The RTT below must count from the request that was proved. If tries left at 0 s and 4 s and
    // the first is proved at 4.5 s, the RTT is 4.5 s and not 0.5 s.
    link->request_time_ = taken.sent;
    links_[link->link_id_] = link;
  }
  link->token_.emplace(*key);
  link->peer_x25519_public_ = peer_public;
  double rtt = now - link->request_time_;
  link->rtt_ = rtt;
  link->mtu_ = mtu;
  link->interface_ = from;
  link->hops_ = packet.hops;
  link->last_inbound_ = now;
  link->keepalive_ = keepalive_for(rtt);
  link->status_ = LinkStatus::ACTIVE;
  // Bounds the map. Clearing it loses only estimates: the next link to a peer falls back to the
  // path's hops and speed.
  if (link_rtts_.size() >= 4096) link_rtts_.clear();
  link_rtts_[link->destination_->hash()] = rtt;
  // The responder only takes requests once it has our RTT, so it goes first, and twice: a
  // reference responder that lost it ignores our request and then drops every byte-identical
  // repeat of it as a duplicate, so one lost packet would cost the whole request. A responder
  // that has the first copy drops the second as a duplicate.
  Packet rtt_packet = link_data_packet_locked(*link, context::LRRTT, pack_value(Value(rtt)));
  // Packed once before the move, so that the second copy and later request repeats carry the same
  // bytes.
  link->rtt_packet_ = rtt_packet.pack();
  link->last_outbound_ = now;
  transmit_locked(std::move(rtt_packet), link->interface_);
  send_raw_locked(link->rtt_packet_, link->interface_);
  log_->write(LOG_VERBOSE, "link " + prettyhexrep(link->link_id_) + " established after " +
                               std::to_string(link->tries_.load()) + (link->tries_ == 1 ? " try" : " tries"));
}

// Builds the packet without sending it, for callers that need its packed bytes. With encrypt set
// the link must already have its token, which is not checked here; send_link_packet_locked does
// check.
Packet Transport::link_data_packet_locked(const Link& link, std::uint8_t ctx, ByteView payload, bool encrypt) const {
  Packet packet;
  packet.packet_type = PacketType::DATA;
  packet.destination_type = DestinationType::LINK;
  packet.destination_hash = link.link_id_;
  packet.context = ctx;
  packet.data = encrypt ? link.token_->encrypt(payload) : Bytes(payload.begin(), payload.end());
  return packet;
}

void Transport::send_link_packet_locked(Link& link, std::uint8_t ctx, ByteView payload, bool encrypt) {
  // A PENDING link has neither token nor interface yet, so sending on it does nothing.
  if (!link.token_ || !link.interface_) return;
  link.last_outbound_ = steady_now();
  transmit_locked(link_data_packet_locked(link, ctx, payload, encrypt), link.interface_);
}

void Transport::handle_link_data_locked(const Packet& packet, const std::shared_ptr<Interface>& from) {
  auto it = links_.find(packet.destination_hash);
  if (it == links_.end()) return;
  std::shared_ptr<Link> link = it->second;
  if (link->interface_ != from) {
    // Not on the link's interface: forget it so it can still arrive on the right one.
    packet_hashes_.erase(packet.hash());
    return;
  }
  if (!link->token_ || link->status_ == LinkStatus::PENDING) return;
  double now = steady_now();
  link->last_inbound_ = now;
  // Traffic from the peer revives a stale link, which cancels the close that link_jobs_locked
  // would otherwise make.
  if (link->status_ == LinkStatus::STALE) link->status_ = LinkStatus::ACTIVE;

  switch (packet.context) {
    case context::KEEPALIVE:
      // The initiator probes with FF and the responder answers FE. The initiator does nothing with
      // the answer here, because its arrival has already refreshed last_inbound_ above.
      if (!link->initiator_ && packet.data == Bytes{0xFF}) send_link_packet_locked(*link, context::KEEPALIVE, Bytes{0xFE}, false);
      return;
    case context::RESOURCE:
    case context::CACHE_REQUEST:
      handle_resource_packet_locked(link, packet);  // sent without link encryption
      return;
    case context::CHANNEL:
      return;  // channels are not taken by this stack
    default:
      break;
  }
  auto plaintext = link->token_->decrypt(packet.data);
  if (!plaintext) return;
  if (!link->initiator_ && link->status_ == LinkStatus::HANDSHAKE && packet.context != context::LRRTT) {
    // The initiator marks the link active before it sends its RTT packet, so its first request
    // can overtake that packet. A packet under the link key proves the handshake: take it.
    link->rtt_ = now - link->request_time_;
    link->keepalive_ = keepalive_for(link->rtt_);
    link->status_ = LinkStatus::ACTIVE;
    close_earlier_tries_locked(*link);
    log_->write(LOG_VERBOSE, "link " + prettyhexrep(link->link_id_) + " active");
  }
  switch (packet.context) {
    case context::LRRTT:
      // When another packet has already activated the link, this does nothing and the RTT measured
      // then stays.
      if (!link->initiator_ && link->status_ == LinkStatus::HANDSHAKE) {
        double measured = now - link->request_time_;
        double reported = 0;
        try {
          Value v = unpack_value(*plaintext);
          if (v.is_float()) reported = v.as_float();
        } catch (const std::exception&) {
        }
        // Takes the slower of both measurements, with the peer's figure held to 0 to 60 s.
        // Measured 0.3 and reported 0.5 gives 0.5; a report of 500 counts as 60. A payload that is
        // no float, or cannot be unpacked, counts as 0 and leaves the measured time.
        double rtt = std::max(measured, std::clamp(reported, 0.0, 60.0));
        link->rtt_ = rtt;
        link->keepalive_ = keepalive_for(rtt);
        link->status_ = LinkStatus::ACTIVE;
        close_earlier_tries_locked(*link);
        log_->write(LOG_VERBOSE, "link " + prettyhexrep(link->link_id_) + " active");
      }
      return;
    case context::LINKCLOSE:
      // The peer has already closed its end, so no close packet goes back.
      if (*plaintext == link->link_id_) close_link_locked(link, false);
      return;
    case context::LINKIDENTIFY:
      // A 64-byte public key followed by a 64-byte signature. The signature covers the link id, so
      // an identification recorded on one link does not verify on another.
      if (!link->initiator_ && plaintext->size() == 128) {
        Identity identity = Identity::from_public_key(ByteView(*plaintext).first(64));
        if (identity.verify(ByteView(*plaintext).subspan(64), concat(link->link_id_, identity.public_key()))) {
          MutexLock identity_lock(link->identity_mutex_);
          link->remote_identity_ = identity;
        }
      }
      return;
    case context::REQUEST:
      // The request id is taken from the encrypted packet, so both ends compute the same one.
      handle_request_locked(link, packet.truncated_hash(), *plaintext);
      return;
    case context::RESPONSE:
      handle_response_locked(*link, *plaintext);
      return;
    case context::RESOURCE_ADV:
      handle_resource_advertisement_locked(link, *plaintext);
      return;
    case context::RESOURCE_REQ:
    case context::RESOURCE_HMU:
    case context::RESOURCE_ICL:
    case context::RESOURCE_RCL:
      handle_resource_control_locked(link, packet.context, *plaintext);
      return;
    default:
      return;
  }
}

// Expects active to be marked ACTIVE already; while still in HANDSHAKE it would match its own test
// and be closed. Matches are collected first because closing erases from links_.
void Transport::close_earlier_tries_locked(const Link& active) {
  // An initiator keeps its signing key from one try to the next, so handshakes under the same
  // key are its earlier tries, whose proofs it never got: nobody will use them.
  std::vector<std::shared_ptr<Link>> superseded;
  for (auto& [id, other] : links_) {
    if (!other->initiator_ && other->status_ == LinkStatus::HANDSHAKE &&
        other->peer_ed25519_public_ == active.peer_ed25519_public_ && other->destination_ == active.destination_) {
      superseded.push_back(other);
    }
  }
  for (auto& link : superseded) close_link_locked(link, false);
}

// Ends a link and releases what hangs on it: waiting receipts fail, resources are dropped, and its
// ids leave both tables. A second call does nothing. The caller must hold its own shared_ptr, as
// the link is still used after the map lets go of it.
void Transport::close_link_locked(const std::shared_ptr<Link>& link, bool tell_peer) {
  if (link->status_ == LinkStatus::CLOSED) return;
  if (tell_peer && link->token_ && link->status_ != LinkStatus::PENDING) {
    send_link_packet_locked(*link, context::LINKCLOSE, link->link_id_);
  }
  link->status_ = LinkStatus::CLOSED;
  for (auto& [id, receipt] : link->pending_requests_) receipt->conclude_failed("the link closed");
  link->pending_requests_.clear();
  drop_resources_locked(*link);
  // The time is ignored when all tries are dropped, hence the 0.
  drop_earlier_tries_locked(*link, 0, true);
  links_.erase(link->link_id_);
  log_->write(LOG_VERBOSE, "link " + prettyhexrep(link->link_id_) + " closed");
}

void Transport::link_teardown(const std::shared_ptr<Link>& link) {
  MutexLock lock(mutex_);
  close_link_locked(link, true);
}

void Transport::link_identify(const std::shared_ptr<Link>& link, const Identity& identity) {
  MutexLock lock(mutex_);
  // A STALE link is refused as well, and the caller is not told that nothing was sent.
  if (!link->initiator_ || link->status_ != LinkStatus::ACTIVE || !identity.has_private_key()) return;
  Bytes signature = identity.sign(concat(link->link_id_, identity.public_key()));
  send_link_packet_locked(*link, context::LINKIDENTIFY, concat(identity.public_key(), signature));
}

// Makes one timed pass over all links. Closing and retrying change links_, so links due for either
// are collected during the loop and handled after it.
void Transport::link_jobs_locked(double now) {
  std::vector<std::shared_ptr<Link>> to_close;
  std::vector<std::shared_ptr<Link>> to_close_silently;
  std::vector<std::shared_ptr<Link>> to_try_again;
  for (auto& [id, link] : links_) {
    LinkStatus status = link->status_;
    if (status == LinkStatus::PENDING || status == LinkStatus::HANDSHAKE) {
      if (now >= link->deadline_) {
        to_close_silently.push_back(link);
      } else if (link->initiator_ && link->tries_ < LINK_TRIES && now >= link->next_try_) {
        to_try_again.push_back(link);
      }
      // Links still being established skip the rest, so keepalives and staleness apply only after
      // activation.
      continue;
    }
    if (!link->earlier_tries_.empty()) drop_earlier_tries_locked(*link, now, false);
    resource_jobs_locked(link, now);
    for (auto r = link->pending_requests_.begin(); r != link->pending_requests_.end();) {
      if (r->second->status() == RequestStatus::READY || r->second->status() == RequestStatus::FAILED) {
        r = link->pending_requests_.erase(r);
      } else if (now >= r->second->deadline()) {
        r->second->conclude_failed("no response within the time-out");
        r = link->pending_requests_.erase(r);
      } else {
        ++r;
      }
    }
    // The second condition limits probes to one per keepalive period while the peer stays silent;
    // the first alone would send one on each pass.
    if (link->initiator_ && now >= link->last_inbound_ + link->keepalive_ &&
        now >= link->last_keepalive_ + link->keepalive_) {
      link->last_keepalive_ = now;
      send_link_packet_locked(*link, context::KEEPALIVE, Bytes{0xFF}, false);
    }
    // At an RTT of 0.1 s the keepalive is about 20.6 s, so a silent link turns stale after about
    // 41 s and is closed 0.1 * 4 + 5 = 5.4 s later. The test uses the status read at the start of
    // the pass, so a link is not marked stale and closed in the same one.
    double stale_time = 2 * link->keepalive_;
    if (status == LinkStatus::ACTIVE && now >= link->last_inbound_ + stale_time) {
      link->status_ = LinkStatus::STALE;
      link->stale_since_ = now;
    } else if (status == LinkStatus::STALE && now >= link->stale_since_ + link->rtt_ * 4 + 5) {
      to_close.push_back(link);
    }
  }
  for (auto& link : to_try_again) send_link_try_locked(link, now);
  for (auto& link : to_close_silently) {
    if (link->initiator_ && link->destination_) {
      // The path did not carry a link: forget it and ask again (at most every 20 s), as the
      // reference does, so a later attempt can find a better one.
      const Bytes& hash = link->destination_->hash();
      paths_.erase(hash);
      auto asked = last_path_request_.find(hash);
      if (asked == last_path_request_.end() || now - asked->second >= 20.0) {
        if (last_path_request_.size() >= 4096) last_path_request_.clear();
        last_path_request_[hash] = now;
        send_path_request_locked(hash, nullptr);
      }
    }
    close_link_locked(link, false);
  }
  // These links have a key and an interface, so the peer is sent a close packet in case it can
  // still hear this node.
  for (auto& link : to_close) close_link_locked(link, true);
}

}  // namespace murelin::rns
