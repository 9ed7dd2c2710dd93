/*
 * Turns one segment of data into an encrypted stream cut into parts, and rebuilds and verifies it
 * at the other end. The sender's constructor prepares the parts, their map hashes and the
 * advertisement, from which the receiver sizes its tables. Then next_request names missing parts
 * by map hash, answer_request turns those into part indexes, and receive_part places each arriving
 * part by hashing it. Map hashes travel in blocks of 74, so a receiver that runs out asks for the
 * next block and feeds it to hashmap_update. Once complete, assemble checks the data and
 * proof_data builds what proof_valid expects.
 */
#include "mesh/rns/resource.h"

#include <bzlib.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "mesh/rns/crypto.h"
#include "mesh/rns/msgpack_codec.h"

namespace murelin::rns {

namespace {
Bytes bz2_compress_level(ByteView data, int level) {
  // Room for bzip2's worst case, 1% plus 600 bytes over the input, so data that does not compress
  // still fits: 1000 bytes get a 1610-byte buffer.
  Bytes out(data.size() + data.size() / 100 + 600);
  unsigned int length = static_cast<unsigned int>(out.size());
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                    const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                    static_cast<unsigned int>(data.size()), level, 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bz2 compression failed");
  out.resize(length);
  return out;
}

// Window sizes are counted in parts. receive_part raises the receiver's window limit to 75 after
// enough fast rounds, or lowers it to 4 after enough slow ones.
constexpr std::size_t kWindowMaxFast = 75;
constexpr std::size_t kWindowMaxVerySlow = 4;
constexpr std::size_t kWindowFlexibility = 4;
constexpr double kRateFast = 6250;     // bytes per second
constexpr double kRateVerySlow = 250;
constexpr int kFastRoundsBeforeFast = 4;
constexpr int kSlowRoundsBeforeSlow = 2;

Bytes map_hash_of(ByteView part, ByteView random_hash) {
  return slice(sha256(concat(part, random_hash)), 0, RESOURCE_MAP_HASH_LENGTH);
}

// Whether bz2 is likely to shorten data: a large segment is first tried on three samples, so
// data that does not compress (media, already compressed or encrypted bytes) costs no full pass.
bool worth_compressing(ByteView data) {
  constexpr std::size_t kSample = 32 * 1024;
  if (data.size() <= 8 * kSample) return true;
  // Start, middle and end cannot overlap, as the data is longer than eight samples here.
  Bytes sample = concat(data.first(kSample), data.subspan(data.size() / 2, kSample), data.last(kSample));
  // Level 1 keeps the trial cheap. The 98304 sampled bytes must shrink below 95354, about 3%, to
  // justify the full pass.
  return bz2_compress_level(sample, 1).size() < sample.size() * 97 / 100;
}

// The reference takes each random value as the first bytes of a hash of 16 random bytes.
Bytes random4() { return slice(sha256(random_bytes(16)), 0, RESOURCE_RANDOM_HASH_SIZE); }

std::optional<std::uint64_t> unsigned_field(const Value& map, const char* key) {
  const Value* v = map.get(key);
  // Negative values are refused before the cast, which would turn -1 into a huge count.
  if (!v || !v->is_int() || v->as_int() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v->as_int());
}

std::optional<Bytes> bytes_field(const Value& map, const char* key, std::size_t length) {
  const Value* v = map.get(key);
  // A length of 0 accepts any length; the caller then checks the size itself.
  if (!v || !v->is_bytes() || (length && v->as_bytes().size() != length)) return std::nullopt;
  return v->as_bytes();
}
}  // namespace

Bytes bz2_compress(ByteView data) { return bz2_compress_level(data, 9); }

std::optional<Bytes> bz2_decompress(ByteView data, std::size_t limit) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return std::nullopt;
  Bytes out;
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  stream.avail_in = static_cast<unsigned int>(data.size());
  char buffer[64 * 1024];
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    rc = BZ2_bzDecompress(&stream);
    std::size_t produced = sizeof buffer - stream.avail_out;
    // Tested before appending, so the output never grows past the limit even when a small input
    // expands enormously.
    if (out.size() + produced > limit) {
      rc = BZ_DATA_ERROR;
      break;
    }
    out.insert(out.end(), buffer, buffer + produced);
    // Without this exit a truncated stream would loop forever, with bzip2 returning BZ_OK and
    // making no progress.
    if (rc == BZ_OK && stream.avail_in == 0 && produced == 0) break;  // input ended before the stream did
  }
  BZ2_bzDecompressEnd(&stream);
  // Only a stream that reached its end marker counts; running out of input or passing the limit
  // leaves another code in rc.
  if (rc != BZ_STREAM_END) return std::nullopt;
  return out;
}

