/*
 * Builds the names and hashes that address an endpoint and keeps the callbacks for its traffic.
 * The constructor settles name, name hash and destination hash, and no method changes them later,
 * so they are read without a lock. Handlers can be replaced at any time, so each access to them
 * takes handlers_mutex_, and lookups return copies that can run after the lock is released.
 */
#include "mesh/rns/destination.h"

#include "base/errors.h"
#include "mesh/rns/crypto.h"

namespace murelin::rns {

// Joins the parts with dots: "app" with aspects "a" and "b" gives "app.a.b". A dot inside a part
// is refused because "a.b" plus "c" and "a" plus "b.c" would otherwise share one name and one
// hash.
std::string Destination::full_name(const std::string& app_name, const std::vector<std::string>& aspects) {
  auto check = [](const std::string& part) {
    if (part.empty() || part.find('.') != std::string::npos) {
      throw ValueError("destination name parts must be non-empty and contain no dots");
    }
  };
  check(app_name);
  std::string name = app_name;
  for (const auto& aspect : aspects) {
    check(aspect);
    name += "." + aspect;
  }
  return name;
}

Bytes Destination::name_hash(const std::string& app_name, const std::vector<std::string>& aspects) {
  Bytes hash = sha256(to_bytes(full_name(app_name, aspects)));
  hash.resize(NAME_HASH_LENGTH);
  return hash;
}

Bytes Destination::hash_for(const Bytes& identity_hash, const std::string& app_name,
                            const std::vector<std::string>& aspects) {
  // Must match the hash the constructor computes for a destination with an identity: the 10-byte
  // name hash first, then the identity hash.
  return truncated_hash(concat(name_hash(app_name, aspects), identity_hash));
}

Destination::Destination(std::optional<Identity> identity, Direction direction, DestinationType type,
                         std::string app_name, std::vector<std::string> aspects)
    : identity_(std::move(identity)), direction_(direction), type_(type) {
  name_ = full_name(app_name, aspects);
  name_hash_ = name_hash(app_name, aspects);
  if (type_ == DestinationType::PLAIN) {
    // An identity passed in is dropped, so the hash of a PLAIN destination depends on its name
    // alone.
    identity_.reset();
    hash_ = truncated_hash(name_hash_);
    return;
  }
  if (!identity_) throw ValueError("a single destination needs an identity");
  if (direction_ == Direction::IN && !identity_->has_private_key()) {
    throw ValueError("an inbound destination needs an identity with its private key");
  }
  hash_ = truncated_hash(concat(name_hash_, identity_->hash()));
}

void Destination::register_request_handler(const std::string& path, RequestHandler handler, RequestPolicy policy,
                                           std::vector<Bytes> allowed_identity_hashes) {
  MutexLock lock(handlers_mutex_);
  // The key is the hash of the path, the form find_request_handler is given. Registering a path
  // again overwrites the whole entry, policy and allowed list included.
  handlers_[truncated_hash(to_bytes(path))] =
      RequestHandlerEntry{path, std::move(handler), policy, std::move(allowed_identity_hashes)};
}

std::optional<RequestHandlerEntry> Destination::find_request_handler(const Bytes& path_hash) const {
  MutexLock lock(handlers_mutex_);
  auto it = handlers_.find(path_hash);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

bool Destination::has_request_handlers() const {
  MutexLock lock(handlers_mutex_);
  return !handlers_.empty();
}

void Destination::set_packet_handler(PacketHandler handler) {
  MutexLock lock(handlers_mutex_);
  packet_handler_ = std::move(handler);
}

PacketHandler Destination::packet_handler() const {
  MutexLock lock(handlers_mutex_);
  // The copy may be an empty std::function, which throws when called, so callers must test it
  // first.
  return packet_handler_;
}

void Destination::set_resource_handler(ResourceHandler handler) {
  MutexLock lock(handlers_mutex_);
  resource_handler_ = std::move(handler);
}

ResourceHandler Destination::resource_handler() const {
  MutexLock lock(handlers_mutex_);
  return resource_handler_;
}

std::string prettyhexrep(ByteView hash) { return "<" + to_hex(hash) + ">"; }

}  // namespace murelin::rns
