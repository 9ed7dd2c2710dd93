// Links: encrypted two-way channels between this node and a destination.
// The initiator sends a link request (ephemeral X25519 and Ed25519 keys, 3 signalling bytes for
// the MTU), the responder proves it with the destination's identity key, the initiator answers
// with its measured RTT and both ends derive one 64-byte token key by HKDF over the X25519 secret
// salted with the link id. The initiator sends keepalives; a silent link goes stale and closes.
//
// A Link is created by the stack (Reticulum::establish_link, or an incoming request); callers
// hold it through a shared_ptr. Every public method is safe from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/value.h"
#include "mesh/rns/bytes.h"
#include "mesh/rns/destination.h"
#include "mesh/rns/identity.h"
#include "mesh/rns/interface.h"
#include "mesh/rns/request.h"
#include "mesh/rns/token.h"

namespace murelin::rns {

class Transport;
struct LinkResources;

enum class LinkStatus { PENDING = 0, HANDSHAKE = 1, ACTIVE = 2, STALE = 3, CLOSED = 4 };

inline constexpr double KEEPALIVE_MAX = 360;
inline constexpr double KEEPALIVE_MIN = 5;
// A request whose answer has not begun after this many round trips is taken as lost...
inline constexpr double REQUEST_REPEAT_RTTS = 4;
// ...but never before this many seconds: the peer needs time to build and advertise a large answer.
inline constexpr double REQUEST_REPEAT_MIN = 2;
// Link requests sent in all while no proof has come: the first and at most two more.
inline constexpr int LINK_TRIES = 3;
// A link request unproved after this many expected round trips of its path is taken as lost...
inline constexpr double LINK_TRY_RTTS = 4;
// ...but never before this many seconds: a responder that is busy (a Python node serving a
// transfer, a small board signing) takes well under a second to prove, so a proof later than
// this is lost rather than slow, and three tries still fit in the time callers wait for a link.
inline constexpr double LINK_TRY_MIN = 2;
// The seconds callers wait for a link (the site-list client's limit); all tries go out in the
// first two thirds of it, or of the stack's own establishment limit when that is shorter.
inline constexpr double LINK_WAIT = 15;
// Path requests sent in all while no answer has come, within the seconds callers wait for one.
inline constexpr int PATH_TRIES = 3;
inline constexpr double PATH_WAIT = 15;

// The 3 bytes that carry a link MTU and the encryption mode (1 = AES-256-CBC).
Bytes link_signalling_bytes(std::size_t mtu);
// Largest plaintext one link packet carries at a link MTU: floor((mtu-1-19-48)/16)*16 - 1.
std::size_t link_mdu(std::size_t mtu);
// The link id of a link request packet: TH of its hashable part without the signalling bytes.
Bytes link_id_from_request(const struct Packet& request);
// The 64-byte token key both ends derive: HKDF(64, X25519(private, peer_public), salt = link id).
// nullopt for a malformed or low-order peer key.
std::optional<Bytes> derive_link_key(ByteView private_key, ByteView peer_public, const Bytes& link_id);
// The data of a link proof: signature(64) || responder_public(32) || signalling, signed by the
// destination identity over link_id || responder_public || identity Ed25519 key || signalling.
Bytes make_link_proof_data(const Identity& identity, const Bytes& link_id, ByteView responder_public,
                           ByteView signalling);
// Whether proof data (96 or 99 bytes) carries a valid signature of the destination identity.
bool verify_link_proof_data(const Identity& destination_identity, const Bytes& link_id, ByteView proof_data);

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  LinkStatus status() const { return status_.load(); }
  // The link id. While the link is PENDING it is the id of the newest try (see below); once
  // active it is the id of the try that was proved, and never changes again.
  Bytes link_id() const;
  // Link requests sent so far (initiator: 1 to LINK_TRIES; 1 for a responder).
  int tries() const { return tries_.load(); }
  bool initiator() const { return initiator_; }
  // Round-trip time measured during the handshake, in seconds (0 before).
  double rtt() const { return rtt_.load(); }
  // The negotiated link MTU and the largest plaintext of one packet on it.
  std::size_t mtu() const { return mtu_.load(); }
  std::size_t mdu() const { return link_mdu(mtu()); }
  // The peer's identity, when it identified itself on the link.
  std::optional<Identity> remote_identity() const;

  // Sends a request and returns its receipt. A request too large for one packet travels as a
  // resource. The receipt fails at once when the link is not active, and after timeout_seconds
  // without a response; while a response resource is arriving, each part moves that time-out on.
  std::shared_ptr<RequestReceipt> request(const std::string& path, const Value& data, double timeout_seconds);

  // Sends data to the peer as a resource that answers no request (from either end of the link),
  // with metadata when given: any value, delivered beside the data. The peer takes it only when
  // its destination has a resource handler (Destination::set_resource_handler); otherwise it
  // refuses it and the receipt fails. The receipt fails at once when the link is not active.
  // Throws murelin::ValueError when the packed metadata exceeds RESOURCE_METADATA_MAX_SIZE.
  std::shared_ptr<ResourceReceipt> send_resource(Bytes data, const std::optional<Value>& metadata = std::nullopt);

