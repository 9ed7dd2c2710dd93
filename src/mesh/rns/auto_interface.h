// AutoInterface: finds peers on the local network with no configuration, as the reference does.
// On every usable network device (one with an IPv6 link-local address; loopback is skipped) the
// interface joins a multicast group derived from the group id and sends, every 1.6 s, the
// discovery token SHA-256(group_id || own link-local address) to it (discovery port, 29716 by
// default). A peer whose token checks out becomes an interface of its own (an AutoInterfacePeer,
// reported through on_spawned) that carries packets as UDP datagrams to the peer's link-local
// address on the data port (42671). Peers are also told unicast (discovery port + 1) every 5.2 s;
// a peer not heard for 22 s goes down and is dropped. Datagrams from addresses that are not peers
// are ignored, and a packet heard on several devices within 0.75 s is taken once.
// Each device's own discovery token, heard back through multicast, shows that its carrier works:
// a device not heard back for 6.5 s is logged as having lost its carrier (and as recovered when
// it is heard again), and one never heard back is logged once as blocking multicast. When a
// device's link-local address changes, the interface moves its unicast sockets to the new one
// (checked every 4 s) and announces that; peers then know it by the new address.
//
// Threads: one reader (poll over every socket) and one timer thread, started by start() and
// joined by stop(). Every public method is safe from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "mesh/rns/interface.h"
#include "mesh/rns/log.h"

namespace murelin::rns {

struct AutoInterfaceSettings {
  std::string group_id = "reticulum";
  int discovery_port = 29716;
  int data_port = 42671;
  char multicast_address_type = '1';  // temporary
  char discovery_scope = '2';         // link
  std::vector<std::string> devices;          // only these, when not empty
  std::vector<std::string> ignored_devices;
};

class AutoInterfacePeer;

class AutoInterface : public Interface {
 public:
  static constexpr std::size_t HW_MTU = 1196;
  static constexpr double PEERING_TIMEOUT = 22.0;
  static constexpr double ANNOUNCE_INTERVAL = 1.6;
  static constexpr double PEER_JOB_INTERVAL = 4.0;
  static constexpr double MULTICAST_ECHO_TIMEOUT = 6.5;

  AutoInterface(std::string name, AutoInterfaceSettings settings, InterfaceCallbacks callbacks, std::shared_ptr<Log> log);
  ~AutoInterface() override;

  // Online once at least one device was adopted. The interface itself sends nothing: packets
  // leave through its peers.
  bool online() const override { return online_.load(); }
  std::size_t hw_mtu() const override { return HW_MTU; }
  void send(Bytes) override {}
  void start() override;
  void stop() override;

  // The link-local addresses of the peers currently known.
  std::vector<std::string> peer_addresses() const;
  // The devices whose own multicast discovery was heard back within MULTICAST_ECHO_TIMEOUT.
  std::vector<std::string> devices_with_carrier() const;

 private:
  friend class AutoInterfacePeer;
  // The list of devices is fixed after start(); link_local and the two unicast sockets change
  // when the address does, under mutex_.
  struct Device {
    std::string name;
    unsigned index = 0;
    std::string link_local;  // without the scope
    int discovery_socket = -1;
    int unicast_discovery_socket = -1;
    int data_socket = -1;
  };
  // What the echoes of one device's discovery token tell of its carrier.
  struct Echo {
    enum class Carrier { UNKNOWN, UP, LOST } carrier = Carrier::UNKNOWN;
    double last = 0;            // when it was last heard back; 0 for never
    bool silence_logged = false;
  };
  struct PeerEntry {
    std::shared_ptr<AutoInterfacePeer> interface;
    double last_heard = 0;
    double last_outbound = 0;
  };

  void adopt_devices();
  void read_loop();
  void job_loop();
  void handle_discovery(const Device& device, const Bytes& data, const std::string& source);
  void handle_data(const Bytes& data, const std::string& source);
  void check_echoes(double now);
  void follow_address_changes();
  void send_token(const Device& device, const std::string& address, int port);
  void close_sockets();

  AutoInterfaceSettings settings_;
  InterfaceCallbacks callbacks_;
  std::shared_ptr<Log> log_;
  std::string multicast_address_;
  std::atomic<bool> online_{false};
  std::atomic<bool> stopping_{false};
  std::vector<Device> devices_;  // fixed after start()
  int outbound_socket_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread reader_;
  std::thread jobs_;

  mutable Mutex mutex_;  // also guards the devices' addresses (see Device)
  std::map<std::string, PeerEntry> peers_ GUARDED_BY(mutex_);  // by link-local address
  // Hashes of packets taken lately, for devices heard twice.
  std::deque<std::pair<Bytes, double>> recent_ GUARDED_BY(mutex_);
  std::map<std::string, Echo> echoes_ GUARDED_BY(mutex_);  // by device name
  // Sockets replaced after an address change, closed by the reader once it no longer polls them.
  std::vector<int> retired_sockets_ GUARDED_BY(mutex_);
};

// One peer found by an AutoInterface; carries packets to it over UDP. Transient: once it goes
// down it is gone for good (a peer heard again later gets a new one).
class AutoInterfacePeer : public Interface {
 public:
  AutoInterfacePeer(std::string name, std::weak_ptr<AutoInterface> owner, std::string address, unsigned device_index);

  bool online() const override { return online_.load(); }
  std::size_t hw_mtu() const override { return AutoInterface::HW_MTU; }
  void send(Bytes packet) override;
  bool transient() const override { return true; }
  void start() override {}
  void stop() override { online_ = false; }
  const std::string& address() const { return address_; }

 private:
  friend class AutoInterface;
  std::weak_ptr<AutoInterface> owner_;
  std::string address_;
  unsigned device_index_;
  std::atomic<bool> online_{true};
};

}  // namespace murelin::rns
