/*
 * Runs Python programs of the reference implementation as child processes and reads what they
 * print. A test asks for the checkout, makes a configuration directory, and starts one of the
 * scripts below with the checkout, that directory and the script's own arguments. Output comes
 * back through a pipe as lines of text: a server prints its destination hash, which a test can
 * hand to a client as an argument, and a client prints its outcome as JSON. Standard error goes to
 * a file in the process object's own directory, which is removed with the object, so it must be
 * read before that.
 */
#include "mesh/rns/reference_nodes.h"

#include "mesh/rns/nodes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's environment.
extern char** environ;

namespace murelin::rns::testing {

namespace {
// The process id keeps test programs running side by side apart, and the counter keeps directories
// within one program apart.
std::filesystem::path fresh_dir(const std::string& stem) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}
}  // namespace

std::optional<std::filesystem::path> reference_checkout() {
  const char* path = std::getenv("MURELIN_RNS_REFERENCE");
  if (!path || !*path) return std::nullopt;
  // Looks for the package itself, so a path to some other directory counts as no checkout instead
  // of failing later inside Python.
  if (!std::filesystem::exists(std::filesystem::path(path) / "RNS" / "__init__.py")) return std::nullopt;
  return std::filesystem::path(path);
}

ReferenceProcess::ReferenceProcess(const std::filesystem::path& checkout, const std::string& script,
                                   std::vector<std::string> args) {
  dir_ = fresh_dir("murelin-rns-reference");
  // The temporary stream is closed at the end of the statement, so the script is wholly written
  // before the child starts.
  std::ofstream(dir_ / "script.py") << script;
  int out[2];
  // Close-on-exec keeps both pipe ends out of other children. One that inherited the write end
  // would hold it open and hide the end of this child's output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made as descriptor 1 does not carry the close-on-exec flag, so it stays open in the
  // child.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string log = (dir_ / "stderr.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn does not search PATH, so this has to be a path to the interpreter, not a bare
  // name.
  std::string python = std::getenv("MURELIN_RNS_PYTHON") ? std::getenv("MURELIN_RNS_PYTHON") : "/usr/bin/python3";
  // Python drops its own name from sys.argv: the script is sys.argv[0], the checkout sys.argv[1],
  // and args start at sys.argv[2], where the scripts expect the configuration directory.
  std::vector<std::string> argv_text = {python, (dir_ / "script.py").string(), checkout.string()};
  for (auto& a : args) argv_text.push_back(std::move(a));
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_text, which must not change or grow from here
  // until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // With the parent's write end closed, the child's exit shows up in read_line as end of file.
  stdout_fd_ = out[0];
  // posix_spawn returns the error instead of setting errno. The destructor does not run for a
  // constructor that throws, so the read end is closed here.
  if (rc != 0) {
    ::close(stdout_fd_);
    throw std::runtime_error("cannot start " + python);
  }
}

// Asks with SIGTERM first and looks 50 times, 20 ms apart, so about a second, before SIGKILL.
// Either way waitpid collects the child, so no zombie stays behind.
ReferenceProcess::~ReferenceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // Marks the child as collected: its pid may now be reused and must not be signalled again.
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::optional<std::string> ReferenceProcess::read_line(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Looks in the buffer before the pipe, since one read may bring several lines. After
    // "ab\ncd\nef" the calls give "ab", then "cd" without reading; "ef" waits for its newline. A
    // line already buffered is returned even when limit is zero.
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    // A timeout and a signal that interrupts poll both go round again, and the deadline check
    // above ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    // At the end of the output, text without a closing newline stays in the buffer and is not
    // returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string ReferenceProcess::log_tail() const {
  std::ifstream in(dir_ / "stderr.log");
  std::stringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  // Keeps the last 3000 bytes: of 5000, the first 2000 are dropped.
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

std::filesystem::path reference_config_dir(bool transport_server, int port, const std::string& extra) {
  // Kept beside the test's own configuration directories, which are removed at exit.
  auto dir = make_config_dir("") / "reference";
  // The parent directory has a config of its own from make_config_dir; the reference node is given
  // this subdirectory instead.
  std::filesystem::create_directories(dir);
  std::ofstream config(dir / "config");
  config << "[reticulum]\n  enable_transport = " << (transport_server ? "True" : "False")
         << "\n  share_instance = No\n  panic_on_interface_error = No\n\n[logging]\n  loglevel = 4\n\n"
         << "[interfaces]\n";
  if (transport_server) {
    config << "  [[Loopback Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
           << "    listen_ip = 127.0.0.1\n    listen_port = " << port << "\n";
  } else {
    config << "  [[Loopback Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
           << "    target_host = 127.0.0.1\n    target_port = " << port << "\n";
  }
  // Written last, so the settings fall into the interface section opened above.
  config << extra;
  return dir;
}

// Prints "ready" once the node is constructed, so a test can wait for it with read_line. The flush
// matters in these scripts: Python buffers output to a pipe, and the line would otherwise stay in
// the child.
const char* const kTransportScript = R"PY(
import sys, time
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
print("ready", flush=True)
while True:
    time.sleep(1)
)PY";

