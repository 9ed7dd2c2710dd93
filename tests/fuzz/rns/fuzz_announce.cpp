// Announce validation of any packet: never crashes; an accepted announce names a destination
// that its identity and name hash really produce.
#include <cstdint>
#include <cstdlib>

#include "mesh/rns/announce.h"
#include "mesh/rns/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murelin::rns;
  auto packet = Packet::parse(ByteView(data, size));
  if (!packet) return 0;
  packet->packet_type = PacketType::ANNOUNCE;
  auto announce = validate_announce(*packet);
  if (!announce) return 0;
  if (announce->destination_hash != packet->destination_hash) std::abort();
  if (truncated_hash(concat(announce->name_hash, announce->identity.hash())) != announce->destination_hash) std::abort();
  return 0;
}
