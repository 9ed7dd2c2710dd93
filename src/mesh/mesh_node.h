// The node's place in the Reticulum mesh: its configuration file for the stack, its persistent
// identity, the destination peers reach it under, and the handler that answers their requests.
//
// Start-up calls start_mesh_node once; afterwards the only activity is the stack calling
// rns_request_handler on its own threads. The running stack is kept for the rest of the
// process (mesh_stack()); the pages hand it to the site-list client.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/data_dirs.h"
#include "mesh/rns/identity.h"
#include "mesh/rns/reticulum.h"
#include "mesh/search_limits.h"
#include "store/settings.h"
#include "web/messages.h"

namespace murelin::app {

inline constexpr const char* APP_NAME = "murelin";
inline const std::vector<std::string> ASPECTS{"server"};
inline constexpr const char* REQUEST_PATH = "/murelin";
// The defaults of the settings transport_host and transport_port (kept with the settings).
inline constexpr const char* DEFAULT_TRANSPORT_HOST = settings::DEFAULT_TRANSPORT_HOST;
inline constexpr int DEFAULT_TRANSPORT_PORT = settings::DEFAULT_TRANSPORT_PORT;

// The data directory, the identity file (IDENTITY_FILE in it) and the Reticulum configuration
// directory follow the one rule of base/data_dirs.h.

// Writes "<config_dir>/config" (config_dir nullopt: ~/.reticulum) with the node's 17-line
// configuration when the file is missing or its "TCP Transport" subsection does not hold
// transport_host and transport_port; a host or port that is nullopt is read from the settings
// (defaults DEFAULT_TRANSPORT_HOST and 4242). Creates the directory with its parents. Prints
// "Created Reticulum config at <file>" when it writes. A file that matches is left untouched,
// whatever else it holds. Throws std::runtime_error (or std::filesystem::filesystem_error) when
// the directory or file cannot be written.
void ensure_rns_config(const std::optional<std::filesystem::path>& config_dir,
                       const std::optional<std::string>& transport_host = std::nullopt,
                       const std::optional<int>& transport_port = std::nullopt);

// True when config_file, read as nested sections ([section], [[subsection]], key = value, "#"
// comments), has a subsection "TCP Transport" of "interfaces" whose target_host equals
// desired_host exactly and whose target_port equals desired_port in decimal. Any failure to
// read the file gives false. Never throws.
bool _transport_settings_match(const std::filesystem::path& config_file, const std::string& desired_host,
                               int desired_port);

// The node's identity: loaded from identity_path() when a regular file is there, directly or
// through a link (its permission bits set to 0600 first when they differ), else a new identity
// saved there. A new file is
// created with mode 0600 under a fresh temporary name and renamed into place, so the private
// key is never readable by others, not even while it is written. Creates the data directory.
// Throws std::runtime_error when the file cannot be written, or exists but cannot be loaded
// (the file is then left as it is).
rns::Identity load_or_create_identity();

// The program's request entry (the pages' route table behind the dispatcher), given by the
// start-up so the node needs nothing above it.
using RequestDispatch = std::function<Response(const Request&)>;

// How the node answers a peer's search (the pages' shared search, which cuts the results for a
// radio link), given by the start-up beside the dispatch.
using SearchAnswer = std::function<Response(const FormFields& query)>;

// The response generator registered for REQUEST_PATH. A request map for GET /api/sites is
// passed to dispatch (the sharing API answers it). One for GET /api/search is passed to search
// (when given) once limits gives it a slot: beyond MAX_SEARCHES_AT_ONCE searches at once or
// MAX_SEARCHES_PER_MINUTE a minute from one asker (the identity proved on the link, else the
// link) it gets 429 {"error": ...} without being run. Every other payload, an absent one
// included, gets the 403 page. Returns the response map. Safe from any thread when dispatch and
// search are. Failures of the dispatch or search pass out to the stack, which then sends no
// answer.
// A requester that repeats a request on the same link does not make it run again: the stack
// takes the repeated request id as the request already being answered (Link::repeat_request).
Value rns_request_handler(const RequestDispatch& dispatch, const SearchAnswer& search, SearchLimits& limits,
                          const std::string& path, const Value& data, const rns::Bytes& request_id,
                          const rns::Bytes& link_id, const std::optional<rns::Identity>& remote_identity,
                          double requested_at);
// The same without search (a peer's search gets the 403 page) and with the process's limits.
Value rns_request_handler(const RequestDispatch& dispatch, const std::string& path, const Value& data,
                          const rns::Bytes& request_id, const rns::Bytes& link_id,
                          const std::optional<rns::Identity>& remote_identity, double requested_at);

// The mesh steps of the start-up, in order: the configuration file (directory from
// RNS_CONFIG_DIR when set, else ~/.reticulum), the stack, the identity, the inbound destination
// APP_NAME/ASPECTS with rns_request_handler (over dispatch and search, with the process's one
// set of search limits) on REQUEST_PATH open to every peer, a 2-second
// pause, one announce, and the destination hash stored in the setting dest_hash. The stack,
// identity and destination stay alive for the rest of the process. Returns the destination hash
// as 32 lower-case hex characters. Throws on any failure (which ends the start-up).
std::string start_mesh_node(const std::string& transport_host, int transport_port, RequestDispatch dispatch,
                            SearchAnswer search = nullptr);

// The running stack, or nullptr before start_mesh_node (or set_mesh_stack) has run. Safe from
// any thread; the stack itself is safe from any thread.
std::shared_ptr<rns::Reticulum> mesh_stack();
// Makes stack the process's stack (start_mesh_node does this; tests install their own).
void set_mesh_stack(std::shared_ptr<rns::Reticulum> stack);

// The node's identity once start_mesh_node has loaded it (nullopt before). Safe from any thread.
std::optional<rns::Identity> node_identity();

}  // namespace murelin::app
