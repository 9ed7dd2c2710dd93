// Resource advertisements and what follows one: unpacking never crashes, an accepted one packs
// back to an equivalent advertisement, and a receiver built from it (within the limits the
// transport applies) takes hashmap updates and parts from the rest of the input safely.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "mesh/rns/resource.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murelin::rns;
  if (size < 2) return 0;
  std::size_t split = std::min<std::size_t>(size, 2 + (static_cast<std::size_t>(data[0]) << 8 | data[1]));
  ByteView advertisement_bytes(data + 2, split - 2);
  ByteView rest(data + split, size - split);
  auto advertisement = ResourceAdvertisement::unpack(advertisement_bytes);
  if (!advertisement) return 0;
  auto again = ResourceAdvertisement::unpack(advertisement->pack());
  if (!again || again->hash != advertisement->hash || again->parts != advertisement->parts ||
      again->map_hashes != advertisement->map_hashes || again->request_id != advertisement->request_id) {
    std::abort();
  }
  constexpr std::size_t kSdu = 464;
  if (advertisement->transfer_size > 3 * RESOURCE_MAX_EFFICIENT_SIZE) return 0;
  try {
    IncomingSegment segment(*advertisement, kSdu, 0);
    (void)segment.next_request();
    // The rest: alternating hashmap updates (prefixed with the hash) and parts.
    for (std::size_t at = 0; at + 1 < rest.size();) {
      std::size_t length = std::min<std::size_t>(rest[at], rest.size() - at - 1);
      ByteView piece = rest.subspan(at + 1, length);
      if (length % 2) {
        segment.hashmap_update(concat(advertisement->hash, piece));
      } else {
        segment.receive_part(piece, 0.0);
      }
      (void)segment.next_request();
      at += 1 + length;
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
