// Test nodes on loopback: configuration directories for a TCP server node and a client node
// connecting to it, and a polling wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace murelin::rns::testing {

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
int free_loopback_port();

// A fresh directory holding a "config" file with the given [interfaces] body.
std::filesystem::path make_config_dir(const std::string& interfaces_section, int loglevel = 2);
std::filesystem::path server_config_dir(int port);
std::filesystem::path client_config_dir(int port);

// Polls pred every 10 ms until it holds or the time is up; returns its last value.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace murelin::rns::testing
