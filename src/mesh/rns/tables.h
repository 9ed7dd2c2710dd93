// The bounded tables of the transport layer: the path table, the known identities and the set of
// recently seen packet hashes. Each has a fixed capacity and evicts its oldest entries, so a flood
// of announces or packets cannot grow memory without bound. Not thread-safe: the transport
// guards them with its lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "mesh/rns/bytes.h"
#include "mesh/rns/identity.h"
#include "mesh/rns/interface.h"

namespace murelin::rns {

struct PathEntry {
  Bytes next_hop;                        // transport id of the next hop, or the destination itself
  std::uint8_t hops = 0;
  std::shared_ptr<Interface> interface;  // where the announce came in
  double learned = 0;                    // steady seconds
  double expires = 0;                    // steady seconds
  std::vector<Bytes> random_blobs;       // random hashes of the announces seen (at most 64)
  Bytes announce_packet_hash;
};

class PathTable {
 public:
  explicit PathTable(std::size_t capacity = 4096) : capacity_(capacity) {}
  const PathEntry* find(const Bytes& destination_hash) const;
  // Applies the reference's rules for replacing an entry with a newer announce; returns whether
  // the table changed. emitted is the announce's emission time.
  bool offer(const Bytes& destination_hash, PathEntry candidate, std::uint64_t emitted, double now);
  void erase(const Bytes& destination_hash) { entries_.erase(destination_hash); }
  // Forgets expired paths and paths through an interface that is gone.
  void cull(double now, const std::vector<std::shared_ptr<Interface>>& live_interfaces);
  std::size_t size() const { return entries_.size(); }

  static constexpr std::size_t kMaxRandomBlobs = 64;

 private:
  std::size_t capacity_;
  std::map<Bytes, PathEntry> entries_;
};

struct KnownIdentity {
  Identity identity;
  Bytes app_data;
  Bytes ratchet;
  double updated = 0;
};

class IdentityTable {
 public:
  explicit IdentityTable(std::size_t capacity = 4096) : capacity_(capacity) {}
  const KnownIdentity* find(const Bytes& destination_hash) const;
  void remember(const Bytes& destination_hash, KnownIdentity entry);

 private:
  std::size_t capacity_;
  std::map<Bytes, KnownIdentity> entries_;
};

// Remembers hashes in two generations: when the current one is full it becomes the previous one
// and a new current one starts, so at most 2 * generation_size hashes are kept.
class HashFilter {
 public:
  explicit HashFilter(std::size_t generation_size = 50000) : generation_size_(generation_size) {}
  bool contains(const Bytes& hash) const;
  void insert(const Bytes& hash);
  void erase(const Bytes& hash);

 private:
  std::size_t generation_size_;
  std::unordered_set<std::string> current_;
  std::unordered_set<std::string> previous_;
};

}  // namespace murelin::rns
