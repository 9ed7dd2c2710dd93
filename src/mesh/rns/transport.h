// The transport core of a node that does not route for others: the inbound pipeline (hop count,
// duplicate filter, dispatch), outbound routing (HEADER_2 through the transport node that relayed
// a destination's announce when it is more than one hop away), announces and path requests, the
// path and identity tables, links and requests. It owns the interfaces.
//
// Threads: each interface reads on its own thread and calls inbound(); a job thread runs the
// timers (link establishment, keepalives, stale links, request time-outs, path expiry); a worker
// thread runs request handlers so that a slow handler never stalls the network. One mutex guards
// all tables and link state; no callback into application code runs while it is held.
#pragma once

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "mesh/rns/announce.h"
#include "mesh/rns/destination.h"
#include "mesh/rns/interface.h"
#include "mesh/rns/link.h"
#include "mesh/rns/log.h"
#include "mesh/rns/packet.h"
#include "mesh/rns/packet_receipt.h"
#include "mesh/rns/tables.h"
#include "mesh/rns/test_hooks.h"

namespace murelin::rns {

struct OutgoingResource;
struct ResourceAdvertisement;
struct IncomingResource;

// Seconds on a monotonic clock.
double steady_now();
// Seconds since the Unix epoch.
double unix_now();

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> create(std::shared_ptr<Log> log);
  ~Transport();

  // Starts the job and worker threads.
  void start();
  // Stops every interface and thread. Links are closed without telling peers. Idempotent.
  void stop();

  // Callbacks that feed an interface's packets and state changes into this transport.
  InterfaceCallbacks interface_callbacks();
  // Takes ownership of an interface and starts it.
  void add_interface(const std::shared_ptr<Interface>& interface);
  std::vector<std::shared_ptr<Interface>> interfaces() const;

  void register_destination(const std::shared_ptr<Destination>& destination);
  // Announces an inbound SINGLE destination on every interface that is up; interfaces that come
  // up later get a fresh announce too.
  void announce(const std::shared_ptr<Destination>& destination, const Bytes& app_data = {});

  bool has_path(const Bytes& destination_hash) const;
  std::optional<std::uint8_t> hops_to(const Bytes& destination_hash) const;
  // Asks for a path; while no answer has come, asks again (with a new tag, so that nodes that
  // saw the first request do not drop the next as a duplicate) after path_try_interval, up to
  // PATH_TRIES requests within PATH_WAIT seconds.
  void request_path(const Bytes& destination_hash);
  // The requests sent for a path since request_path was last called for it (0 when never).
  int path_request_tries(const Bytes& destination_hash) const;
  std::optional<Identity> recall_identity(const Bytes& destination_hash) const;

  // Starts a link to an outbound SINGLE destination. The link is PENDING until the proof arrives.
  std::shared_ptr<Link> establish_link(const std::shared_ptr<Destination>& destination);

  // Sends one encrypted packet to an outbound SINGLE destination (to its newest announced
  // ratchet when it announced one). Throws murelin::ValueError when data exceeds ENCRYPTED_MDU.
  std::shared_ptr<PacketReceipt> send_packet(const std::shared_ptr<Destination>& destination, const Bytes& data);

  // Feeds one received packet through the inbound pipeline. Any bytes are accepted.
  void inbound(const Bytes& raw, const std::shared_ptr<Interface>& from);

  // Used by Link.
  std::shared_ptr<RequestReceipt> link_request(const std::shared_ptr<Link>& link, const std::string& path,
                                               const Value& data, double timeout_seconds);
  std::shared_ptr<ResourceReceipt> link_send_resource(const std::shared_ptr<Link>& link, Bytes data,
                                                     const std::optional<Value>& metadata);
  bool link_repeat_request(const std::shared_ptr<Link>& link, const RequestReceipt& receipt);
  void link_teardown(const std::shared_ptr<Link>& link);
  void link_identify(const std::shared_ptr<Link>& link, const Identity& identity);

  // The largest total size of a resource this node accepts; larger advertisements are refused
  // before anything is allocated. Default DEFAULT_MAX_RESOURCE_SIZE.
  void set_max_resource_size(std::size_t bytes);
  std::size_t max_resource_size() const;
  // Bytes held by resources under way (sent and received) on all links.
  std::size_t resource_bytes_in_use() const;

 private:
  friend class StackTestAccess;  // the stack's own tests (test_hooks.h)
  explicit Transport(std::shared_ptr<Log> log);

