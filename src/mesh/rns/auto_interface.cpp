/*
 * Finds peers over IPv6 link-local multicast and hands their datagrams on as packets. start()
 * binds three sockets per device and runs two threads: the reader turns matching tokens into peers
 * and their data into on_packet calls, while the timer thread sends tokens, drops silent peers and
 * follows address changes. Both share the peer table, the echo times and the sockets under mutex_,
 * and make callbacks and log writes outside it. Sending goes through one outbound socket, used by
 * send_token and by the peers. stop() joins both threads before close_sockets runs.
 */
#include "mesh/rns/auto_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "mesh/rns/auto_interface_address.h"
#include "mesh/rns/crypto.h"

namespace murelin::rns {

namespace {
// 1.6 * 3.25 = 5.2 s. job_loop tests this only in its 4 s peer round, so reminders usually go out
// in every second round, about 8 s apart.
constexpr double kReversePeeringInterval = AutoInterface::ANNOUNCE_INTERVAL * 3.25;
constexpr double kSameFrameWindow = 0.75;  // a packet heard on several devices is taken once
constexpr std::size_t kRecentFrames = 48;
constexpr std::size_t kMaxPeers = 256;

// Steady rather than wall time, so setting the system clock cannot time out peers or echoes.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The scope is the device index; a link-local address is ambiguous without it. Gives nullopt when
// the text is not a plain IPv6 address.
std::optional<sockaddr_in6> address_of(const std::string& text, int port, unsigned scope) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(port));
  a.sin6_scope_id = scope;
  if (::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr) != 1) return std::nullopt;
  return a;
}

// The text has no scope. Discovery tokens hash this exact spelling, so own addresses and datagram
// sources both go through here to compare equal.
std::string text_of(const in6_addr& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
  return buffer;
}

// The caller owns the returned descriptor; on -1 nothing is left open. The reuse options must be
// set before bind to affect it.
int bound_udp_socket(const sockaddr_in6& address, bool reuse) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reuse) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

AutoInterface::AutoInterface(std::string name, AutoInterfaceSettings settings, InterfaceCallbacks callbacks,
                             std::shared_ptr<Log> log)
    : Interface(std::move(name)),
      settings_(std::move(settings)),
      callbacks_(std::move(callbacks)),
      log_(std::move(log)),
      multicast_address_(auto_interface_multicast_address(settings_.group_id, settings_.multicast_address_type,
                                                          settings_.discovery_scope)) {}

AutoInterface::~AutoInterface() { stop(); }

void AutoInterface::adopt_devices() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  auto multicast = address_of(multicast_address_, settings_.discovery_port, 0);
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || !entry->ifa_name) continue;
    std::string device = entry->ifa_name;
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
    if (!IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr) || device == "lo") continue;
    const auto& allowed = settings_.devices;
    const auto& ignored = settings_.ignored_devices;
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), device) == allowed.end()) continue;
    if (std::find(ignored.begin(), ignored.end(), device) != ignored.end()) continue;
    // A device with several link-local addresses is adopted once, with the first one listed.
    if (std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.name == device; })) continue;
    Device d;
    d.name = device;
    d.index = ::if_nametoindex(device.c_str());
    d.link_local = text_of(a6->sin6_addr);
    auto unicast = address_of(d.link_local, settings_.discovery_port + 1, d.index);
    auto data = address_of(d.link_local, settings_.data_port, d.index);
    sockaddr_in6 group = *multicast;
    group.sin6_scope_id = d.index;
    d.discovery_socket = bound_udp_socket(group, true);
    d.unicast_discovery_socket = bound_udp_socket(*unicast, true);
    // The discovery ports can be shared with other sockets that ask for reuse. The data port
    // cannot, so if it is taken on this address the device is skipped.
    d.data_socket = bound_udp_socket(*data, false);
    ipv6_mreq join{};
    join.ipv6mr_multiaddr = multicast->sin6_addr;
    join.ipv6mr_interface = d.index;
    if (d.discovery_socket < 0 || d.unicast_discovery_socket < 0 || d.data_socket < 0 ||
        ::setsockopt(d.discovery_socket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0) {
      log_->write(LOG_WARNING, name() + ": could not use device " + device + " (" + std::strerror(errno) + ")");
      // All three sockets or none: those that did open are closed, and the next entry is tried.
      for (int fd : {d.discovery_socket, d.unicast_discovery_socket, d.data_socket}) {
        if (fd >= 0) ::close(fd);
      }
      continue;
    }
    log_->write(LOG_VERBOSE, name() + ": discovering peers on " + device + " as " + d.link_local);
    devices_.push_back(std::move(d));
  }
  ::freeifaddrs(list);
}

