/*
 * Turns the configuration file into a running transport, then forwards the public calls to it. The
 * constructor reads the file, creates and starts the transport, and adds an interface for each
 * enabled entry that make_interface can build; the helpers turn entry text into ports, lists and
 * access codes. Entries it cannot use are logged and skipped, while an exception stops the
 * transport and reaches the caller. The object itself holds just the log and the transport, so
 * path, link and packet state lives in the transport.
 */
#include "mesh/rns/reticulum.h"

#include <algorithm>
#include <map>

#include "base/data_dirs.h"
#include "mesh/rns/auto_interface.h"
#include "mesh/rns/config.h"
#include "mesh/rns/ifac.h"
#include "mesh/rns/log.h"
#include "mesh/rns/tcp_interface.h"
#include "mesh/rns/transport.h"

namespace murelin::rns {

namespace {

// Splits on commas and drops spaces and tabs wherever they stand, so "eth0, wlan 0," gives eth0
// and wlan0. Empty items vanish, and empty text gives an empty list.
std::vector<std::string> list_of(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  // The added comma makes the last item end like the others, so no flush is needed after the loop.
  for (char c : text + ",") {
    if (c == ',') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else if (c != ' ' && c != '\t') {
      item += c;
    }
  }
  return out;
}

AutoInterfaceSettings auto_settings_of(const InterfaceConfig& config) {
  AutoInterfaceSettings settings;
  settings.group_id = config.get("group_id").value_or(settings.group_id);
  // Out-of-range ports are pulled to the nearest bound, not rejected: 0 becomes 1 and 70000
  // becomes 65534 here, or 65535 for data_port.
  settings.discovery_port = static_cast<int>(std::clamp<long long>(config.get_int("discovery_port", settings.discovery_port), 1, 65534));
  settings.data_port = static_cast<int>(std::clamp<long long>(config.get_int("data_port", settings.data_port), 1, 65535));
  std::string type = config.get("multicast_address_type").value_or("temporary");
  // Any text other than "permanent" counts as temporary. This character and the scope below are
  // the flag and scope digits of an IPv6 multicast address.
  settings.multicast_address_type = type == "permanent" ? '0' : '1';
  static const std::map<std::string, char> scopes = {
      {"link", '2'}, {"admin", '4'}, {"site", '5'}, {"organisation", '8'}, {"global", 'e'}};
  // The lookup is case-sensitive and an unknown name falls back to link scope, so "Global" gives
  // '2', not 'e'.
  auto scope = scopes.find(config.get("discovery_scope").value_or("link"));
  settings.discovery_scope = scope == scopes.end() ? '2' : scope->second;
  settings.devices = list_of(config.get("devices").value_or(""));
  settings.ignored_devices = list_of(config.get("ignored_devices").value_or(""));
  return settings;
}

// Builds the interface for one entry but does not call start() on it. When the entry cannot be
// used it logs why and returns null, which the constructor takes as a skip.
std::shared_ptr<Interface> make_interface(const InterfaceConfig& config, const InterfaceCallbacks& callbacks,
                                          const std::shared_ptr<Log>& log) {
  std::string type = config.get("type").value_or("");
  if (type == "TCPClientInterface") {
    auto host = config.get("target_host");
    // An absent port reads as -1 and so fails the same range check as a bad one. Port 0 is refused
    // too, since a client needs a real port to connect to.
    long long port = config.get_int("target_port", -1);
    if (!host || port <= 0 || port > 65535) {
      log->write(LOG_ERROR, "interface " + config.name + " lacks target_host or target_port; skipped");
      return nullptr;
    }
    if (config.get_bool("kiss_framing", false) || config.get_bool("i2p_tunneled", false)) {
      log->write(LOG_NOTICE, "interface " + config.name + " uses framing this stack does not speak; skipped");
      return nullptr;
    }
    double timeout = static_cast<double>(config.get_int("connect_timeout", 5));
    int tries = static_cast<int>(config.get_int("max_reconnect_tries", -1));
    return std::make_shared<TcpClientInterface>(config.name, *host, static_cast<int>(port), callbacks, log,
                                                timeout > 0 ? timeout : 5.0, tries);
  }
  if (type == "TCPServerInterface") {
    // listen_port wins over port, and -1 remains when both are absent. Unlike for the client, 0
    // passes: the system then picks a free port, which start() reads back.
    long long port = config.get_int("listen_port", config.get_int("port", -1));
    if (port < 0 || port > 65535) {
      log->write(LOG_ERROR, "interface " + config.name + " lacks listen_port; skipped");
      return nullptr;
    }
    std::string ip = config.get("listen_ip").value_or("0.0.0.0");
    return std::make_shared<TcpServerInterface>(config.name, ip, static_cast<int>(port), callbacks, log);
  }
  if (type == "AutoInterface") return std::make_shared<AutoInterface>(config.name, auto_settings_of(config), callbacks, log);
  log->write(LOG_NOTICE, "interface " + config.name + " of type " + (type.empty() ? "(none)" : type) +
                             " is not supported by this stack; skipped");
  return nullptr;
}

// The access code settings of an interface entry: network_name and/or passphrase, ifac_size in
// bits (at least 8; 128 when absent).
std::optional<AccessCode> access_code_of(const InterfaceConfig& config) {
  // The first spelling wins; the second counts only when the first key is absent. The same holds
  // for the passphrase.
  std::string name = config.get("network_name").value_or(config.get("networkname").value_or(""));
  std::string passphrase = config.get("passphrase").value_or(config.get("pass_phrase").value_or(""));
  if (name.empty() && passphrase.empty()) return std::nullopt;
  long long bits = config.get_int("ifac_size", 128);
  // Whole bytes, rounded down after clamping: 128 bits give 16 bytes, 20 give 2, 4 is raised to 8
  // and gives 1, and 1024 is cut to 512 and gives 64.
  std::size_t size = static_cast<std::size_t>(std::clamp<long long>(bits, 8, 512) / 8);
  return AccessCode{ifac_key(name, passphrase), size};
}

}  // namespace

std::filesystem::path Reticulum::default_config_dir() { return default_reticulum_config_dir(); }

Reticulum::Reticulum(std::optional<std::filesystem::path> config_dir) {
  StackConfig config = read_config(config_dir.value_or(default_config_dir()) / "config");
  log_ = std::make_shared<Log>(config.loglevel);
  if (config.enable_transport) {
    log_->write(LOG_NOTICE, "enable_transport is set, but this stack does not route for others");
  }
  transport_ = Transport::create(log_);
  if (config.max_resource_size) transport_->set_max_resource_size(*config.max_resource_size);
  transport_->start();
  // The destructor does not run for an object whose constructor throws, so the transport started
  // above has to be stopped here before the exception goes on.
  try {
    for (const auto& entry : config.interfaces) {
      // enabled decides alone when present; interface_enabled counts only without it. An entry
      // with neither key is off.
      bool enabled = entry.get("enabled") ? entry.get_bool("enabled", false) : entry.get_bool("interface_enabled", false);
      if (!enabled) continue;
      if (auto interface = make_interface(entry, transport_->interface_callbacks(), log_)) {
        // Set before the interface is added, because a TCP server copies its access code and
        // bitrate to each client it accepts, and a client accepted earlier would miss them.
        interface->set_access_code(access_code_of(entry));
        // TCP carries about 10 Mbit/s unless told otherwise, as the reference guesses.
        const std::string type = entry.get("type").value_or("");
        if (type == "TCPClientInterface" || type == "TCPServerInterface") interface->set_bitrate(10e6);
        interface->set_bitrate(static_cast<double>(entry.get_int("bitrate", 0)));
        transport_->add_interface(interface);
      }
    }
  } catch (...) {
    transport_->stop();
    throw;
  }
}

Reticulum::~Reticulum() { transport_->stop(); }

// Registration is what makes the transport aware of the destination; outbound_destination skips it
// and just builds the object.
std::shared_ptr<Destination> Reticulum::inbound_destination(const Identity& identity, const std::string& app_name,
                                                            const std::vector<std::string>& aspects) {
  auto destination = std::make_shared<Destination>(identity, Direction::IN, DestinationType::SINGLE, app_name, aspects);
  transport_->register_destination(destination);
  return destination;
}

std::shared_ptr<Destination> Reticulum::outbound_destination(const Identity& identity, const std::string& app_name,
                                                             const std::vector<std::string>& aspects) {
  return std::make_shared<Destination>(identity, Direction::OUT, DestinationType::SINGLE, app_name, aspects);
}

void Reticulum::register_request_handler(const std::shared_ptr<Destination>& destination, const std::string& path,
                                         RequestHandler handler, RequestPolicy policy) {
  destination->register_request_handler(path, std::move(handler), policy);
}

void Reticulum::announce(const std::shared_ptr<Destination>& destination, const Bytes& app_data) {
  transport_->announce(destination, app_data);
}

bool Reticulum::has_path(const Bytes& destination_hash) const { return transport_->has_path(destination_hash); }

std::optional<std::uint8_t> Reticulum::hops_to(const Bytes& destination_hash) const {
  return transport_->hops_to(destination_hash);
}

void Reticulum::request_path(const Bytes& destination_hash) { transport_->request_path(destination_hash); }
int Reticulum::path_request_tries(const Bytes& destination_hash) const {
  return transport_->path_request_tries(destination_hash);
}

std::optional<Identity> Reticulum::recall_identity(const Bytes& destination_hash) const {
  return transport_->recall_identity(destination_hash);
}

std::shared_ptr<Link> Reticulum::establish_link(const std::shared_ptr<Destination>& destination) {
  return transport_->establish_link(destination);
}

std::shared_ptr<PacketReceipt> Reticulum::send_packet(const std::shared_ptr<Destination>& destination,
                                                     const Bytes& data) {
  return transport_->send_packet(destination, data);
}

std::vector<std::shared_ptr<Interface>> Reticulum::interfaces() const { return transport_->interfaces(); }

void Reticulum::set_max_resource_size(std::size_t bytes) { transport_->set_max_resource_size(bytes); }

std::size_t Reticulum::max_resource_size() const { return transport_->max_resource_size(); }

std::size_t Reticulum::resource_bytes_in_use() const { return transport_->resource_bytes_in_use(); }

}  // namespace murelin::rns