  // Every private method named *_locked runs with mutex_ held.
  bool filter_locked(const Packet& packet) REQUIRES(mutex_);
  void handle_announce_locked(const Packet& packet, const std::shared_ptr<Interface>& from) REQUIRES(mutex_);
  void handle_path_request_locked(const Packet& packet, const std::shared_ptr<Interface>& from) REQUIRES(mutex_);
  void handle_single_data_locked(const Packet& packet, const std::shared_ptr<Destination>& destination,
                                 const std::shared_ptr<Interface>& from) REQUIRES(mutex_);
  void handle_proof_locked(const Packet& packet) REQUIRES(mutex_);
  void packet_receipt_jobs_locked(double now) REQUIRES(mutex_);
  void send_announce_locked(const std::shared_ptr<Destination>& destination, const Bytes& app_data,
                            std::uint8_t context, const std::shared_ptr<Interface>& only) REQUIRES(mutex_);
  void send_path_request_locked(const Bytes& destination_hash, const std::shared_ptr<Interface>& only) REQUIRES(mutex_);
  // Seconds to wait for the answer to a path request before asking again: a few round trips of
  // one hop at the speed of the slowest interface up, within LINK_TRY_MIN and what lets
  // PATH_TRIES requests go out in the first two thirds of PATH_WAIT.
  double path_try_interval_locked() const REQUIRES(mutex_);
  // Sends again the path requests whose answer has not come in time (at most PATH_TRIES in all).
  void path_jobs_locked(double now) REQUIRES(mutex_);
  void transmit_locked(Packet packet, const std::shared_ptr<Interface>& only) REQUIRES(mutex_);
  // Sends a packed packet as it is (no hash is remembered, no fault applies).
  void send_raw_locked(const Bytes& raw, const std::shared_ptr<Interface>& only) REQUIRES(mutex_);
  // Whether TransportFaults asks that this packet be lost (and counts it).
  bool fault_drops(const Packet& packet);
  void route_single_locked(Packet packet) REQUIRES(mutex_);

  // Links (link.cpp).
  void handle_link_request_locked(const Packet& packet, const std::shared_ptr<Destination>& destination,
                                  const std::shared_ptr<Interface>& from) REQUIRES(mutex_);
  void handle_link_proof_locked(const Packet& packet, const std::shared_ptr<Interface>& from) REQUIRES(mutex_);
  void handle_link_data_locked(const Packet& packet, const std::shared_ptr<Interface>& from) REQUIRES(mutex_);
  // A DATA packet on the link with the context, its payload encrypted under the link key (or
  // not, for the contexts that travel as they are). The link must have its key.
  Packet link_data_packet_locked(const Link& link, std::uint8_t context, ByteView payload, bool encrypt = true) const
      REQUIRES(mutex_);
  void send_link_packet_locked(Link& link, std::uint8_t context, ByteView payload, bool encrypt = true)
      REQUIRES(mutex_);
  void close_link_locked(const std::shared_ptr<Link>& link, bool tell_peer) REQUIRES(mutex_);
  // Responder: closes the handshakes of the same initiator's earlier tries once one of its
  // tries became active.
  void close_earlier_tries_locked(const Link& active) REQUIRES(mutex_);
  void link_jobs_locked(double now) REQUIRES(mutex_);
  // Builds and sends a link request for link with a new ephemeral key (its first try or a
  // repeat), keying the link by the new id.
  void send_link_try_locked(const std::shared_ptr<Link>& link, double now) REQUIRES(mutex_);
  // Seconds to wait for the proof of one try over the path link goes by (Link::link_try_interval).
  double link_try_interval_locked(const Link& link, const PathEntry* path) const REQUIRES(mutex_);
  // Forgets link's earlier tries (all of them, or those whose proof can no longer come).
  void drop_earlier_tries_locked(Link& link, double now, bool all) REQUIRES(mutex_);

  // Requests (link_requests.cpp).
  void handle_request_locked(const std::shared_ptr<Link>& link, const Bytes& request_id, ByteView plaintext)
      REQUIRES(mutex_);
  void handle_response_locked(Link& link, ByteView plaintext) REQUIRES(mutex_);
  // Whether a request id came before on the link (then it is answered from the record, if at
  // all); otherwise records it as RUNNING and returns false.
  bool repeated_request_locked(Link& link, const Bytes& request_id) REQUIRES(mutex_);