Bytes ResourceAdvertisement::pack() const {
  auto count = [](std::uint64_t v) { return Value(static_cast<long long>(v)); };
  // The key order is part of the packed form, so keep it. "q" is written even without a request
  // id, as null.
  Map map{{"t", count(transfer_size)},
          {"d", count(data_size)},
          {"n", count(parts)},
          {"h", Value(hash)},
          {"r", Value(random_hash)},
          {"o", Value(original_hash)},
          {"i", count(segment)},
          {"l", count(segments)},
          {"q", request_id ? Value(*request_id) : Value()},
          {"f", Value(flags)},
          {"m", Value(map_hashes)}};
  return pack_value(Value(std::move(map)));
}

std::optional<ResourceAdvertisement> ResourceAdvertisement::unpack(ByteView plaintext) {
  Value v;
  try {
    v = unpack_value(plaintext);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_map()) return std::nullopt;
  ResourceAdvertisement a;
  auto t = unsigned_field(v, "t"), d = unsigned_field(v, "d"), n = unsigned_field(v, "n");
  auto i = unsigned_field(v, "i"), l = unsigned_field(v, "l"), f = unsigned_field(v, "f");
  auto h = bytes_field(v, "h", 32), r = bytes_field(v, "r", RESOURCE_RANDOM_HASH_SIZE);
  auto o = bytes_field(v, "o", 32), m = bytes_field(v, "m", 0);
  if (!t || !d || !n || !i || !l || !f || !h || !r || !o || !m) return std::nullopt;
  // The flags are bounded here so that the later cast to int cannot lose bits.
  if (*i < 1 || *i > *l || *f > 0xFF || *n == 0 || *t == 0) return std::nullopt;
  if (m->empty() || m->size() % RESOURCE_MAP_HASH_LENGTH != 0) return std::nullopt;
  // With 10 parts at most 10 hashes (40 bytes) are accepted; with 500 parts at most 74 (296
  // bytes).
  if (m->size() / RESOURCE_MAP_HASH_LENGTH > std::min<std::uint64_t>(*n, RESOURCE_HASHMAP_MAX_LEN)) return std::nullopt;
  const Value* q = v.get("q");
  // A missing "q" and a null one both mean no request id; any other type that is not bytes rejects
  // the advertisement.
  if (q && q->is_bytes()) {
    if (q->as_bytes().size() != TRUNCATED_HASH_LENGTH) return std::nullopt;
    a.request_id = q->as_bytes();
  } else if (q && !q->is_null()) {
    return std::nullopt;
  }
  a.transfer_size = *t;
  a.data_size = *d;
  a.parts = *n;
  a.hash = std::move(*h);
  a.random_hash = std::move(*r);
  a.original_hash = std::move(*o);
  a.segment = *i;
  a.segments = *l;
  a.flags = static_cast<int>(*f);
  a.map_hashes = std::move(*m);
  return a;
}

