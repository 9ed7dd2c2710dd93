// Single packets to SINGLE destinations outside links: sending with receipts, receiving with
// optional proofs, and matching proofs to receipts.
#include <algorithm>

#include "base/errors.h"
#include "mesh/rns/crypto.h"
#include "mesh/rns/proof.h"
#include "mesh/rns/transport.h"

namespace murelin::rns {

namespace {
constexpr std::size_t kMaxPacketReceipts = 1024;
}

// Arguments are checked before the lock is taken. The receipt is stored in the same locked section
// that routes the packet, and handle_proof_locked later finds it by packet hash.
std::shared_ptr<PacketReceipt> Transport::send_packet(const std::shared_ptr<Destination>& destination, const Bytes& data) {
  if (!destination || destination->type() != DestinationType::SINGLE || destination->direction() != Direction::OUT) {
    throw std::invalid_argument("single packets are sent to outbound single destinations");
  }
  if (data.size() > ENCRYPTED_MDU) throw ValueError("packet data too large for one packet");
  MutexLock lock(mutex_);
  const Identity& identity = *destination->identity();
  // The reference encrypts to the newest ratchet a destination announced, and a destination that
  // enforces ratchets drops anything else.
  std::optional<Bytes> ratchet;
  if (const KnownIdentity* known = identities_.find(destination->hash()); known && !known->ratchet.empty()) {
    ratchet = known->ratchet;
  }
  Packet packet;
  packet.packet_type = PacketType::DATA;
  packet.destination_type = DestinationType::SINGLE;
  packet.destination_hash = destination->hash();
  packet.data = identity.encrypt(data, ratchet);
  const PathEntry* path = paths_.find(destination->hash());
  // Three known hops give 6 + 18 = 24 s; with no known path one hop is assumed, giving 12 s.
  double timeout = 6.0 + 6.0 * (path ? path->hops : 1);
  // The hash has to be taken here, after the data is filled in and before the packet is moved into
  // routing.
  auto receipt = std::make_shared<PacketReceipt>(packet.hash(), identity, steady_now() + timeout);
  // At 1024 waiting receipts the one sent first is failed and dropped, even if its deadline has
  // not come, so its holder still sees an end.
  if (packet_receipts_.size() >= kMaxPacketReceipts) {
    packet_receipts_.front()->conclude(PacketStatus::FAILED);
    packet_receipts_.pop_front();
  }
  packet_receipts_.push_back(receipt);
  route_single_locked(std::move(packet));
  return receipt;
}

void Transport::handle_single_data_locked(const Packet& packet, const std::shared_ptr<Destination>& destination,
                                          const std::shared_ptr<Interface>& from) {
  auto plaintext = destination->identity()->decrypt(packet.data);
  if (!plaintext) return;
  Bytes hash = packet.hash();
  // The proof goes out on the interface the packet came from, before the handler has run, so it
  // confirms decryption and not processing.
  if (destination->prove_all()) transmit_locked(make_proof(*destination->identity(), packet), from);
  if (auto handler = destination->packet_handler()) {
    // Posted as work so that the handler does not run inside the locked path; the closure owns its
    // data and hash.
    post_work([handler = std::move(handler), data = std::move(*plaintext), hash] { handler(data, hash); });
  }
}

void Transport::handle_proof_locked(const Packet& packet) {
  for (auto it = packet_receipts_.begin(); it != packet_receipts_.end(); ++it) {
    const auto& receipt = *it;
    // A proof is addressed to the truncated hash of the packet it proves. This cheap comparison
    // comes first, and a proof that then fails validation leaves the receipt waiting.
    if (slice(receipt->packet_hash(), 0, TRUNCATED_HASH_LENGTH) != packet.destination_hash) continue;
    if (!validate_proof(receipt->destination_identity(), receipt->packet_hash(), packet)) continue;
    receipt->conclude(PacketStatus::DELIVERED);
    packet_receipts_.erase(it);
    return;
  }
}

// A receipt stays only while its deadline is ahead and its status is SENT; at now == deadline it
// already goes.
void Transport::packet_receipt_jobs_locked(double now) {
  auto expired = [now](const std::shared_ptr<PacketReceipt>& r) {
    if (now < r->deadline() && r->status() == PacketStatus::SENT) return false;
    r->conclude(PacketStatus::FAILED);
    return true;
  };
  packet_receipts_.erase(std::remove_if(packet_receipts_.begin(), packet_receipts_.end(), expired), packet_receipts_.end());
}

}  // namespace murelin::rns
