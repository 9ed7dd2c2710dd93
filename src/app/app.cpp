// The start-up sequence: command line, the stop-signal handler, port, database, background
// preload and background embedder, mesh node, HTTP server, the start-up lines, then idle until
// a stop signal (which writes a changed vector index first) or a kill.
#include "app/app.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/network_access.h"
#include "app/preload.h"
#include "app/stop_signals.h"
#include "app/token_command.h"
#include "base/console.h"
#include "base/data_dirs.h"
#include "base/integer_text.h"
#include "base/private_files.h"
#include "library/background_embedder.h"
#include "library/copy_runner.h"
#include "library/import_runner.h"
#include "library/link_check_runner.h"
#include "mesh/mesh_node.h"
#include "pages/routes.h"
#include "pages/shared_search.h"
#include "semantic/index_saver.h"
#include "store/backup.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/token_store.h"
#include "web/dispatcher.h"
#include "web/gateway.h"

namespace murelin::app {

namespace {
constexpr int DEFAULT_PORT = 8080;
}  // namespace

int transport_port_number(const std::string& text) {
  std::int64_t port = 0;
  if (parse_int(text, &port) && port >= 1 && port <= 65535) return static_cast<int>(port);
  print_line("Warning: transport port setting \"" + text + "\" is not a port number; using " +
                      std::to_string(DEFAULT_TRANSPORT_PORT) + ".");
  return DEFAULT_TRANSPORT_PORT;
}

void start_gateway() { start_gateway(std::nullopt); }

void start_gateway(const std::optional<NetworkAccess>& network) {
  gateway::GatewayState::local_dispatch = handlers::dispatch_page_request;
  auto server = std::make_shared<gateway::HttpServer>("127.0.0.1", gateway::GATEWAY_PORT.load());
  if (network) {
    // A client with an API token (a script, the browser extension) needs no session.
    gateway::BearerCheck tokens = [](std::string_view presented) -> std::optional<gateway::BearerGrant> {
      const std::optional<db::ApiToken> token = db::find_api_token(presented);
      if (!token) return std::nullopt;
      return gateway::BearerGrant{token->read_only};
    };
    server->add_network_listener(network->host, network->port, network->files, make_network_gate(*network, tokens));
  }
  std::thread([server] { server->serve_forever(); }).detach();
}

int main(int argc, char** argv) {
  // Service managers and log files read the output live: every line goes out when written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Everything this process writes (database, identity, keys, models, a backup) holds secrets
  // or the user's library: only the user's own account may read it, whatever the umask.
  keep_new_files_private();
  CLI::App cli("Personal decentralized search engine", "murelin");
  bool show_version = false;
  int port = 0;
  std::string backup_file;
  std::string listen;
  bool set_password = false;
  cli.add_flag("-v,--version", show_version, "Show version");
  cli.add_option("-p,--port", port, "HTTP gateway port (default: 8080)")->check(CLI::Range(0, 65535));
  cli.add_option("--backup", backup_file,
                 "Write a consistent copy of the database to FILE and exit (also while Murelin runs)")
      ->type_name("FILE");
  cli.add_option("--listen", listen,
                 "Also serve other devices over HTTPS on ADDRESS:PORT (e.g. 0.0.0.0:8443); needs a password")
      ->type_name("ADDRESS:PORT");
  cli.add_flag("--set-password", set_password,
               "Set the sign-in password for other devices (read without echo, or one line from standard input) "
               "and exit");
  std::string new_token_name;
  bool read_only_token = false;
  CLI::Option* new_token =
      cli.add_option("--new-token", new_token_name,
                     "Make an API token named NAME, print it alone on one line and exit (it is shown only this once)")
          ->type_name("NAME");
  cli.add_flag("--read-only", read_only_token, "With --new-token: the token may only search and read")
      ->needs(new_token);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "usage: " << cli.get_name() << " [-h] [-v] [-p PORT] [--backup FILE] [--listen ADDRESS:PORT] [--set-password]\n"
              << "       [--new-token NAME [--read-only]]\n";
    std::cerr << cli.get_name() << ": error: " << e.what() << "\n";
    return 2;
  }

  if (show_version) {
    print_line("Murelin " + get_version());
    return 0;
  }
  if (!backup_file.empty()) {
    // Nothing else is started, and the database is only read: a running Murelin goes on.
    db::backup_database_file(backup_file);
    print_line("Backup of " + database_path().string() + " written to " + backup_file);
    return 0;
  }

  if (set_password) return set_password_command();
  if (new_token->count() > 0) return run_new_token_command(new_token_name, read_only_token);

  // Before any other thread starts, so that every thread inherits the blocked stop signals.
  handle_stop_signals();

  const int start_port = port == 0 ? DEFAULT_PORT : port;
  gateway::GATEWAY_PORT = find_available_port(start_port);

  // An install from before files were kept private, or files copied in by hand.
  const std::string tightened = tightened_line(data_dir(), tighten_private_tree(data_dir()));
  if (!tightened.empty()) print_line(tightened);

  db::init_db();
  // Checked before anything else starts, so that a bad address, a missing password or an
  // unreadable certificate stops the start with its one line.
  std::optional<NetworkAccess> network;
  try {
    network = prepare_network_access(listen);
  } catch (const std::runtime_error& failure) {
    std::cerr << "murelin: " << failure.what() << std::endl;
    return 1;
  }

  const std::string transport_host = settings::get(settings::TRANSPORT_HOST);
  const int transport_port = transport_port_number(settings::get(settings::TRANSPORT_PORT));

  // Writes the vector index file after changes, for the whole run (owned here, stopped when
  // main returns).
  embeddings::IndexSaver index_saver(embeddings::index_file_path(), embeddings::database_id());
  std::thread(_preload_embeddings).detach();
  // Downloads the model when it is missing and embeds what was saved without vectors, so that
  // no request waits for either.
  db::BackgroundEmbedder background_embedder;

  // The background importer and link checker live as long as the program; each goes on with
  // the job that a stop cut short.
  db::ImportRunner import_runner;
  db::LinkCheckRunner link_check_runner;
  // Likewise the fetch of missing readable copies that the reindex page asks for.
  db::CopyRunner copy_runner;

  const std::string dest_hash =
      start_mesh_node(transport_host, transport_port, handlers::dispatch_page_request, handlers::handle_shared_search);

  start_gateway(network);

  print_line("Murelin running!");
  print_line("Open http://localhost:" + std::to_string(gateway::GATEWAY_PORT.load()) + " in your browser");
  print_line("Destination hash: <" + dest_hash + "> (share this so friends can subscribe)");
  if (network) {
    const bool v6 = network->host.find(':') != std::string::npos;
    print_line("Other devices: https://" + (v6 ? "[" + network->host + "]" : network->host) + ":" +
               std::to_string(network->port) + " (sign in with your password)");
    print_line("Certificate fingerprint (SHA-256): " + network->fingerprint);
  }

  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace murelin::app
