// HDLC-like framing of packets on TCP streams: FLAG(0x7E) || escaped packet || FLAG, where
// 0x7D becomes 7D 5D and 0x7E becomes 7D 5E. No checksum, no length prefix.
#pragma once

#include <functional>

#include "mesh/rns/bytes.h"

namespace murelin::rns {

inline constexpr std::uint8_t HDLC_FLAG = 0x7E;
inline constexpr std::uint8_t HDLC_ESC = 0x7D;
inline constexpr std::uint8_t HDLC_ESC_MASK = 0x20;

// The framed wire bytes of one packet.
Bytes hdlc_frame(ByteView packet);

// Splits a byte stream into packets. Frames that are empty, of HEADER_MINSIZE bytes or less, or
// longer than max_frame are dropped; a buffer that grows past twice max_frame without a closing
// FLAG is discarded, so memory stays bounded whatever arrives. Not thread-safe: one per stream.
class HdlcDeframer {
 public:
  explicit HdlcDeframer(std::size_t max_frame) : max_frame_(max_frame) {}
  // Feeds received bytes; calls on_packet for every complete frame, in order.
  void feed(ByteView bytes, const std::function<void(Bytes)>& on_packet);

 private:
  std::size_t max_frame_;
  bool in_frame_ = false;
  bool escape_ = false;
  bool overflow_ = false;
  Bytes frame_;
};

}  // namespace murelin::rns
