// Resources: data larger than one link packet, moved as an advertised, hashed, encrypted stream
// cut into parts that the receiver asks for a window at a time.
//
// This file holds the wire logic of one segment (at most RESOURCE_MAX_EFFICIENT_SIZE bytes of
// data) on each side, free of threads and sockets: the transport drives it (link_resources.cpp).
//   sender:   OutgoingSegment prepares the stream, parts, map hashes and advertisement, answers
//             part requests (with hashmap updates) and checks the proof.
//   receiver: IncomingSegment validates an advertisement, builds part requests, stores parts,
//             adapts its window and assembles, decrypts, decompresses and verifies the data.
// Neither class is thread-safe; the transport guards them with its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mesh/rns/bytes.h"
#include "mesh/rns/token.h"

namespace murelin::rns {

inline constexpr std::size_t RESOURCE_MAX_EFFICIENT_SIZE = 1048575;  // data bytes per segment
inline constexpr std::size_t RESOURCE_HASHMAP_MAX_LEN = 74;          // map hashes per advertisement / update
inline constexpr std::size_t RESOURCE_COLLISION_GUARD_SIZE = 224;
inline constexpr std::size_t RESOURCE_MAP_HASH_LENGTH = 4;
inline constexpr std::size_t RESOURCE_RANDOM_HASH_SIZE = 4;
// Largest packed metadata of a resource: its size travels in 3 bytes.
inline constexpr std::size_t RESOURCE_METADATA_MAX_SIZE = 16u * 1024 * 1024 - 1;
// Default largest total size a receiver accepts: room for any shared site list.
inline constexpr std::size_t DEFAULT_MAX_RESOURCE_SIZE = 64u * 1024 * 1024;

namespace resource_flag {
inline constexpr int ENCRYPTED = 0x01;
inline constexpr int COMPRESSED = 0x02;
inline constexpr int SPLIT = 0x04;
inline constexpr int IS_REQUEST = 0x08;
inline constexpr int IS_RESPONSE = 0x10;
inline constexpr int HAS_METADATA = 0x20;
}  // namespace resource_flag

// Bytes of stream per part at a link MTU: the same on both ends, or the transfer fails.
inline std::size_t resource_sdu(std::size_t link_mtu) { return link_mtu - 36; }

// bz2 at level 9, as the reference compresses.
Bytes bz2_compress(ByteView data);
// The decompressed data, or nullopt when the stream is malformed, does not end, or would
// decompress to more than limit bytes (checked while decompressing, so nothing larger is held).
std::optional<Bytes> bz2_decompress(ByteView data, std::size_t limit);

struct ResourceAdvertisement {
  std::uint64_t transfer_size = 0;  // t: bytes of this segment's stream
  std::uint64_t data_size = 0;      // d: bytes of data of all segments together
  std::uint64_t parts = 0;          // n
  Bytes hash;                       // h: 32 bytes, this segment's hash
  Bytes random_hash;                // r: 4 bytes
  Bytes original_hash;              // o: 32 bytes, the first segment's hash
  std::uint64_t segment = 1;        // i: 1-based
  std::uint64_t segments = 1;       // l
  std::optional<Bytes> request_id;  // q: 16 bytes for requests and responses
  int flags = 0;                    // f
  Bytes map_hashes;                 // m: the first up to 74 map hashes

  // msgpack map with the reference's keys in its order.
  Bytes pack() const;
  // nullopt for anything that is not a well-formed advertisement (wrong types or lengths,
  // segment outside 1..segments, no map hashes, more map hashes than parts). Never throws.
  static std::optional<ResourceAdvertisement> unpack(ByteView plaintext);
};

// One segment being sent.
class OutgoingSegment {
 public:
  // Prepares segment `segment` of `segments` of a resource whose data totals total_size bytes.
  // original_hash is the first segment's hash (empty for the first segment itself). The token is
  // the link's; sdu comes from resource_sdu. compress: try bz2 and keep it when it is shorter
  // (a large segment whose samples do not compress is sent as it is without a full try).
  OutgoingSegment(const Token& token, ByteView data, std::size_t total_size, std::size_t segment,
                  std::size_t segments, const Bytes& original_hash, const std::optional<Bytes>& request_id,
                  int role_flag, std::size_t sdu, bool compress);

