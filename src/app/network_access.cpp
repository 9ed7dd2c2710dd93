/*
 * Decides at start whether other devices may connect, and gathers what the HTTPS listener then
 * needs: address, certificate files, fingerprint and accepted host names. prepare_network_access
 * reads the settings, so the database must be open before it runs; its result goes to
 * make_network_gate, which joins the page dispatcher with the password and token checks.
 * set_password_command is a separate path that opens the database itself and stores the password
 * without which prepare_network_access refuses to start.
 */
#include "app/network_access.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "base/console.h"
#include "base/data_dirs.h"
#include "base/errors.h"
#include "base/text.h"
#include "pages/routes.h"
#include "store/db.h"
#include "store/password.h"
#include "store/settings.h"
#include "web/listen_address.h"

namespace murelin::app {

namespace {

std::string host_name() {
  char name[256] = {};
  // One byte is held back and stays zero, so the name is terminated even when it fills the buffer.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return ascii_lower(name);
}

// The addresses of this machine's interfaces other than loopback, as text.
std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before the family is
    // read through it.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[NI_MAXHOST];
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(entry->ifa_addr, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string address = text;
    if (address.find('%') != std::string::npos) continue;  // link-local with a zone: not for a Host header
    out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}

bool is_unspecified(const std::string& host) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  return !error && address.is_unspecified();
}

// The host names and addresses the certificate is made for.
std::vector<std::string> certificate_subjects(const std::string& listen_host) {
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  if (!is_unspecified(listen_host)) add(ascii_lower(listen_host));
  const std::string machine = host_name();
  add(machine);
  // A name without a dot is also reachable on the local network through multicast DNS, under
  // .local.
  if (!machine.empty() && machine.find('.') == std::string::npos) add(machine + ".local");
  if (is_unspecified(listen_host)) {
    for (const std::string& address : interface_addresses()) add(address);
  }
  return names;
}

std::vector<std::string> split_hosts(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  // The added comma ends the last name, so nothing is left over after the loop. "Box, nas.lan"
  // gives box and nas.lan: the empty piece between comma and space is skipped.
  for (const char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      if (!current.empty()) out.push_back(ascii_lower(current));
      current.clear();
    } else {
      current += c;
    }
  }
  return out;
}

std::string read_line_without_echo(const char* prompt) {
  // The prompt goes to standard error, which keeps standard output free for results.
  std::cerr << prompt << std::flush;
  termios old{};
  const bool terminal = tcgetattr(STDIN_FILENO, &old) == 0;
  if (terminal) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the prompt, so it cannot become part of the
    // password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  // The user's Enter was not echoed either, so the line is ended here.
  std::cerr << "\n";
  return line;
}

}  // namespace

std::optional<NetworkAccess> prepare_network_access(const std::string& listen_option) {
  // The command line wins over the setting. An option of blanks only is not empty, so it hides the
  // setting and turns network access off for this run.
  const std::string listen = listen_option.empty() ? settings::get(settings::LISTEN_ADDRESS) : listen_option;
  if (strip_space(listen).empty()) {
    settings::set(settings::TLS_FINGERPRINT, "");
    return std::nullopt;
  }
  const auto address = gateway::parse_listen_address(listen);
  if (!address) {
    throw std::runtime_error("the network address \"" + listen +
                             "\" is not ADDRESS:PORT (for example 0.0.0.0:8443 or [::]:8443)");
  }
  // Tested before any certificate work, so a start refused here leaves no new certificate files
  // behind.
  if (!db::has_password()) {
    throw std::runtime_error("network access needs a password: run murelin --set-password first");
  }
  NetworkAccess access;
  access.host = address->host;
  access.port = address->port;
  std::vector<std::string> subjects = certificate_subjects(address->host);
  // The further host names are the user's names for this machine: certificate and authority
  // cover them too, so a browser that trusts the authority trusts them.
  for (const std::string& name : split_hosts(settings::get(settings::ALLOWED_HOSTS))) {
    if (std::find(subjects.begin(), subjects.end(), name) == subjects.end()) subjects.push_back(name);
  }
  // Reached when the host name is unknown, no interface address is usable and no further hosts are
  // set; the certificate would otherwise name nothing.
  if (subjects.empty()) subjects.push_back("localhost");
  access.files = gateway::certificate_files(settings::get(settings::TLS_CERT), settings::get(settings::TLS_KEY),
                                            data_dir() / "tls", subjects);
  access.fingerprint = gateway::certificate_fingerprint(access.files.certificate);
  access.allowed_hosts = subjects;
  // A certificate named in the settings may cover other names than the subjects, and a browser may
  // use those in its Host header. Repeats in this list are possible.
  for (const std::string& name : gateway::certificate_names(access.files.certificate)) access.allowed_hosts.push_back(name);
  for (const std::string& name : split_hosts(settings::get(settings::ALLOWED_HOSTS))) access.allowed_hosts.push_back(name);
  // Stored only once the certificate has been read: a failure above leaves the earlier value in
  // the settings.
  settings::set(settings::TLS_FINGERPRINT, access.fingerprint);
  if (!access.files.notice.empty()) print_line(access.files.notice);
  return access;
}

// Only the host names are taken from access; address, port and certificate files go to the server
// separately, when the listener is added.
std::shared_ptr<gateway::NetworkGate> make_network_gate(const NetworkAccess& access, gateway::BearerCheck bearer_check) {
  gateway::NetworkGate::Options options;
  options.dispatch = handlers::dispatch_page_request;
  options.bearer_check = std::move(bearer_check);
  options.check_password = [](std::string_view password) { return db::check_password(password); };
  options.allowed_hosts = access.allowed_hosts;
  return std::make_shared<gateway::NetworkGate>(options);
}

int set_password_command() {
  std::string password;
  if (isatty(STDIN_FILENO)) {
    password = read_line_without_echo("New password: ");
    const std::string again = read_line_without_echo("Repeat it: ");
    // Compared before the database is opened, so a typing mistake touches nothing.
    if (again != password) {
      std::cerr << "murelin: the two passwords differ; nothing was changed\n";
      return 1;
    }
  } else {
    std::getline(std::cin, password);
    // getline drops only the newline; a line ending in CR LF would otherwise leave the CR in the
    // password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  db::init_db();
  try {
    db::set_password(password);
  } catch (const ValueError& refused) {
    std::cerr << "murelin: " << refused.what() << " The password was not changed.\n";
    return 1;
  }
  std::cout << "Password set. Every signed-in device has been signed out." << std::endl;
  return 0;
}

}  // namespace murelin::app
