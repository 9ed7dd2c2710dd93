// An interface carries whole packets between this node and the network. Concrete kinds frame
// them differently (TCP uses HDLC). Interfaces run threads of their own and report received
// packets and changes of state through the callbacks they were given; send() only queues.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mesh/rns/bytes.h"

namespace murelin::rns {

class Interface;

struct InterfaceCallbacks {
  // A complete packet arrived (called on the interface's reader thread).
  std::function<void(Bytes packet, const std::shared_ptr<Interface>& from)> on_packet;
  // The interface came up (true) or went down (false).
  std::function<void(const std::shared_ptr<Interface>& which, bool up)> on_state;
  // A server accepted a connection that is now an interface of its own.
  std::function<void(const std::shared_ptr<Interface>& spawned)> on_spawned;
};

// The interface access code settings of an interface (see ifac.h).
struct AccessCode {
  Bytes key;              // 64 bytes, from ifac_key()
  std::size_t size = 16;  // bytes of signature carried per frame
};

class Interface : public std::enable_shared_from_this<Interface> {
 public:
  explicit Interface(std::string name, bool outgoing = true) : name_(std::move(name)), outgoing_(outgoing) {}
  virtual ~Interface() = default;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  const std::string& name() const { return name_; }
  // Whether packets may be sent out through this interface at all.
  bool outgoing() const { return outgoing_; }
  // Whether the interface can carry packets right now.
  virtual bool online() const = 0;
  // Largest packet the interface carries.
  virtual std::size_t hw_mtu() const = 0;
  // Queues a packet for sending; dropped silently when offline or when the queue is full.
  // Safe from any thread, never blocks on the network.
  virtual void send(Bytes packet) = 0;
  // Whether the interface exists only for one connection (one accepted by a server) and is
  // gone for good once it goes down.
  virtual bool transient() const { return false; }
  // Frames on this interface carry an access code; set before start().
  void set_access_code(std::optional<AccessCode> code) { access_code_ = std::move(code); }
  const std::optional<AccessCode>& access_code() const { return access_code_; }
  // The interface's speed in bits per second: configured, or a guess for its kind (as the
  // reference guesses, 62500 for an unknown medium). Times that depend on airtime use it.
  double bitrate() const { return bitrate_.load(); }
  void set_bitrate(double bits_per_second) {
    if (bits_per_second > 0) bitrate_ = bits_per_second;
  }

  // Starts the interface's threads.
  virtual void start() = 0;
  // Stops and joins the interface's threads; idempotent. Never call from the interface's own
  // callbacks.
  virtual void stop() = 0;

 private:
  std::string name_;
  bool outgoing_;
  std::optional<AccessCode> access_code_;
  std::atomic<double> bitrate_{62500};
};

}  // namespace murelin::rns
