// Destinations: named endpoints. A SINGLE destination belongs to an identity and its hash is
// TH(name_hash || identity_hash); a PLAIN destination has no identity and its hash is
// TH(name_hash), with name_hash = SHA-256("app.aspect1.aspect2...")[:10].
// An inbound destination may carry request handlers; registering is safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/value.h"
#include "mesh/rns/bytes.h"
#include "mesh/rns/identity.h"
#include "mesh/rns/packet.h"

namespace murelin::rns {

enum class Direction { IN, OUT };

// Who may have a request answered.
enum class RequestPolicy { ALLOW_NONE = 0, ALLOW_ALL = 1, ALLOW_LIST = 2 };

// A response generator: called with the path, the request payload (null when none), the request
// id, the link id, the remote identity when the peer identified itself, and the request time (unix
// seconds, as the peer stated it). Its return value is the response payload. A handler that throws
// sends no response. Called on one of the stack's threads.
using RequestHandler = std::function<Value(const std::string& path, const Value& data, const Bytes& request_id,
                                           const Bytes& link_id, const std::optional<Identity>& remote_identity,
                                           double requested_at)>;

struct RequestHandlerEntry {
  std::string path;
  RequestHandler handler;
  RequestPolicy policy = RequestPolicy::ALLOW_NONE;
  std::vector<Bytes> allowed_identity_hashes;  // for ALLOW_LIST
};

// Called with the plaintext of a single packet that arrived for an inbound destination and the
// packet's full hash. Called on the stack's worker thread.
using PacketHandler = std::function<void(const Bytes& data, const Bytes& packet_hash)>;

class Link;

// Called with a resource that the peer of a link sent without a request: the link (to answer
// on it, with a resource of its own), the data, and the metadata when the sender attached some.
// Called on the stack's worker thread; whatever it throws is logged.
using ResourceHandler =
    std::function<void(const std::shared_ptr<Link>& link, const Bytes& data, const std::optional<Value>& metadata)>;

class Destination {
 public:
  // Throws murelin::ValueError when a name part is empty or contains a dot, or when a SINGLE
  // destination has no identity (or an inbound one lacks the private key).
  Destination(std::optional<Identity> identity, Direction direction, DestinationType type, std::string app_name,
              std::vector<std::string> aspects);

  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  static std::string full_name(const std::string& app_name, const std::vector<std::string>& aspects);
  static Bytes name_hash(const std::string& app_name, const std::vector<std::string>& aspects);
  // The destination hash for the names and (for SINGLE) the identity hash.
  static Bytes hash_for(const Bytes& identity_hash, const std::string& app_name, const std::vector<std::string>& aspects);

  const Bytes& hash() const { return hash_; }
  const Bytes& name_hash() const { return name_hash_; }
  const std::string& name() const { return name_; }
  const std::optional<Identity>& identity() const { return identity_; }
  Direction direction() const { return direction_; }
  DestinationType type() const { return type_; }

  // Adds or replaces the handler for a path.
  void register_request_handler(const std::string& path, RequestHandler handler, RequestPolicy policy,
                                std::vector<Bytes> allowed_identity_hashes = {});
  // The handler registered under TH(path), if any (a copy, so it stays valid while it runs).
  std::optional<RequestHandlerEntry> find_request_handler(const Bytes& path_hash) const;
  bool has_request_handlers() const;

  // Single packets to an inbound destination go to this handler (none: they are dropped after
  // decryption). With prove_all, every such packet is answered with a proof so that the sender's
  // receipt becomes DELIVERED; the reference's default is to prove nothing.
  void set_packet_handler(PacketHandler handler);
  PacketHandler packet_handler() const;
  void set_prove_all(bool prove_all) { prove_all_ = prove_all; }

  // Resources that answer no request, arriving on links to this (inbound) destination or on
  // links this node opened to this (outbound) destination, go to this handler. Without one they
  // are refused, and the sender's transfer fails.
  void set_resource_handler(ResourceHandler handler);
  ResourceHandler resource_handler() const;
  bool prove_all() const { return prove_all_.load(); }

 private:
  std::optional<Identity> identity_;
  Direction direction_;
  DestinationType type_;
  std::string name_;
  Bytes name_hash_;
  Bytes hash_;
  mutable Mutex handlers_mutex_;
  std::map<Bytes, RequestHandlerEntry> handlers_ GUARDED_BY(handlers_mutex_);  // keyed by path hash
  PacketHandler packet_handler_ GUARDED_BY(handlers_mutex_);
  ResourceHandler resource_handler_ GUARDED_BY(handlers_mutex_);
  std::atomic<bool> prove_all_{false};
};

// The printable form of a hash: "<" + lower-case hex + ">".
std::string prettyhexrep(ByteView hash);

}  // namespace murelin::rns
