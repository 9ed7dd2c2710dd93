// test_page_server: the test page server (support/page_server.h) in a process of its own, for
// tests that cannot run it in-process (the browser suite, which is written in JavaScript).
//
//   test_page_server --make-ca DIR
//       writes a new throw-away CA to DIR/ca.pem and DIR/ca-key.pem and exits.
//   test_page_server [--ca DIR] [--pages FILE] [--fetch-routes] [--name HOST]... URL...
//       serves on each URL (https://ADDRESS:PORT or http://ADDRESS:PORT; port 0 takes a free
//       one), with a certificate for the URLs' addresses and each HOST, signed by the CA in DIR
//       (a new one when not given). FILE is JSON: {"/path": "<html>" or {"status": 200,
//       "type": "text/plain", "body": "...", "headers": {"Name": "value"}}}. --fetch-routes
//       adds the fetch tests' scripted pages. Prints "listening <url>" for each URL with its
//       real port, then "ready", and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/fetch_routes.h"
#include "support/page_server.h"

namespace {

using murelin::testing::Listener;
using murelin::testing::Reply;

Listener parse_listener(const std::string& url) {
  Listener listener;
  std::string rest;
  if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    listener.tls = false;
    rest = url.substr(7);
  } else {
    throw std::invalid_argument("not an http or https URL: " + url);
  }
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("no port in " + url);
  listener.address = rest.substr(0, colon);
  if (listener.address.size() > 1 && listener.address.front() == '[') {
    listener.address = listener.address.substr(1, listener.address.size() - 2);
  }
  listener.port = std::stoi(rest.substr(colon + 1));
  return listener;
}

void add_pages(murelin::testing::PageServer& server, const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::invalid_argument("cannot read " + file);
  const nlohmann::json pages = nlohmann::json::parse(in);
  for (const auto& [path, entry] : pages.items()) {
    Reply reply;
    if (entry.is_string()) {
      reply.body = entry.get<std::string>();
    } else {
      reply.status = entry.value("status", 200);
      reply.content_type = entry.value("type", reply.content_type);
      reply.body = entry.value("body", std::string());
      if (entry.contains("headers")) {
        for (const auto& [name, value] : entry["headers"].items()) reply.headers.emplace_back(name, value.get<std::string>());
      }
    }
    server.serve(path, std::move(reply));
  }
}

int serve(int argc, char** argv) {
  murelin::testing::PageServerOptions options;
  std::string pages_file;
  bool fetch_routes = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--make-ca" && has_value) {
      murelin::testing::TestCertificateAuthority().save(argv[i + 1]);
      return 0;
    } else if (argument == "--ca" && has_value) {
      options.authority = std::make_shared<const murelin::testing::TestCertificateAuthority>(
          murelin::testing::TestCertificateAuthority::load(argv[++i]));
    } else if (argument == "--pages" && has_value) {
      pages_file = argv[++i];
    } else if (argument == "--name" && has_value) {
      options.host_names.push_back(argv[++i]);
    } else if (argument == "--fetch-routes") {
      fetch_routes = true;
    } else {
      options.listeners.push_back(parse_listener(argument));
    }
  }
  if (options.listeners.empty()) throw std::invalid_argument("no URL to serve on");

  // The server's threads inherit this mask, so only sigwait below takes these signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  murelin::testing::PageServer server(options);
  if (fetch_routes) murelin::testing::add_fetch_routes(server);
  if (!pages_file.empty()) add_pages(server, pages_file);
  for (std::size_t i = 0; i < options.listeners.size(); ++i) {
    const Listener& listener = options.listeners[i];
    const std::string host = listener.address.find(':') != std::string::npos ? "[" + listener.address + "]" : listener.address;
    std::cout << "listening " << (listener.tls ? "https://" : "http://") << host << ":" << server.port(i) << "\n";
  }
  std::cout << "ready" << std::endl;
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return serve(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "test_page_server: " << failure.what() << std::endl;
    return 2;
  }
}