// The hash is printed a second before the announce, which leaves a test time to read it. The loop
// at the end keeps the node up until the process is killed.
const char* const kServerScript = R"PY(
import sys, time
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
identity = RNS.Identity()
destination = RNS.Destination(identity, RNS.Destination.IN, RNS.Destination.SINGLE, "murelin", "server")
def answer(path, data, request_id, link_id, remote_identity, requested_at):
    if isinstance(data, dict) and "size" in data:
        import hashlib, os
        body = os.urandom(data["size"])
        return {"body": body, "sha256": hashlib.sha256(body).hexdigest()}
    return {"status": 200, "from": "reference", "echo": data, "request_id": request_id}
destination.register_request_handler("/murelin", response_generator=answer, allow=RNS.Destination.ALLOW_ALL)
print(destination.hash.hex(), flush=True)
time.sleep(1)
destination.announce()
while True:
    time.sleep(1)
)PY";

// A failed step prints an error and exits, so one line of JSON comes out either way. JSON has no
// bytes type, so plain turns them into {"bin": hex}. The request times out after 15 seconds,
// inside the 20-second wait, so a failure can be reported as a status.
const char* const kClientScript = R"PY(
import sys, time, json
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
target = bytes.fromhex(sys.argv[3])
def done(outcome):
    print(json.dumps(outcome), flush=True)
    sys.exit(0)
def wait(pred, limit):
    end = time.time() + limit
    while not pred() and time.time() < end:
        time.sleep(0.05)
    return pred()
if not RNS.Transport.has_path(target):
    RNS.Transport.request_path(target)
if not wait(lambda: RNS.Transport.has_path(target), 30):
    done({"error": "no path"})
identity = RNS.Identity.recall(target)
destination = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "murelin", "server")
link = RNS.Link(destination)
if not wait(lambda: link.status == RNS.Link.ACTIVE, 20):
    done({"error": "no link", "hops": RNS.Transport.hops_to(target)})
payload = {"method": "GET", "path": "/api/sites", "query": {}, "body": {}, "gateway_host": ""}
if len(sys.argv) > 4:
    payload = json.loads(sys.argv[4])
receipt = link.request("/murelin", payload, timeout=15)
wait(lambda: receipt.status in (RNS.RequestReceipt.READY, RNS.RequestReceipt.FAILED), 20)
response = receipt.response
def plain(v):
    if isinstance(v, bytes): return {"bin": v.hex()}
    if isinstance(v, dict): return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list): return [plain(x) for x in v]
    return v
outcome = {"status": receipt.status, "response": plain(response), "request_id": receipt.request_id.hex(),
           "hops": RNS.Transport.hops_to(target)}
link.teardown()
time.sleep(0.5)
done(outcome)
)PY";

// Polls every half millisecond, as the polling step limits how finely times are measured. Five
// requests are made per link: 3 rounds give 3 link times and 15 request times, with medians at
// index 1 and 7 after sorting. rounds must be at least 1, or the lists are empty.
const char* const kBenchmarkClientScript = R"PY(
import sys, time, json
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
target = bytes.fromhex(sys.argv[3])
rounds = int(sys.argv[4])
def wait(pred, limit):
    end = time.time() + limit
    while not pred() and time.time() < end:
        time.sleep(0.0005)
    return pred()
