/*
 * Derives the multicast group and the discovery tokens from SHA-256 hashes involving the group id.
 */
#include "mesh/rns/auto_interface_address.h"

#include <cstdio>

#include "mesh/rns/crypto.h"

namespace murelin::rns {

std::string auto_interface_multicast_address(const std::string& group_id, char address_type, char scope) {
  Bytes g = sha256(to_bytes(group_id));
  std::string address = std::string("ff") + address_type + scope + ":0";
  for (std::size_t i = 2; i < 14; i += 2) {
    char word[8];
    // Bytes 2 to 13 are taken as big-endian pairs; leading zeros are dropped, so 00 2f gives
    // ":2f".
    std::snprintf(word, sizeof word, ":%x", static_cast<unsigned>(g[i] << 8 | g[i + 1]));
    address += word;
  }
  return address;
}

Bytes auto_interface_discovery_token(const std::string& group_id, const std::string& link_local_address) {
  return sha256(to_bytes(group_id + link_local_address));
}

}  // namespace murelin::rns