OutgoingSegment::OutgoingSegment(const Token& token, ByteView data, std::size_t total_size, std::size_t segment,
                                 std::size_t segments, const Bytes& original_hash,
                                 const std::optional<Bytes>& request_id, int role_flag, std::size_t sdu,
                                 bool compress) {
  Bytes body;
  bool compressed = false;
  if (compress && !data.empty() && worth_compressing(data)) {
    body = bz2_compress(data);
    compressed = body.size() < data.size();
  }
  if (!compressed) body.assign(data.begin(), data.end());
  // The random prefix is encrypted with the body and dropped again by assemble. It is drawn
  // separately from random_hash_, which is advertised.
  Bytes stream = token.encrypt(concat(random4(), body));
  // The body is no longer needed, so its memory is released before the stream is copied into
  // parts.
  body.clear();
  body.shrink_to_fit();
  stream_size_ = stream.size();
  for (std::size_t at = 0; at < stream.size(); at += sdu) parts_.push_back(slice(stream, at, sdu));
  sent_.assign(parts_.size(), false);
  // Map hashes must be unique within the window the receiver searches: draw again on a collision.
  for (;;) {
    // The random value salts each map hash, so a new draw changes them all and the hashmap is
    // rebuilt from the first part.
    random_hash_ = random4();
    hashmap_.clear();
    bool collision = false;
    std::vector<Bytes> recent;
    for (const auto& part : parts_) {
      Bytes mh = map_hash_of(part, random_hash_);
      if (std::find(recent.begin(), recent.end(), mh) != recent.end()) {
        collision = true;
        break;
      }
      recent.push_back(mh);
      // Each hash is compared with up to 224 before it, so any 224 consecutive parts have distinct
      // hashes, which is the span both ends search.
      if (recent.size() > RESOURCE_COLLISION_GUARD_SIZE) recent.erase(recent.begin());
      hashmap_.insert(hashmap_.end(), mh.begin(), mh.end());
    }
    if (!collision) break;
  }
  // Covers the original data, not the compressed or encrypted form, and has to follow the loop
  // because it uses the final random value.
  hash_ = sha256(concat(data, random_hash_));
  expected_proof_ = sha256(concat(data, hash_));
  original_hash_ = original_hash.empty() ? hash_ : original_hash;

  advertisement_.transfer_size = stream_size_;
  advertisement_.data_size = total_size;
  advertisement_.parts = parts_.size();
  advertisement_.hash = hash_;
  advertisement_.random_hash = random_hash_;
  advertisement_.original_hash = original_hash_;
  advertisement_.segment = segment;
  advertisement_.segments = segments;
  advertisement_.request_id = request_id;
  advertisement_.flags = resource_flag::ENCRYPTED | (compressed ? resource_flag::COMPRESSED : 0) |
                         (segments > 1 ? resource_flag::SPLIT : 0) | role_flag;
  advertisement_.map_hashes =
      slice(hashmap_, 0, std::min(parts_.size(), RESOURCE_HASHMAP_MAX_LEN) * RESOURCE_MAP_HASH_LENGTH);
}

std::optional<std::size_t> OutgoingSegment::find_map_hash(ByteView map_hash) const {
  // Hashes are unique within this span, so the first match is the only one. Parts below
  // min_height_ can no longer be found.
  std::size_t end = std::min(parts_.size(), min_height_ + RESOURCE_COLLISION_GUARD_SIZE);
  for (std::size_t i = min_height_; i < end; ++i) {
    if (std::equal(map_hash.begin(), map_hash.end(), hashmap_.begin() + i * RESOURCE_MAP_HASH_LENGTH)) return i;
  }
  return std::nullopt;
}

