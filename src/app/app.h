// The entry module: the start-up sequence and command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/network_access.h"

namespace murelin::app {

// The whole start-up; returns an exit status only after printing the version or a usage
// error, otherwise never returns.
int main(int argc, char** argv);

// The program's version: the latest tag of `git describe --tags --abbrev=0` run in the
// current directory (one leading "v" dropped), else the content of the file "VERSION" beside
// the executable, else "0.0.0". Never fails.
std::string get_version();
// The same lookup with the "VERSION" file looked for in directory.
std::string get_version(const std::filesystem::path& directory);

// The first port from start on (max_attempts of them) that can be bound on 127.0.0.1, or
// start itself when none can.
int find_available_port(int start = 8080, int max_attempts = 20);

// The transport port setting as a number: a whole number from 1 to 65535, else 4242 with a
// warning line (the settings page accepts any text).
int transport_port_number(const std::string& text);

// Creates the HTTP server on 127.0.0.1 and GATEWAY_PORT on the calling thread (so a port that
// cannot be bound fails here) and serves it on a detached thread for the rest of the process.
void start_gateway();
// The same, and with network access also the HTTPS listener for other devices, bound here too.
void start_gateway(const std::optional<NetworkAccess>& network);

}  // namespace murelin::app