RNS.Transport.request_path(target)
wait(lambda: RNS.Transport.has_path(target), 30)
destination = RNS.Destination(RNS.Identity.recall(target), RNS.Destination.OUT, RNS.Destination.SINGLE, "murelin", "server")
establish, round_trip = [], []
for i in range(rounds):
    start = time.perf_counter()
    link = RNS.Link(destination)
    wait(lambda: link.status == RNS.Link.ACTIVE, 20)
    establish.append(time.perf_counter() - start)
    for j in range(5):
        start = time.perf_counter()
        receipt = link.request("/murelin", {"method": "GET", "path": "/api/sites", "query": {}, "body": {}, "gateway_host": ""}, timeout=15)
        wait(lambda: receipt.status == RNS.RequestReceipt.READY, 20)
        round_trip.append(time.perf_counter() - start)
    link.teardown()
establish.sort(); round_trip.sort()
print(json.dumps({"establish_median_ms": establish[len(establish)//2] * 1000, "request_median_ms": round_trip[len(round_trip)//2] * 1000}), flush=True)
)PY";

// The clock starts after the link is active, so "seconds" covers the request and its response
// alone. "length" and "intact" are present when the response is a map; after a failure they are
// left out.
const char* const kLargeClientScript = R"PY(
import sys, time, json, hashlib
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
target = bytes.fromhex(sys.argv[3])
size = int(sys.argv[4])
def done(outcome):
    print(json.dumps(outcome), flush=True)
    sys.exit(0)
def wait(pred, limit):
    end = time.time() + limit
    while not pred() and time.time() < end:
        time.sleep(0.002)
    return pred()
if not RNS.Transport.has_path(target):
    RNS.Transport.request_path(target)
if not wait(lambda: RNS.Transport.has_path(target), 30):
    done({"error": "no path"})
identity = RNS.Identity.recall(target)
destination = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "murelin", "server")
link = RNS.Link(destination)
if not wait(lambda: link.status == RNS.Link.ACTIVE, 20):
    done({"error": "no link"})
start = time.perf_counter()
receipt = link.request("/murelin", {"size": size}, timeout=120)
wait(lambda: receipt.status in (RNS.RequestReceipt.READY, RNS.RequestReceipt.FAILED), 180)
seconds = time.perf_counter() - start
response = receipt.response if receipt.status == RNS.RequestReceipt.READY else None
outcome = {"status": receipt.status, "seconds": seconds}
if isinstance(response, dict):
    body = response.get("body", b"")
    outcome.update({"length": len(body), "intact": hashlib.sha256(body).hexdigest() == response.get("sha256")})
link.teardown()
time.sleep(0.5)
done(outcome)
)PY";

// Sending the data back reversed, so "abc" returns as "cba", lets a test tell the reply from its
// own data. The metadata is made plain for printing, but goes back in its original form.
const char* const kResourceEchoScript = R"PY(
import sys, time, json, hashlib
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
destination = RNS.Destination(RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, "murelin", "server")
def plain(v):
    if isinstance(v, bytes): return {"bin": v.hex()}
    if isinstance(v, dict): return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list): return [plain(x) for x in v]
    return v
def concluded(resource):
    if resource.status != RNS.Resource.COMPLETE:
        print(json.dumps({"error": "status %d" % resource.status}), flush=True)
        return
    data = resource.data.read()
    print(json.dumps({"length": len(data), "sha256": hashlib.sha256(data).hexdigest(), "metadata": plain(resource.metadata)}), flush=True)
    RNS.Resource(data[::-1], resource.link, metadata=resource.metadata)
def established(link):
    link.set_resource_strategy(RNS.Link.ACCEPT_ALL)
    link.set_resource_concluded_callback(concluded)
destination.set_link_established_callback(established)
print(destination.hash.hex(), flush=True)
time.sleep(1)
destination.announce()
while True:
    time.sleep(1)
)PY";

}  // namespace murelin::rns::testing
