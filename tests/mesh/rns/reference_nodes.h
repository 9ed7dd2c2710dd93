// Nodes of the reference implementation (Python RNS), run as child processes for interoperation
// tests. Only used when MURELIN_RNS_REFERENCE names a checkout of the reference (the directory
// holding its "RNS" package); every node listens or connects on 127.0.0.1 only and runs
// without AutoInterface, so nothing leaves the machine.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murelin::rns::testing {

// The reference checkout named by MURELIN_RNS_REFERENCE, if set and present.
std::optional<std::filesystem::path> reference_checkout();

// A child process running a Python script of the reference; its standard output is read line by
// line, its standard error goes to a log file. Killed (by its own pid) when destroyed.
class ReferenceProcess {
 public:
  ReferenceProcess(const std::filesystem::path& checkout, const std::string& script, std::vector<std::string> args);
  ~ReferenceProcess();
  ReferenceProcess(const ReferenceProcess&) = delete;
  ReferenceProcess& operator=(const ReferenceProcess&) = delete;

  // The next line of standard output, or nullopt when none came in time or the process ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // The tail of the process's standard error (for failure messages).
  std::string log_tail() const;

 private:
  int pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  std::filesystem::path dir_;
};

// A configuration directory for a reference node: a transport node with a TCP server on
// 127.0.0.1:port, or a plain node connecting to it.
// extra is appended to the interface's section (e.g. access code settings).
std::filesystem::path reference_config_dir(bool transport_server, int port, const std::string& extra = "");

// Scripts: a transport node; a server that answers "/murelin" on murelin.server and prints its
// destination hash (and answers {"size": n} with n random bytes and their hash); a client that fetches from a destination hash and prints the outcome as
// JSON (the site-list request map, or the request map given as JSON in its fourth argument); a client that measures link establishment and request round trips.
extern const char* const kTransportScript;
extern const char* const kServerScript;
extern const char* const kClientScript;
extern const char* const kBenchmarkClientScript;
// A client that asks the destination (argument 3) for a response of argument 4 random bytes, sent
// as {"body": bytes, "sha256": hex}, and prints {"status", "seconds", "length", "intact"}. The
// server script answers such a request ({"size": n}) in that form.
extern const char* const kLargeClientScript;
// A server that takes every resource sent on a link to murelin.server, prints
// {"length", "sha256", "metadata"} for each, and sends it back reversed with the same metadata.
// Prints its destination hash first.
extern const char* const kResourceEchoScript;

}  // namespace murelin::rns::testing