OutgoingSegment::Answer OutgoingSegment::answer_request(ByteView request) {
  Answer answer;
  if (request.empty()) return answer;
  bool exhausted = request[0] == 0xFF;
  // Layout: a flag byte, the last known map hash (only when the flag is 0xFF), the 32-byte segment
  // hash, then the wanted map hashes. They start at byte 33, or at 37 when exhausted.
  std::size_t offset = 1 + (exhausted ? RESOURCE_MAP_HASH_LENGTH : 0) + 32;
  if (request.size() < offset) return answer;
  ByteView requested = request.subspan(offset);
  // The set drops duplicates and gives ascending order, which the receiver's parts_lost check
  // relies on.
  std::set<std::size_t> wanted;
  for (std::size_t at = 0; at + RESOURCE_MAP_HASH_LENGTH <= requested.size(); at += RESOURCE_MAP_HASH_LENGTH) {
    if (auto index = find_map_hash(requested.subspan(at, RESOURCE_MAP_HASH_LENGTH))) wanted.insert(*index);
  }
  for (std::size_t index : wanted) {
    answer.parts.push_back(index);
    // A part sent again is not counted twice, otherwise all_parts_sent would compare against a
    // wrong total.
    if (!sent_[index]) {
      sent_[index] = true;
      ++sent_count_;
    }
  }
  if (exhausted) {
    auto last = find_map_hash(request.subspan(1, RESOURCE_MAP_HASH_LENGTH));
    // The receiver must have run out exactly at the end of a block. Index 73 gives 74 % 74 = 0, so
    // block 1 (parts 74 to 147) follows; index 80 cancels.
    if (!last || (*last + 1) % RESOURCE_HASHMAP_MAX_LEN != 0) {
      answer.cancel = true;
      return answer;
    }
    std::size_t segment = (*last + 1) / RESOURCE_HASHMAP_MAX_LEN;
    std::size_t from = segment * RESOURCE_HASHMAP_MAX_LEN;
    std::size_t to = std::min(parts_.size(), from + RESOURCE_HASHMAP_MAX_LEN);
    if (from >= to) {
      answer.cancel = true;
      return answer;
    }
    Bytes hashes = slice(hashmap_, from * RESOURCE_MAP_HASH_LENGTH, (to - from) * RESOURCE_MAP_HASH_LENGTH);
    answer.hashmap_update =
        concat(hash_, pack_value(Value(List{Value(static_cast<long long>(segment)), Value(std::move(hashes))})));
    // Moved only after every lookup for this request. A last index of 147 gives 72, so later
    // searches cover parts 72 to 295.
    min_height_ = *last > 75 ? *last - 75 : 0;
  }
  return answer;
}

bool OutgoingSegment::proof_valid(ByteView proof_data) const {
  // The length is tested first because the subspan below needs at least 32 bytes.
  return proof_data.size() == 64 && std::equal(hash_.begin(), hash_.end(), proof_data.begin()) &&
         constant_time_equal(proof_data.subspan(32), expected_proof_);
}

IncomingSegment::IncomingSegment(const ResourceAdvertisement& advertisement, std::size_t sdu, std::size_t window)
    : advertisement_(advertisement) {
  // Rounds up, as the last part may be short: 1000 bytes at an sdu of 464 need (1000 + 463) / 464
  // = 3 parts. Testing sdu for 0 first avoids a division by zero.
  if (sdu == 0 || advertisement.parts != (advertisement.transfer_size + sdu - 1) / sdu) {
    throw std::invalid_argument("resource part count does not match its size");
  }
  parts_.resize(advertisement.parts);
  hashmap_.resize(advertisement.parts);
  if (window) window_ = std::clamp<std::size_t>(window, window_min_, kWindowMaxFast);
  // An inherited window may exceed the default limit of 10; a window of 40 raises the limit to 40
  // too.
  window_max_ = std::max(window_max_, window_);
  apply_hashmap(0, advertisement.map_hashes);
  advertisement_.map_hashes.clear();
}

