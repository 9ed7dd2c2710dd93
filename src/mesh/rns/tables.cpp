/*
 * Keeps what the transport learns from announces and packets in bounded memory. Paths and
 * identities live in maps that, when full, drop the entry with the smallest timestamp before a new
 * key goes in; replacing an existing key evicts nothing. Packet hashes use two sets that rotate.
 * The find methods return pointers into the maps, so a result must not be used after its entry is
 * erased, evicted or culled.
 */
#include "mesh/rns/tables.h"

#include <algorithm>

namespace murelin::rns {

namespace {
// Reads bytes 5 to 9 as a big-endian number: 0, 0, 0, 1, 2 gives 258. A hash of five bytes or
// fewer gives 0.
std::uint64_t emitted_of(const Bytes& random_hash) {
  std::uint64_t t = 0;
  for (std::size_t i = 5; i < random_hash.size() && i < 10; ++i) t = t << 8 | random_hash[i];
  return t;
}

template <typename Map, typename Key>
void evict_oldest(Map& map, Key by) {
  auto oldest = std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) { return by(a.second) < by(b.second); });
  if (oldest != map.end()) map.erase(oldest);
}
}  // namespace

const PathEntry* PathTable::find(const Bytes& destination_hash) const {
  auto it = entries_.find(destination_hash);
  return it == entries_.end() ? nullptr : &it->second;
}

bool PathTable::offer(const Bytes& destination_hash, PathEntry candidate, std::uint64_t emitted, double now) {
  auto it = entries_.find(destination_hash);
  // Mixing a temporary with an element makes the conditional yield a copy, so random_hash stays
  // valid when candidate is moved from below.
  const Bytes& random_hash = candidate.random_blobs.empty() ? Bytes{} : candidate.random_blobs.back();
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) evict_oldest(entries_, [](const PathEntry& e) { return e.learned; });
    entries_.emplace(destination_hash, std::move(candidate));
    return true;
  }
  PathEntry& old = it->second;
  bool seen = std::find(old.random_blobs.begin(), old.random_blobs.end(), random_hash) != old.random_blobs.end();
  std::uint64_t newest = 0;
  for (const Bytes& blob : old.random_blobs) newest = std::max(newest, emitted_of(blob));
  bool replace = false;
  // With a newest known emission of 100, an equal or shorter path needs 101 or more. A longer one
  // also gets in at any emission time once the old entry has expired. A random hash seen before is
  // refused in both cases.
  if (candidate.hops <= old.hops) {
    replace = !seen && emitted > newest;
  } else {
    replace = !seen && (now >= old.expires || emitted > newest);
  }
  if (!replace) {
    // A newer path through more hops is not taken, but the random hash is remembered.
    if (!seen && !random_hash.empty()) {
      old.random_blobs.push_back(random_hash);
      if (old.random_blobs.size() > kMaxRandomBlobs) old.random_blobs.erase(old.random_blobs.begin());
    }
    return false;
  }
  // The history moves to the new entry, so repeats of older announces are still recognised; beyond
  // 64 the oldest hash goes.
  std::vector<Bytes> blobs = std::move(old.random_blobs);
  if (!random_hash.empty()) blobs.push_back(random_hash);
  while (blobs.size() > kMaxRandomBlobs) blobs.erase(blobs.begin());
  candidate.random_blobs = std::move(blobs);
  old = std::move(candidate);
  return true;
}

void PathTable::cull(double now, const std::vector<std::shared_ptr<Interface>>& live_interfaces) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    bool live = std::find(live_interfaces.begin(), live_interfaces.end(), it->second.interface) != live_interfaces.end();
    if (now >= it->second.expires || !live) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

const KnownIdentity* IdentityTable::find(const Bytes& destination_hash) const {
  auto it = entries_.find(destination_hash);
  return it == entries_.end() ? nullptr : &it->second;
}

void IdentityTable::remember(const Bytes& destination_hash, KnownIdentity entry) {
  auto it = entries_.find(destination_hash);
  if (it != entries_.end()) {
    it->second = std::move(entry);
    return;
  }
  if (entries_.size() >= capacity_) evict_oldest(entries_, [](const KnownIdentity& e) { return e.updated; });
  entries_.emplace(destination_hash, std::move(entry));
}

bool HashFilter::contains(const Bytes& hash) const {
  std::string key(hash.begin(), hash.end());
  return current_.count(key) || previous_.count(key);
}

// With a generation size of 3 and distinct hashes, the fourth insert moves the first three to
// previous_ and the seventh drops them.
void HashFilter::insert(const Bytes& hash) {
  if (current_.size() >= generation_size_) {
    previous_ = std::move(current_);
    current_ = {};
  }
  current_.emplace(hash.begin(), hash.end());
}

// insert does not look in previous_, so a hash can be in both sets and has to leave both.
void HashFilter::erase(const Bytes& hash) {
  std::string key(hash.begin(), hash.end());
  current_.erase(key);
  previous_.erase(key);
}

}  // namespace murelin::rns