  const Bytes& hash() const { return hash_; }
  const Bytes& original_hash() const { return original_hash_; }
  std::size_t part_count() const { return parts_.size(); }
  ByteView part(std::size_t index) const { return parts_[index]; }
  const ResourceAdvertisement& advertisement() const { return advertisement_; }
  std::size_t stream_size() const { return stream_size_; }
  bool all_parts_sent() const { return sent_count_ == parts_.size(); }
  // The data of the proof this segment expects (hash || H(data || hash)).
  Bytes expected_proof_data() const { return concat(hash_, expected_proof_); }

  struct Answer {
    std::vector<std::size_t> parts;     // parts to send, ascending
    std::optional<Bytes> hashmap_update;  // RESOURCE_HMU plaintext to send first
    bool cancel = false;                // the request cannot be answered: give up
  };
  // Answers a RESOURCE_REQ plaintext (already known to name this segment's hash).
  Answer answer_request(ByteView request);
  // Whether proof data proves this segment.
  bool proof_valid(ByteView proof_data) const;

 private:
  std::optional<std::size_t> find_map_hash(ByteView map_hash) const;

  Bytes hash_;
  Bytes original_hash_;
  Bytes random_hash_;
  Bytes expected_proof_;
  Bytes hashmap_;
  std::vector<Bytes> parts_;
  std::vector<bool> sent_;
  std::size_t sent_count_ = 0;
  std::size_t min_height_ = 0;
  std::size_t stream_size_ = 0;
  ResourceAdvertisement advertisement_;
};

// One segment being received.
class IncomingSegment {
 public:
  // From an advertisement already accepted; allocates the part table. window: the final window
  // of the previous resource on the link (0 for the default). Throws std::invalid_argument when
  // the advertisement's part count does not match its transfer size at this sdu.
  IncomingSegment(const ResourceAdvertisement& advertisement, std::size_t sdu, std::size_t window);

  const ResourceAdvertisement& advertisement() const { return advertisement_; }
  bool complete() const { return received_count_ == parts_.size(); }
  bool waiting_for_hashmap() const { return waiting_for_hashmap_; }
  std::size_t outstanding() const { return outstanding_; }
  std::size_t window() const { return window_; }
  // Parts received so far.
  std::size_t received() const { return received_count_; }
  // Whether no part asked for by the latest request has arrived (true before the first request).
  bool request_unanswered() const { return round_bytes_ == 0; }
  // Bytes per second of the latest request whose parts all arrived (0 before one did), measured
  // from the request to its last part: the rate the link delivers parts at, round trip included.
  double rate() const { return rate_; }
  // Bytes held for received parts.
  std::size_t bytes_held() const { return bytes_held_; }
  // Whether the last part the latest request listed has arrived while earlier ones it listed
  // have not: senders send the parts in the order asked, so on a link that keeps the order of
  // packets those were lost, and can be asked for again at once rather than after a time-out.
  bool parts_lost() const { return parts_lost_; }

  // The next RESOURCE_REQ plaintext for up to a window of missing parts; sets the outstanding count.
  Bytes next_request();
  // Stores a part when its map hash is one expected. Returns true when it was new; when the
  // last outstanding part arrives the window grows (or shrinks on a slow link) by the measured rate.
  bool receive_part(ByteView part, double now);
  // Applies a RESOURCE_HMU plaintext; false when malformed or for another resource.
  bool hashmap_update(ByteView plaintext);
  // After a time-out without all outstanding parts: shrink the window before asking again.
  void shrink_window();
  // Decrypts, decompresses (at most max_data bytes) and verifies the complete stream: the data,
  // or nullopt when it is corrupt. Frees the parts.
  std::optional<Bytes> assemble(const Token& token, std::size_t max_data);
  // The proof data for assembled data.
  Bytes proof_data(ByteView data) const;
  // Last time a request went out, in steady seconds.
  double request_sent_at = 0;

 private:
  void apply_hashmap(std::size_t segment, ByteView hashes);

  ResourceAdvertisement advertisement_;
  std::vector<Bytes> parts_;
  std::vector<Bytes> hashmap_;  // map hash per part, empty while unknown
  std::size_t hashmap_height_ = 0;
  std::size_t received_count_ = 0;
  std::size_t outstanding_ = 0;
  std::size_t bytes_held_ = 0;
  std::size_t round_bytes_ = 0;
  long consecutive_height_ = -1;
  bool waiting_for_hashmap_ = false;
  std::size_t last_requested_ = SIZE_MAX;  // index of the last part the latest request listed
  bool parts_lost_ = false;
  std::size_t window_ = 4;
  std::size_t window_max_ = 10;
  std::size_t window_min_ = 2;
  int fast_rounds_ = 0;
  int slow_rounds_ = 0;
  double rate_ = 0;
};

}  // namespace murelin::rns
