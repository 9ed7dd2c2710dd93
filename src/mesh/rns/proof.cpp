/*
 * Builds and checks the signed proof that a packet arrived, addressed to the truncated hash of
 * that packet.
 */
#include "mesh/rns/proof.h"

#include "mesh/rns/crypto.h"

namespace murelin::rns {

Packet make_proof(const Identity& identity, const Packet& proved, bool implicit) {
  Bytes hash = proved.hash();
  Packet proof;
  proof.packet_type = PacketType::PROOF;
  proof.destination_type = DestinationType::SINGLE;
  proof.destination_hash = slice(hash, 0, TRUNCATED_HASH_LENGTH);
  // The implicit form leaves out the hash, so its checker must already know which packet is meant.
  proof.data = implicit ? identity.sign(hash) : concat(hash, identity.sign(hash));
  return proof;
}

bool validate_proof(const Identity& identity, const Bytes& packet_hash, const Packet& proof) {
  if (proof.packet_type != PacketType::PROOF || packet_hash.size() != 32) return false;
  if (proof.destination_hash != slice(packet_hash, 0, TRUNCATED_HASH_LENGTH)) return false;
  // Length alone tells the two forms apart; any other size is refused.
  if (proof.data.size() == SIGNATURE_LENGTH) return identity.verify(proof.data, packet_hash);
  if (proof.data.size() == 32 + SIGNATURE_LENGTH) {
    // The carried hash must match before the signature is checked.
    return slice(proof.data, 0, 32) == packet_hash && identity.verify(slice(proof.data, 32), packet_hash);
  }
  return false;
}

}  // namespace murelin::rns
