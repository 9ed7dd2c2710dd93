// Packet proofs: a PROOF packet addressed to TH(hashable part of the proved packet) whose data
// is the signature of the packet hash (implicit, 64 bytes) or packet hash || signature
// (explicit, 96 bytes). Receivers accept both.
#pragma once

#include "mesh/rns/identity.h"
#include "mesh/rns/packet.h"

namespace murelin::rns {

// The proof of packet by identity (which must hold its private key).
Packet make_proof(const Identity& identity, const Packet& proved, bool implicit = true);

// Whether proof proves the packet with the given full hash, signed by identity.
bool validate_proof(const Identity& identity, const Bytes& packet_hash, const Packet& proof);

}  // namespace murelin::rns
