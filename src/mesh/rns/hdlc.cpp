#include "mesh/rns/hdlc.h"

#include "mesh/rns/packet.h"

namespace murelin::rns {

Bytes hdlc_frame(ByteView packet) {
  Bytes out;
  out.reserve(packet.size() + 8);
  out.push_back(HDLC_FLAG);
  for (std::uint8_t b : packet) {
    if (b == HDLC_FLAG || b == HDLC_ESC) {
      out.push_back(HDLC_ESC);
      out.push_back(b ^ HDLC_ESC_MASK);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(HDLC_FLAG);
  return out;
}

void HdlcDeframer::feed(ByteView bytes, const std::function<void(Bytes)>& on_packet) {
  for (std::uint8_t b : bytes) {
    if (b == HDLC_FLAG) {
      // A FLAG closes the current frame and opens the next one.
      if (in_frame_ && !overflow_ && frame_.size() > HEADER_MINSIZE && frame_.size() <= max_frame_) {
        on_packet(std::move(frame_));
      }
      frame_.clear();
      in_frame_ = true;
      escape_ = false;
      overflow_ = false;
      continue;
    }
    if (!in_frame_ || overflow_) continue;
    if (escape_) {
      b ^= HDLC_ESC_MASK;
      escape_ = false;
    } else if (b == HDLC_ESC) {
      escape_ = true;
      continue;
    }
    frame_.push_back(b);
    if (frame_.size() > 2 * max_frame_) {
      // Too long to be a packet: wait for the next FLAG without keeping the bytes.
      overflow_ = true;
      frame_.clear();
      frame_.shrink_to_fit();
    }
  }
}

}  // namespace murelin::rns