  // Resources (link_resources.cpp).
  void start_resource_locked(const std::shared_ptr<Link>& link, Bytes data, std::optional<Bytes> request_id,
                             int role_flag, std::shared_ptr<RequestReceipt> receipt,
                             std::shared_ptr<ResourceReceipt> transfer = nullptr) REQUIRES(mutex_);
  void deliver_resource_locked(const std::shared_ptr<Link>& link, const ResourceAdvertisement& advertisement,
                               Bytes whole) REQUIRES(mutex_);
  void prepare_segment_locked(const std::shared_ptr<Link>& link) REQUIRES(mutex_);
  void advertise_locked(Link& link, OutgoingResource& resource) REQUIRES(mutex_);
  void finish_outgoing_locked(const std::shared_ptr<Link>& link, bool success) REQUIRES(mutex_);
  void handle_resource_advertisement_locked(const std::shared_ptr<Link>& link, ByteView plaintext) REQUIRES(mutex_);
  void handle_resource_packet_locked(const std::shared_ptr<Link>& link, const Packet& packet) REQUIRES(mutex_);
  void handle_resource_control_locked(const std::shared_ptr<Link>& link, std::uint8_t context, ByteView plaintext)
      REQUIRES(mutex_);
  void handle_resource_proof_locked(const Packet& packet, const std::shared_ptr<Interface>& from) REQUIRES(mutex_);
  void request_parts_locked(Link& link, IncomingResource& incoming) REQUIRES(mutex_);
  // Seconds a receiver waits for the parts its latest request asked for before asking again.
  double part_timeout_locked(const Link& link, const IncomingResource& incoming) const REQUIRES(mutex_);
  // Has the job loop run its jobs again no later than steady time `at` (it runs them at least
  // every kJobInterval regardless).
  void wake_jobs_by_locked(double at) REQUIRES(mutex_);
  void complete_incoming_locked(const std::shared_ptr<Link>& link, const Bytes& hash) REQUIRES(mutex_);
  void cancel_incoming_locked(Link& link, const Bytes& hash, bool tell_sender, const char* why) REQUIRES(mutex_);
  void resource_jobs_locked(const std::shared_ptr<Link>& link, double now) REQUIRES(mutex_);
  void drop_resources_locked(Link& link) REQUIRES(mutex_);

  void job_loop();
  void worker_loop();
  // Queues a job for the worker thread; false (the job dropped) when the queue is full or the
  // stack is stopping.
  bool post_work(std::function<void()> job);

  std::shared_ptr<Log> log_;
  TransportFaults faults_;  // set only by tests
  Bytes identity_hash_;  // this instance's random transport identity, never used for routing
  mutable Mutex mutex_;
  CondVar jobs_cv_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::shared_ptr<Interface>> interfaces_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Destination>> destinations_ GUARDED_BY(mutex_);
  std::map<Bytes, Bytes> announced_ GUARDED_BY(mutex_);  // our announced destinations -> app data
  PathTable paths_ GUARDED_BY(mutex_);
  IdentityTable identities_ GUARDED_BY(mutex_);
  HashFilter packet_hashes_ GUARDED_BY(mutex_);
  HashFilter path_request_tags_ GUARDED_BY(mutex_){4096};
  std::map<Bytes, double> last_path_request_ GUARDED_BY(mutex_);
  // Path requests still unanswered, repeated as link requests are (path_jobs_locked).
  struct PathTries {
    int sent = 1;
    double started = 0;
    double next = 0;
  };
  std::map<Bytes, PathTries> path_tries_ GUARDED_BY(mutex_);
  std::map<Bytes, std::shared_ptr<Link>> links_ GUARDED_BY(mutex_);  // pending and active, by link id
  // The ids of earlier tries of our links (Link::earlier_tries_), to recognise their proofs.
  std::map<Bytes, std::shared_ptr<Link>> link_tries_ GUARDED_BY(mutex_);
  // The round trip of the last link established to each destination, for its next link's tries.
  std::map<Bytes, double> link_rtts_ GUARDED_BY(mutex_);
  std::size_t max_resource_size_ GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<PacketReceipt>> packet_receipts_ GUARDED_BY(mutex_);  // oldest first, bounded
  double last_cull_ GUARDED_BY(mutex_) = 0;
  // The earliest time a job asked to be run by (wake_jobs_by_locked); infinity when none did.
  double next_wake_ GUARDED_BY(mutex_) = std::numeric_limits<double>::infinity();
  std::thread job_thread_;

  Mutex work_mutex_;
  CondVar work_cv_;
  std::deque<std::function<void()>> work_ GUARDED_BY(work_mutex_);
  bool work_stopping_ GUARDED_BY(work_mutex_) = false;
  std::thread worker_thread_;
};

}  // namespace murelin::rns
