// The Reticulum stack of this node: a node of the Reticulum mesh that speaks the reference
// implementation's wire protocol and does not route for others.
//
// Typical use (a server and a client):
//   murelin::rns::Reticulum stack(config_dir);                 // reads config_dir/config, starts threads
//   auto identity = murelin::rns::Identity::generate();        // or Identity::load(path)
//   auto server = stack.inbound_destination(identity, "murelin", {"server"});
//   stack.register_request_handler(server, "/murelin", handler, RequestPolicy::ALLOW_ALL);
//   stack.announce(server);
//
//   if (!stack.has_path(hash)) stack.request_path(hash);      // then poll has_path
//   auto peer = stack.outbound_destination(*stack.recall_identity(hash), "murelin", {"server"});
//   auto link = stack.establish_link(peer);                    // poll link->status()
//   auto receipt = link->request("/murelin", payload, 30);     // poll receipt->status()
//   ... receipt->response() ...; link->teardown();
//
// Threads: the stack runs on threads of its own (one reader and one writer per TCP connection,
// a server's accept thread, a timer thread and a worker thread that calls request handlers).
// Every method of Reticulum, Link, RequestReceipt and Destination is safe from any thread.
// Logs go to standard error at the configured loglevel; nothing is printed on standard output.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/rns/destination.h"
#include "mesh/rns/identity.h"
#include "mesh/rns/interface.h"
#include "mesh/rns/link.h"
#include "mesh/rns/packet_receipt.h"
#include "mesh/rns/request.h"

namespace murelin::rns {

class Transport;
class Log;

class Reticulum {
 public:
  // Starts the stack with the configuration file "config" in config_dir (the reference's format:
  // [reticulum], [logging] loglevel, [interfaces] with one [[subsection]] per interface), or in
  // ~/.reticulum when config_dir is nullopt. Enabled TCPClientInterface, TCPServerInterface and
  // AutoInterface entries are brought up; other interface types are skipped with one log line. A missing file
  // means no interfaces. Throws std::runtime_error when the file cannot be read or a server
  // cannot listen.
  explicit Reticulum(std::optional<std::filesystem::path> config_dir = std::nullopt);
  // Stops every thread and interface; links close without notice to peers.
  ~Reticulum();
  Reticulum(const Reticulum&) = delete;
  Reticulum& operator=(const Reticulum&) = delete;

  // ~/.reticulum under the home directory of base/data_dirs.h (throws std::runtime_error when
  // there is none).
  static std::filesystem::path default_config_dir();

  // An inbound SINGLE destination of identity (which must hold its private key), registered with
  // the stack so that it takes link requests and answers path requests. Throws murelin::ValueError
  // for bad names or a public-only identity.
  std::shared_ptr<Destination> inbound_destination(const Identity& identity, const std::string& app_name,
                                                   const std::vector<std::string>& aspects);
  // An outbound SINGLE destination for a (usually recalled) identity, to open links to.
  std::shared_ptr<Destination> outbound_destination(const Identity& identity, const std::string& app_name,
                                                    const std::vector<std::string>& aspects);

  // Registers a response generator for requests to path on an inbound destination. With
  // ALLOW_ALL every peer is answered. A handler that returns null or throws sends no response; a
  // response larger than one link packet travels as a resource (compressed when that helps, in
  // segments above about 1 MiB).
  void register_request_handler(const std::shared_ptr<Destination>& destination, const std::string& path,
                                RequestHandler handler, RequestPolicy policy);

  // Announces an inbound destination on every interface that is up; interfaces that connect
  // later get it when they come up. Throws std::invalid_argument for an outbound destination and
  // murelin::ValueError when app_data does not fit one packet.
  void announce(const std::shared_ptr<Destination>& destination, const Bytes& app_data = {});

  // Whether the path table knows a live path to the destination hash.
  bool has_path(const Bytes& destination_hash) const;
  // Hops to the destination, when a path is known.
  std::optional<std::uint8_t> hops_to(const Bytes& destination_hash) const;
  // Asks the network for a path; answers arrive as announces on the stack's threads. A request
  // made while no interface is connected is sent again when one comes up (within 15 s).
  void request_path(const Bytes& destination_hash);
  // Path requests sent since request_path was last called for the hash: unanswered ones are
  // repeated with a new tag, up to PATH_TRIES within PATH_WAIT seconds (0 when none was made).
  int path_request_tries(const Bytes& destination_hash) const;
  // The identity announced for a destination hash, if one was heard (or is our own).
  std::optional<Identity> recall_identity(const Bytes& destination_hash) const;

  // Starts a link to an outbound destination. Its status is PENDING until the peer proves it,
  // then ACTIVE; CLOSED when it fails to establish (about 12 s for a peer one hop away), times out
  // or is torn down. Within that time an unproved link request is sent again with a new key, up to
  // LINK_TRIES requests (Link::link_try_interval). A link that fails to establish also forgets
  // the path and asks for a new one.
  // Throws std::invalid_argument for a destination that is not an outbound SINGLE one.
  std::shared_ptr<Link> establish_link(const std::shared_ptr<Destination>& destination);

  // Sends one encrypted packet (at most ENCRYPTED_MDU bytes) to an outbound destination; the
  // receipt becomes DELIVERED when the destination proves it, FAILED after 6 s + 6 s per hop.
  // Throws murelin::ValueError for larger data, std::invalid_argument for an inbound destination.
  std::shared_ptr<PacketReceipt> send_packet(const std::shared_ptr<Destination>& destination, const Bytes& data);

  // The largest total size of a resource (a request or response too large for one packet) this
  // node accepts; a larger advertisement is refused before anything is allocated for it, and the
  // request it answers fails. Default 64 MiB (DEFAULT_MAX_RESOURCE_SIZE), or the configuration
  // file's max_resource_size (see StackConfig).
  void set_max_resource_size(std::size_t bytes);
  std::size_t max_resource_size() const;
  // Bytes held by resources under way, sent and received, on all links (0 when none is).
  std::size_t resource_bytes_in_use() const;

  // The interfaces currently known (configured ones and connections accepted by servers).
  std::vector<std::shared_ptr<Interface>> interfaces() const;

 private:
  friend class StackTestAccess;  // the stack's own tests (test_hooks.h)
  std::shared_ptr<Log> log_;
  std::shared_ptr<Transport> transport_;
};

}  // namespace murelin::rns
