// Addressing of the reference's AutoInterface (IPv6 link-local discovery): the multicast group
// and the discovery tokens, by the reference's rules (used by auto_interface.h).
#pragma once

#include <string>

#include "mesh/rns/bytes.h"

namespace murelin::rns {

// "ff" + type + scope + ":0:" + six 16-bit words of SHA-256(group_id)[2:14] in hex.
// address_type: '1' temporary (default) or '0' permanent; scope: '2' link (default), '4' admin,
// '5' site, '8' organisation, 'e' global.
std::string auto_interface_multicast_address(const std::string& group_id, char address_type = '1', char scope = '2');
// SHA-256(group_id || address text), the token a peer sends to make itself known.
Bytes auto_interface_discovery_token(const std::string& group_id, const std::string& link_local_address);

}  // namespace murelin::rns
