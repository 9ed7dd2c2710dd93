// HDLC deframing of a TCP stream: any bytes, fed in pieces, give only frames within the limit,
// and every frame re-framed and deframed again comes back unchanged.
#include <cstdint>
#include <cstdlib>

#include "mesh/rns/hdlc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murelin::rns;
  constexpr std::size_t kMaxFrame = 600;
  HdlcDeframer deframer(kMaxFrame);
  ByteView input(data, size);
  std::size_t step = size ? 1 + data[0] % 64 : 1;
  for (std::size_t at = 0; at < size; at += step) {
    deframer.feed(input.subspan(at, std::min(step, size - at)), [&](Bytes frame) {
      if (frame.size() > kMaxFrame) std::abort();
      HdlcDeframer again(kMaxFrame);
      int count = 0;
      again.feed(hdlc_frame(frame), [&](Bytes back) {
        if (back != frame) std::abort();
        ++count;
      });
      if (count != 1) std::abort();
    });
  }
  return 0;
}
