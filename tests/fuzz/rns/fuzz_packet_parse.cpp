// Packet parsing: never crashes, and what parses packs back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "mesh/rns/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murelin::rns;
  auto packet = Packet::parse(ByteView(data, size));
  if (!packet) return 0;
  Bytes packed = packet->pack();
  if (packed != Bytes(data, data + size)) std::abort();
  (void)packet->hash();
  return 0;
}