void IncomingSegment::apply_hashmap(std::size_t segment, ByteView hashes) {
  std::size_t count = hashes.size() / RESOURCE_MAP_HASH_LENGTH;
  for (std::size_t k = 0; k < count && k < RESOURCE_HASHMAP_MAX_LEN; ++k) {
    std::size_t index = segment * RESOURCE_HASHMAP_MAX_LEN + k;
    if (index >= hashmap_.size()) break;
    // Hashes already known are kept, so a repeated update neither replaces them nor counts them
    // twice.
    if (hashmap_[index].empty()) {
      hashmap_[index] = slice(hashes, k * RESOURCE_MAP_HASH_LENGTH, RESOURCE_MAP_HASH_LENGTH);
      ++hashmap_height_;
    }
  }
}

bool IncomingSegment::hashmap_update(ByteView plaintext) {
  if (plaintext.size() <= 32 || !std::equal(advertisement_.hash.begin(), advertisement_.hash.end(), plaintext.begin())) {
    return false;
  }
  try {
    Value v = unpack_value(plaintext.subspan(32));
    if (!v.is_list() || v.as_list().size() != 2 || !v.as_list()[0].is_int() || !v.as_list()[1].is_bytes()) {
      return false;
    }
    std::int64_t segment = v.as_list()[0].as_int();
    // The block must start inside the table: with 150 parts, block 2 starts at 148 and is
    // accepted, block 3 at 222 is not.
    if (segment < 0 || static_cast<std::uint64_t>(segment) * RESOURCE_HASHMAP_MAX_LEN >= hashmap_.size()) return false;
    apply_hashmap(static_cast<std::size_t>(segment), v.as_list()[1].as_bytes());
  } catch (const std::exception&) {
    return false;
  }
  waiting_for_hashmap_ = false;
  return true;
}

Bytes IncomingSegment::next_request() {
  Bytes hashes;
  bool exhausted = false;
  std::size_t listed = 0;
  // Starts just after the unbroken run of received parts; the height is -1 at first, giving index
  // 0.
  for (std::size_t i = static_cast<std::size_t>(consecutive_height_ + 1); i < parts_.size() && listed < window_; ++i) {
    if (!parts_[i].empty()) continue;
    // Later parts cannot be named without a hash. With 200 parts, 74 known hashes, parts 0 to 69
    // held and a window of 10, this lists 70 to 73 and stops at 74.
    if (hashmap_[i].empty()) {
      exhausted = true;
      break;
    }
    hashes.insert(hashes.end(), hashmap_[i].begin(), hashmap_[i].end());
    ++listed;
    last_requested_ = i;
  }
  // No part has this index, so a late arrival cannot be taken for the end of the round.
  if (listed == 0) last_requested_ = SIZE_MAX;
  parts_lost_ = false;
  outstanding_ = listed;
  round_bytes_ = 0;
  Bytes out;
  if (exhausted) {
    waiting_for_hashmap_ = true;
    // The last known map hash tells the sender which hashmap segment to send next.
    std::size_t last = 0;
    while (last < hashmap_.size() && !hashmap_[last].empty()) ++last;
    out = concat(Bytes{0xFF}, last ? hashmap_[last - 1] : Bytes(RESOURCE_MAP_HASH_LENGTH, 0));
  } else {
    out = Bytes{0x00};
  }
  return concat(out, advertisement_.hash, hashes);
}

