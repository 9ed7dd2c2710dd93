// Receipts of single packets sent to a SINGLE destination: SENT until the destination proves the
// packet (DELIVERED) or the time runs out (FAILED). Safe to read from any thread.
#pragma once

#include <atomic>

#include "mesh/rns/bytes.h"
#include "mesh/rns/identity.h"

namespace murelin::rns {

enum class PacketStatus { FAILED = 0, SENT = 1, DELIVERED = 2 };

class PacketReceipt {
 public:
  PacketReceipt(Bytes packet_hash, Identity destination_identity, double deadline)
      : packet_hash_(std::move(packet_hash)), identity_(std::move(destination_identity)), deadline_(deadline) {}

  PacketStatus status() const { return status_.load(); }
  // The full (32-byte) hash of the packet, which its proof signs.
  const Bytes& packet_hash() const { return packet_hash_; }

  // Used by the stack; each returns false when the receipt was already concluded.
  bool conclude(PacketStatus status) {
    PacketStatus expected = PacketStatus::SENT;
    return status_.compare_exchange_strong(expected, status);
  }
  const Identity& destination_identity() const { return identity_; }
  double deadline() const { return deadline_; }

 private:
  Bytes packet_hash_;
  Identity identity_;
  double deadline_;  // steady seconds
  std::atomic<PacketStatus> status_{PacketStatus::SENT};
};

}  // namespace murelin::rns
