/*
 * Brings the node onto the mesh and answers the requests that arrive there. Start-up writes the
 * stack's configuration if needed, creates the stack from it, loads the identity, registers the
 * request handler and only then announces the destination. The running stack and the identity live
 * in one slot behind a mutex, from which other threads take copies. Incoming requests pass through
 * rns_request_handler, which lets two GET paths through and limits searches per asker.
 */
#include "mesh/mesh_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/data_dirs.h"
#include "base/integer_text.h"
#include "base/mutex.h"
#include "base/nested_config.h"
#include "mesh/rns/bytes.h"
#include "store/db.h"
#include "store/settings.h"
#include "web/csrf.h"
#include "base/console.h"
#include "web/responses.h"

namespace murelin::app {

namespace fs = std::filesystem;

namespace {

// The process's one Reticulum stack, set at start and read by every request that reaches a peer.
struct StackSlot {
  Mutex lock;
  std::shared_ptr<rns::Reticulum> stack GUARDED_BY(lock);
  std::optional<rns::Identity> identity GUARDED_BY(lock);
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
StackSlot& stack_slot() {
  static StackSlot slot;
  return slot;
}

// Host and port are written bare, without quotes or trailing comments, because
// _transport_settings_match compares them as written. Any other form here would make the file be
// rewritten at every start.
std::string config_text(const std::string& host, int port) {
  return "[reticulum]\n"
         "  enable_transport = False\n"
         "  share_instance = No\n"
         "\n"
         "[logging]\n"
         "  loglevel = 4\n"
         "\n"
         "[interfaces]\n"
         "  [[Default Interface]]\n"
         "    type = AutoInterface\n"
         "    enabled = Yes\n"
         "\n"
         "  [[TCP Transport]]\n"
         "    type = TCPClientInterface\n"
         "    enabled = yes\n"
         "    target_host = " +
         host + "\n    target_port = " + std::to_string(port) + "\n";
}

// write may take only part of the data: if it accepts 40 of 64 bytes, the next turn starts at
// offset 40. An interrupted call is repeated, and a return of 0 counts as a failure so that the
// loop cannot spin for ever.
void write_all(int fd, const Bytes& data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write identity file " + path.string() + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

// Writes the private key into a new file at path. The file only ever exists with mode 0600: it
// is created exclusively (never through a planted file or link) under a fresh name beside path
// and renamed over path once complete.
void save_identity_private(const rns::Identity& identity, const fs::path& path) {
  const Bytes key = identity.private_key();
  fs::path temporary;
  int fd = -1;
  // Only a name that already exists is worth another try with new random digits; any other error
  // would recur, so it ends the loop at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = path;
    temporary += "." + handlers::random_hex(8) + ".tmp";
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw std::runtime_error("cannot write identity file " + path.string() + ": " + std::strerror(errno));
  try {
    // The umask can only remove bits; this makes the mode exactly 0600 whatever it is.
    if (::fchmod(fd, 0600) != 0) throw std::runtime_error("cannot set permissions of " + path.string());
    write_all(fd, key, path);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete key.
    if (::fsync(fd) != 0) throw std::runtime_error("cannot write identity file " + path.string());
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces path in one step.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write identity file " + path.string() + ": " + std::strerror(error));
  }
}

Response forbidden() { return handlers::_error(403); }

}  // namespace

bool _transport_settings_match(const fs::path& config_file, const std::string& desired_host, int desired_port) {
  try {
    std::ifstream in(config_file, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return false;
    // Values are compared as written: a quoted or commented value is not the node's own form,
    // so such a file is written again.
    const NestedConfig config = parse_nested_config(content.str(), ConfigValues::as_written);
    const auto host = config.find("interfaces", "TCP Transport", "target_host");
    const auto port = config.find("interfaces", "TCP Transport", "target_port");
    // The port is compared as text, so "04242" does not match 4242. A missing key gives false as
    // well.
    return host && port && *host == desired_host && *port == std::to_string(desired_port);
  } catch (...) {
    // A file that cannot be parsed counts as not matching, which leads ensure_rns_config to
    // replace it.
    return false;
  }
}

void ensure_rns_config(const std::optional<fs::path>& config_dir, const std::optional<std::string>& transport_host,
                       const std::optional<int>& transport_port) {
  const fs::path dir = config_dir.value_or(default_reticulum_config_dir());
  const fs::path file = dir / "config";
  const std::string host = transport_host ? *transport_host : settings::get(settings::TRANSPORT_HOST);
  int port = DEFAULT_TRANSPORT_PORT;
  if (transport_port) {
    port = *transport_port;
  } else {
    // The settings page accepts any text; what is not a port number counts as the default.
    std::int64_t stored = 0;
    // Text such as "abc", or a number outside the range such as 70000, leaves port at the default.
    if (parse_int(settings::get(settings::TRANSPORT_PORT), &stored) &&
        stored >= 1 && stored <= 65535) {
      port = static_cast<int>(stored);
    }
  }
  if (fs::exists(file) && _transport_settings_match(file, host, port)) return;
  fs::create_directories(dir);
  // Truncation replaces the whole file: when host or port differ, other sections added by hand are
  // lost too.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write Reticulum config at " + file.string());
  out << config_text(host, port);
  out.close();
  // Buffered text may reach the file only at close, so a full disk can show up here for the first
  // time.
  if (!out) throw std::runtime_error("cannot write Reticulum config at " + file.string());
  print_line("Created Reticulum config at " + fs::absolute(file).string());
}

rns::Identity load_or_create_identity() {
  fs::create_directories(data_dir());
  const fs::path path = identity_path();
  // With an error code, is_regular_file reports a missing path as false instead of throwing.
  std::error_code error;
  // A link to the identity file (the user's choice of where to keep it) is followed, so the
  // identity, and with it the destination hash, is kept.
  if (fs::is_regular_file(path, error)) {
    // stat and chmod both follow links, so the mode checked and changed is that of the key file
    // itself, not of a link to it. A file with mode 0644, for example, becomes 0600 before it is
    // read.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      throw std::runtime_error("cannot read identity file " + path.string() + ": " + std::strerror(errno));
    }
    if ((info.st_mode & 0777) != 0600 && ::chmod(path.c_str(), 0600) != 0) {
      throw std::runtime_error("cannot set permissions of " + path.string() + ": " + std::strerror(errno));
    }
    // A failure to load passes out instead of falling through to a new identity, which would
    // change the address peers know.
    return rns::Identity::load(path);
  }
  rns::Identity identity = rns::Identity::generate();
  save_identity_private(identity, path);
  return identity;
}

namespace {

// One instance for the whole process: requests through either form of the handler count against
// the same limits.
SearchLimits& process_search_limits() {
  static SearchLimits limits;
  return limits;
}

}  // namespace

// Routing uses the path inside the request map; the path registered with the stack is ignored.
// Every refusal with 403 comes before the limits are consulted, so such requests use up no search
// slot, and neither does /api/sites.
Value rns_request_handler(const RequestDispatch& dispatch, const SearchAnswer& search, SearchLimits& limits,
                          const std::string&, const Value& data, const rns::Bytes&, const rns::Bytes& link_id,
                          const std::optional<rns::Identity>& remote_identity, double) {
  if (!data.is_map()) return forbidden().to_value();
  const Request request = Request::from_value(data);
  if (request.method != "GET") return forbidden().to_value();
  if (request.path == "/api/sites") return dispatch(request).to_value();
  if (request.path != "/api/search" || !search) return forbidden().to_value();
  // The prefixes keep the two kinds of asker apart, even if an identity hash and a link id had the
  // same digits.
  const std::string asker =
      remote_identity ? "identity " + rns::to_hex(remote_identity->hash()) : "link " + rns::to_hex(link_id);
  SearchLimits::Refusal refusal = SearchLimits::Refusal::none;
  // Held in a local variable until the function returns, so the slot covers the whole run of the
  // search, including one that throws.
  const auto slot = limits.begin(asker, SearchLimits::Clock::now(), &refusal);
  if (!slot) {
    const char* why = refusal == SearchLimits::Refusal::busy ? "too many searches at once, try again shortly"
                                                             : "too many searches this minute";
    return handlers::_json_response(Map{{"error", why}}, 429).to_value();
  }
  return search(request.query).to_value();
}

Value rns_request_handler(const RequestDispatch& dispatch, const std::string& path, const Value& data,
                          const rns::Bytes& request_id, const rns::Bytes& link_id,
                          const std::optional<rns::Identity>& remote_identity, double requested_at) {
  // The nullptr becomes an empty SearchAnswer, which the full handler tests for before it looks at
  // the limits.
  return rns_request_handler(dispatch, nullptr, process_search_limits(), path, data, request_id, link_id,
                             remote_identity, requested_at);
}

// The order matters. The configuration must exist before the stack is created from that directory,
// and the handler is registered before the announce, so a peer that reacts to the announce finds
// it in place. The call blocks its thread for the pause.
std::string start_mesh_node(const std::string& transport_host, int transport_port, RequestDispatch dispatch,
                            SearchAnswer search) {
  const std::optional<fs::path> config_dir = reticulum_config_dir_from_environment();
  ensure_rns_config(config_dir, transport_host, transport_port);
  auto stack = std::make_shared<rns::Reticulum>(config_dir);
  rns::Identity identity = load_or_create_identity();
  auto destination = stack->inbound_destination(identity, APP_NAME, ASPECTS);
  auto handler = [dispatch = std::move(dispatch), search = std::move(search)](
                     const std::string& path, const Value& data, const rns::Bytes& request_id,
                     const rns::Bytes& link_id, const std::optional<rns::Identity>& remote_identity,
                     double requested_at) {
    return rns_request_handler(dispatch, search, process_search_limits(), path, data, request_id, link_id,
                               remote_identity, requested_at);
  };
  stack->register_request_handler(destination, REQUEST_PATH, handler, rns::RequestPolicy::ALLOW_ALL);
  // The stack is visible to other threads from here on, before the identity is set below under a
  // separate lock. A reader may therefore briefly see a stack while node_identity() is still
  // empty.
  set_mesh_stack(stack);
  {
    StackSlot& slot = stack_slot();
    MutexLock lock(slot.lock);
    slot.identity = identity;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stack->announce(destination);
  std::string hash = rns::to_hex(destination->hash());
  // Reached only when every earlier step succeeded; a failed start leaves the stored hash as it
  // was.
  settings::set(settings::DEST_HASH, hash);
  // The stack keeps its registered destination; the node holds it too for the process's life.
  static std::shared_ptr<rns::Destination> kept_destination;
  kept_destination = destination;
  return hash;
}

// Returns a shared pointer of the caller's own, so the stack stays alive while in use even if
// set_mesh_stack replaces it meanwhile.
std::shared_ptr<rns::Reticulum> mesh_stack() {
  StackSlot& slot = stack_slot();
  MutexLock lock(slot.lock);
  return slot.stack;
}

std::optional<rns::Identity> node_identity() {
  StackSlot& slot = stack_slot();
  MutexLock lock(slot.lock);
  return slot.identity;
}

// Replaces only the stack; the identity in the slot stays as it was.
void set_mesh_stack(std::shared_ptr<rns::Reticulum> stack) {
  StackSlot& slot = stack_slot();
  MutexLock lock(slot.lock);
  slot.stack = std::move(stack);
}

}  // namespace murelin::app