bool IncomingSegment::receive_part(ByteView part, double now) {
  if (part.empty()) return false;
  Bytes mh = map_hash_of(part, advertisement_.random_hash);
  // Maps the initial -1 to 0. Later the search starts on a part already held, which the loop
  // skips.
  std::size_t from = static_cast<std::size_t>(std::max<long>(consecutive_height_, 0));
  std::size_t to = std::min(parts_.size(), from + RESOURCE_COLLISION_GUARD_SIZE);
  for (std::size_t i = from; i < to; ++i) {
    // Unknown hashes are empty and never match, and a duplicate of a held part falls through to
    // false.
    if (hashmap_[i] != mh || !parts_[i].empty()) continue;
    parts_[i].assign(part.begin(), part.end());
    bytes_held_ += part.size();
    round_bytes_ += part.size();
    ++received_count_;
    // A part from an earlier request may arrive when nothing is outstanding; the test keeps the
    // unsigned count from wrapping.
    if (outstanding_) --outstanding_;
    // Checked after the decrement: if 5, 6 and 7 were asked for and 7 arrives while 6 is missing,
    // one is still outstanding and parts are marked lost.
    if (i == last_requested_ && outstanding_ > 0) parts_lost_ = true;
    while (static_cast<std::size_t>(consecutive_height_ + 1) < parts_.size() && !parts_[consecutive_height_ + 1].empty()) {
      ++consecutive_height_;
    }
    if (outstanding_ == 0) {
      if (window_ < window_max_) {
        ++window_;
        // The minimum trails the growing window: at window 5 and minimum 2 the gap of 3 stays, at
        // window 6 the minimum becomes 3.
        if (window_ - window_min_ > kWindowFlexibility - 1) ++window_min_;
      }
      // The floor avoids dividing by zero when the part arrives at the same clock reading as the
      // request.
      double elapsed = std::max(now - request_sent_at, 1e-6);
      double rate = static_cast<double>(round_bytes_) / elapsed;
      rate_ = rate;
      if (rate > kRateFast) {
        // Fast rounds need not be consecutive, as nothing resets the count; the fourth lifts the
        // limit to 75.
        fast_rounds_ = std::min(fast_rounds_ + 1, kFastRoundsBeforeFast);
        if (fast_rounds_ >= kFastRoundsBeforeFast) window_max_ = kWindowMaxFast;
      } else if (rate < kRateVerySlow && fast_rounds_ == 0) {
        // Reached only while no fast round has been seen. Lowering the limit leaves window_ as it
        // is until shrink_window clamps it.
        if (++slow_rounds_ >= kSlowRoundsBeforeSlow) window_max_ = kWindowMaxVerySlow;
      }
    }
    return true;
  }
  return false;
}

void IncomingSegment::shrink_window() {
  if (window_ > window_min_) --window_;
  if (window_max_ > window_min_ + 1) --window_max_;
  // Needed when the limit fell below the window: window 6, minimum 3 and limit 4 first give 5,
  // then 4 here.
  window_ = std::min(window_, window_max_);
}

std::optional<Bytes> IncomingSegment::assemble(const Token& token, std::size_t max_data) {
  Bytes stream;
  stream.reserve(advertisement_.transfer_size);
  for (auto& part : parts_) {
    stream.insert(stream.end(), part.begin(), part.end());
    // Swapping with an empty buffer frees each part once copied. The parts are then gone, so
    // assemble can run only once per segment.
    Bytes().swap(part);
  }
  bytes_held_ = 0;
  auto plaintext = token.decrypt(stream);
  Bytes().swap(stream);
  // Also guards the subspan below, which needs the 4 prefix bytes to be present.
  if (!plaintext || plaintext->size() < RESOURCE_RANDOM_HASH_SIZE) return std::nullopt;
  ByteView body = ByteView(*plaintext).subspan(RESOURCE_RANDOM_HASH_SIZE);
  std::optional<Bytes> data;
  if (advertisement_.flags & resource_flag::COMPRESSED) {
    data = bz2_decompress(body, max_data);
  } else if (body.size() <= max_data) {
    data = Bytes(body.begin(), body.end());
  }
  if (!data) return std::nullopt;
  // The same formula as the sender's constructor, so it also catches a fault in decompression, not
  // just in decryption.
  if (sha256(concat(*data, advertisement_.random_hash)) != advertisement_.hash) return std::nullopt;
  return data;
}

Bytes IncomingSegment::proof_data(ByteView data) const {
  // Matches the sender's expected_proof_data only when data is exactly what was sent, so pass the
  // result of assemble.
  return concat(advertisement_.hash, sha256(concat(data, advertisement_.hash)));
}

}  // namespace murelin::rns