void AutoInterface::start() {
  if (!multicast_address_.empty() && devices_.empty()) adopt_devices();
  if (devices_.empty()) {
    log_->write(LOG_WARNING, name() + " found no device with an IPv6 link-local address; it provides no connectivity");
    return;
  }
  outbound_socket_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (outbound_socket_ < 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    close_sockets();
    return;
  }
  // Set before the threads run, because a peer found by the reader refuses to send while its owner
  // is offline.
  online_ = true;
  reader_ = std::thread([this] { read_loop(); });
  jobs_ = std::thread([this] { job_loop(); });
}

void AutoInterface::stop() {
  // The first call does the work; later ones, such as the destructor's, return at once. The flag
  // is never cleared.
  if (stopping_.exchange(true)) return;
  online_ = false;
  if (wake_pipe_[1] >= 0) {
    // One byte wakes both threads: each polls the pipe but neither reads it, so it stays readable
    // for the other.
    char byte = 0;
    (void)::write(wake_pipe_[1], &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  if (jobs_.joinable()) jobs_.join();
  std::map<std::string, PeerEntry> peers;
  {
    MutexLock lock(mutex_);
    peers.swap(peers_);
  }
  // Others may still hold these peers; once offline, their send() returns early. No on_state call
  // is made for them here.
  for (auto& [address, peer] : peers) peer.interface->online_ = false;
  close_sockets();
}

void AutoInterface::close_sockets() {
  // Runs once no thread of this interface is left; the lock is taken for what it guards anyway.
  MutexLock lock(mutex_);
  for (auto& d : devices_) {
    for (int* fd : {&d.discovery_socket, &d.unicast_discovery_socket, &d.data_socket}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  for (int fd : retired_sockets_) ::close(fd);
  retired_sockets_.clear();
  for (int* fd : {&outbound_socket_, &wake_pipe_[0], &wake_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::vector<std::string> AutoInterface::devices_with_carrier() const {
  MutexLock lock(mutex_);
  double now = now_seconds();
  std::vector<std::string> out;
  // Judged from the echo times now, not from the carrier state check_echoes stored, so the two can
  // differ between its rounds.
  for (const auto& [device, echo] : echoes_) {
    if (echo.last > 0 && now - echo.last <= MULTICAST_ECHO_TIMEOUT) out.push_back(device);
  }
  return out;
}

// Runs on the timer thread. The multicast socket stays, since it is bound to the group and joined
// by device index; only the two sockets bound to the old address are replaced.
void AutoInterface::follow_address_changes() {
  std::map<std::string, std::vector<std::string>> current;  // link-local addresses by device, now
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || !entry->ifa_name) continue;
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
    if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) current[entry->ifa_name].push_back(text_of(a6->sin6_addr));
  }
  ::freeifaddrs(list);
  for (auto& d : devices_) {
    auto found = current.find(d.name);
    if (found == current.end()) continue;  // down for now: the carrier check reports it
    const auto& addresses = found->second;
    {
      MutexLock lock(mutex_);
      // Kept while it is still there, even beside a newer one.
      if (std::find(addresses.begin(), addresses.end(), d.link_local) != addresses.end()) continue;
    }
    const std::string& address = addresses.front();
    // A new address may still be tentative; binding then fails and is tried again next round.
    auto unicast = address_of(address, settings_.discovery_port + 1, d.index);
    auto data = address_of(address, settings_.data_port, d.index);
    // The new sockets are bound before the old ones are given up, so a failure leaves the device's
    // sockets and address unchanged.
    int unicast_socket = bound_udp_socket(*unicast, true);
    int data_socket = bound_udp_socket(*data, false);
    if (unicast_socket < 0 || data_socket < 0) {
      for (int fd : {unicast_socket, data_socket}) {
        if (fd >= 0) ::close(fd);
      }
      continue;
    }
    std::string previous;
    {
      MutexLock lock(mutex_);
      previous = d.link_local;
      // The reader may be polling these right now. Closed here, their numbers could be reused for
      // other files under its poll, so it closes them itself in its next round.
      retired_sockets_.push_back(d.unicast_discovery_socket);
      retired_sockets_.push_back(d.data_socket);
      d.unicast_discovery_socket = unicast_socket;
      d.data_socket = data_socket;
      d.link_local = address;
    }
    log_->write(LOG_NOTICE, name() + ": link-local address of " + d.name + " changed from " + previous + " to " + address);
    // Peers know a device by its address, so the new one is announced at once, not at the next 1.6
    // s turn.
    send_token(d, multicast_address_, settings_.discovery_port);
  }
}

void AutoInterface::check_echoes(double now) {
  std::vector<std::string> lines;  // (logged outside the lock)
  {
    MutexLock lock(mutex_);
    for (const auto& d : devices_) {
      Echo& echo = echoes_[d.name];
      // With last = 100, a check at 106 counts as heard and one at 107 does not.
      bool heard = echo.last > 0 && now - echo.last <= MULTICAST_ECHO_TIMEOUT;
      if (!heard && echo.carrier == Echo::Carrier::UP) lines.push_back("multicast echo timeout for " + d.name + ": carrier lost");
      if (heard && echo.carrier == Echo::Carrier::LOST) lines.push_back("carrier recovered on " + d.name);
      // A device not heard by its first check goes from UNKNOWN to LOST with only the silence line
      // below; a later echo is then logged as a recovery.
      echo.carrier = heard ? Echo::Carrier::UP : Echo::Carrier::LOST;
      if (echo.last == 0 && !echo.silence_logged) {
        echo.silence_logged = true;
        lines.push_back("no multicast echoes received on " + d.name +
                        "; the networking hardware or a firewall may be blocking multicast traffic");
      }
    }
  }
  for (const auto& line : lines) log_->write(LOG_WARNING, name() + " " + line);
}

std::vector<std::string> AutoInterface::peer_addresses() const {
  MutexLock lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [address, peer] : peers_) out.push_back(address);
  return out;
}

void AutoInterface::send_token(const Device& device, const std::string& address, int port) {
  auto to = address_of(address, port, device.index);
  if (!to) return;
  MutexLock lock(mutex_);  // the outbound socket's multicast device is set per send
  // Must hash the address the datagram is sent from, as the receiver recomputes the token from the
  // source it sees. A failed send is not reported; a later round sends again.
  Bytes token = auto_interface_discovery_token(settings_.group_id, device.link_local);
  unsigned index = device.index;
  ::setsockopt(outbound_socket_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  ::sendto(outbound_socket_, token.data(), token.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
}

void AutoInterface::read_loop() {
  std::vector<pollfd> fds;
  struct Source {
    const Device* device;
    bool data;
  };
  std::vector<Source> sources;
  Bytes buffer(65536);
  while (!stopping_) {
    // Taken afresh each round: a device's unicast sockets change with its address, and the
    // sockets they replace are closed here, where nothing polls them any more.
    fds.clear();
    sources.clear();
    {
      MutexLock lock(mutex_);
      for (int fd : retired_sockets_) ::close(fd);
      retired_sockets_.clear();
      for (const auto& d : devices_) {
        for (int fd : {d.discovery_socket, d.unicast_discovery_socket, d.data_socket}) {
          fds.push_back({fd, POLLIN, 0});
          // sources[i] describes fds[i]. The Device pointers stay valid because devices_ no longer
          // grows once the threads run.
          sources.push_back({&d, fd == d.data_socket});
        }
      }
    }
    // Goes last because it has no entry in sources; the loop below stops one short of it.
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    // The one-second limit bounds how long new sockets wait to be polled and retired ones to be
    // closed.
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    if (fds.back().revents) break;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in6 from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0 || from.sin6_family != AF_INET6) continue;
      Bytes data(buffer.begin(), buffer.begin() + n);
      std::string source = text_of(from.sin6_addr);
      if (sources[i].data) {
        handle_data(data, source);
      } else {
        handle_discovery(*sources[i].device, data, source);
      }
    }
  }
}

void AutoInterface::handle_discovery(const Device& device, const Bytes& data, const std::string& source) {
  Bytes expected = auto_interface_discovery_token(settings_.group_id, source);
  // The token matches only for the same group id and this very source address. Only the first 32
  // bytes are compared; anything after them is ignored.
  if (data.size() < expected.size() || !constant_time_equal(ByteView(data).first(expected.size()), expected)) return;
  // Our own announce, heard back: the carrier of the device that sent it works.
  {
    MutexLock lock(mutex_);
    auto own = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.link_local == source; });
    if (own != devices_.end()) {
      echoes_[own->name].last = now_seconds();
      return;
    }
  }
  std::shared_ptr<AutoInterfacePeer> added;
  {
    MutexLock lock(mutex_);
    auto it = peers_.find(source);
    if (it != peers_.end()) {
      it->second.last_heard = now_seconds();
      return;
    }
    // At 256 peers newcomers are ignored until one is dropped; known peers were already refreshed
    // above.
    if (peers_.size() >= kMaxPeers) return;
    // shared_from_this needs this object to be held by a shared_ptr. The peer stores the owner
    // weakly, since peers_ holds the peer and a strong reference back would form a cycle.
    added = std::make_shared<AutoInterfacePeer>("AutoInterfacePeer[" + device.name + "/" + source + "]",
                                                std::static_pointer_cast<AutoInterface>(shared_from_this()), source,
                                                device.index);
    added->set_access_code(access_code());
    double now = now_seconds();
    peers_[source] = PeerEntry{added, now, now};
  }
  log_->write(LOG_VERBOSE, name() + " added peer " + source + " on " + device.name);
  // Called without the lock, so a callback can send through the peer, which takes mutex_.
  // on_spawned comes before the first on_state for a peer.
  if (callbacks_.on_spawned) callbacks_.on_spawned(added);
  if (callbacks_.on_state) callbacks_.on_state(added, true);
}

void AutoInterface::handle_data(const Bytes& data, const std::string& source) {
  std::shared_ptr<AutoInterfacePeer> peer;
  {
    MutexLock lock(mutex_);
    auto it = peers_.find(source);
    if (it == peers_.end()) return;  // only peers that made themselves known are heard
    double now = now_seconds();
    Bytes hash = sha256(data);
    // The hash covers the data alone, so the same bytes from another peer also count as a repeat.
    // After a packet at 10.0, a copy at 10.5 is dropped, without refreshing last_heard, and one at
    // 10.8 is taken.
    for (const auto& [seen, at] : recent_) {
      if (seen == hash && now < at + kSameFrameWindow) return;
    }
    recent_.emplace_back(std::move(hash), now);
    if (recent_.size() > kRecentFrames) recent_.pop_front();
    it->second.last_heard = now;
    peer = it->second.interface;
  }
  if (callbacks_.on_packet) callbacks_.on_packet(data, peer);
}

void AutoInterface::job_loop() {
  double last_announce = 0;
  double last_peer_job = now_seconds();
  while (!stopping_) {
    double now = now_seconds();
    if (now >= last_announce + ANNOUNCE_INTERVAL) {
      last_announce = now;
      for (const auto& d : devices_) send_token(d, multicast_address_, settings_.discovery_port);
    }
    if (now >= last_peer_job + PEER_JOB_INTERVAL) {
      last_peer_job = now;
      std::vector<std::shared_ptr<AutoInterfacePeer>> gone;
      std::vector<std::pair<const Device*, std::string>> remind;
      {
        MutexLock lock(mutex_);
        for (auto it = peers_.begin(); it != peers_.end();) {
          // Tested every 4 s, so a silent peer goes roughly 22 to 26 s after it was last heard.
          // The pointer in gone keeps it alive for the callback below.
          if (now > it->second.last_heard + PEERING_TIMEOUT) {
            gone.push_back(it->second.interface);
            it = peers_.erase(it);
            continue;
          }
          if (now > it->second.last_outbound + kReversePeeringInterval) {
            it->second.last_outbound = now;
            for (const auto& d : devices_) {
              // A link-local address is reachable only on its own link, so the reminder leaves by
              // the device the peer was found on.
              if (d.index == it->second.interface->device_index_) remind.emplace_back(&d, it->first);
            }
          }
          ++it;
        }
      }
      // send_token takes mutex_ itself, so the reminders wait until the lock above is released.
      for (auto& [device, address] : remind) send_token(*device, address, settings_.discovery_port + 1);
      check_echoes(now);
      follow_address_changes();
      for (auto& peer : gone) {
        log_->write(LOG_VERBOSE, name() + " removed peer " + peer->address());
        peer->online_ = false;
        if (callbacks_.on_state) callbacks_.on_state(peer, false);
      }
    }
    pollfd wake{wake_pipe_[0], POLLIN, 0};
    // Both the pause and the stop signal: timers have a grain of about 100 ms, and the byte from
    // stop() ends the loop at once.
    if (::poll(&wake, 1, 100) > 0) break;
  }
}

AutoInterfacePeer::AutoInterfacePeer(std::string name, std::weak_ptr<AutoInterface> owner, std::string address,
                                     unsigned device_index)
    : Interface(std::move(name)), owner_(std::move(owner)), address_(std::move(address)), device_index_(device_index) {}

void AutoInterfacePeer::send(Bytes packet) {
  if (!online_) return;
  // Keeps the owner alive during the send. The mutex lock is declared later, so it is released
  // before this reference goes.
  auto owner = owner_.lock();
  if (!owner || !owner->online()) return;
  auto to = address_of(address_, owner->settings_.data_port, device_index_);
  if (!to) return;
  MutexLock lock(owner->mutex_);
  // close_sockets sets this to -1 under the same lock, so a send that overlaps stop() ends here
  // instead of using a closed descriptor.
  if (owner->outbound_socket_ < 0) return;
  ::sendto(owner->outbound_socket_, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*to),
           sizeof *to);
}

}  // namespace murelin::rns