  // Sends the request of receipt again, byte for byte, so that the peer sees the same request id
  // and answers it once (a peer that already has it drops the copy as a duplicate packet; this
  // stack answers a repeat from what it remembers, see below). Our RTT packet goes again first,
  // also byte for byte: a reference responder ignores requests until it has that packet. The
  // receipt keeps its deadline. Returns false, sending nothing, when the request travelled as a
  // resource (which repeats its own parts), when any part of its answer has come (the receipt
  // is no longer SENT), or when the link is neither ACTIVE nor STALE.
  //
  // As the answering side, a link takes a repeated request id as the same request: while its
  // handler runs or its response resource is under way the repeat is ignored; a response that
  // went as one packet is sent again as it was, and one whose handler sent nothing (it returned
  // null or threw) is dropped. The handler never runs twice for one id, unless its response
  // resource failed: the id is then forgotten. The link remembers the last 64 ids it served.
  bool repeat_request(const RequestReceipt& receipt);
  // How long to wait for the start of an answer before repeating a request: REQUEST_REPEAT_RTTS
  // round trips, at least REQUEST_REPEAT_MIN seconds.
  double request_repeat_interval() const;
  // Whether a newer announce of the peer moved its path off the interface or next hop this link
  // uses, or came over the same path as a fresh announce (not an answer to a path request), as
  // a peer that started again sends it (initiator only): the link most likely leads nowhere any
  // more.
  bool path_moved() const { return path_moved_.load(); }

  // Link establishment through lost packets (initiator): when no proof has come after
  // link_try_interval (a few expected round trips of the path, from its hop count and the speed
  // of the interface, or the round trip of the last link to the same peer; never less than
  // LINK_TRY_MIN), a new link request goes out, with a new ephemeral key and so a new link id:
  // a node that saw the first copy would drop the same bytes again as a duplicate, at the
  // responder and at every transport node on the way. At most LINK_TRIES requests go out before
  // the establishment limit. The first valid proof for any try makes the link ACTIVE under that
  // try's id; a proof that comes later for another try is answered with a link close under that
  // try's key, so the responder does not keep a second link open. A responder that already
  // proved a link id proves a repeat of the same request again, without a second link.
  double link_try_interval() const { return try_interval_.load(); }

  // Reveals identity to the responder (initiator only; ignored otherwise).
  void identify(const Identity& identity);

  // Closes the link, telling the peer. Idempotent.
  void teardown();

 private:
  friend class Transport;
  Link(std::weak_ptr<Transport> transport, Bytes link_id, bool initiator);

  std::weak_ptr<Transport> transport_;
  Bytes link_id_;
  bool initiator_;
  std::atomic<LinkStatus> status_{LinkStatus::PENDING};
  std::atomic<double> rtt_{0};
  std::atomic<std::size_t> mtu_{500};
  std::atomic<bool> path_moved_{false};
  std::atomic<int> tries_{1};
  std::atomic<double> try_interval_{LINK_TRY_MIN};
  mutable Mutex id_mutex_;  // link_id_ changes between tries; written under both locks

  // Everything below is guarded by the transport's lock.
  std::shared_ptr<Destination> destination_;  // initiator: the remote one; responder: ours
  std::shared_ptr<Interface> interface_;       // the attached interface
  Bytes ephemeral_x25519_private_;
  Bytes ephemeral_ed25519_seed_;               // initiator's signing key for link proofs
  Bytes peer_x25519_public_;
  Bytes peer_ed25519_public_;
  Bytes signalling_;
  std::optional<Token> token_;
  mutable Mutex identity_mutex_;  // remote_identity_ is read without the transport lock
  std::optional<Identity> remote_identity_ GUARDED_BY(identity_mutex_);
  std::uint8_t hops_ = 1;
  // Initiator: the earlier tries of a link that is or was PENDING, kept until their proof could
  // no longer come, so that a late proof is recognised.
  struct EarlierTry {
    Bytes link_id;
    Bytes x25519_private;
    double sent = 0;
  };
  std::vector<EarlierTry> earlier_tries_;
  double next_try_ = 0;       // steady seconds when the next try goes out
  double link_window_ = 0;    // seconds the establishment of one try may take
  // Responder: the proof packet sent, so that a repeated request is proved again.
  Bytes proof_packet_;
  double request_time_ = 0;   // steady seconds when the request went out or came in
  double deadline_ = 0;       // establishment deadline
  double last_inbound_ = 0;
  double last_outbound_ = 0;
  double last_keepalive_ = 0;
  double stale_since_ = 0;
  double keepalive_ = KEEPALIVE_MAX;
  std::map<Bytes, std::shared_ptr<RequestReceipt>> pending_requests_;
  // Initiator: the packets of single-packet requests, by request id, kept for repeat_request
  // while their receipt is pending (entries of concluded receipts are pruned on each request).
  std::map<Bytes, Bytes> request_packets_;
  // Initiator: our RTT packet as it was sent (twice). A reference responder takes no request
  // before that packet made its link active, so a request repeat carries it again, byte for
  // byte: a responder that has it drops the copy as a duplicate.
  Bytes rtt_packet_;
  // Responder: the requests served lately on this link, by request id (at most
  // kMaxServedRequests, oldest evicted first), so that a repeat is not served twice.
  struct ServedRequest {
    enum class State { RUNNING, PACKET, RESOURCE, NOTHING } state = State::RUNNING;
    Bytes response_packet;  // the raw packet of a response sent as one packet
  };
  std::map<Bytes, ServedRequest> served_requests_;
  std::deque<Bytes> served_order_;
  std::shared_ptr<LinkResources> resources_;  // resources under way on this link
};

}  // namespace murelin::rns
