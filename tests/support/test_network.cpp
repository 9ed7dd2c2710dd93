#include "support/test_network.h"

#include <unistd.h>

#include "support/fetch_routes.h"

namespace murelin::testing {

std::unique_ptr<TestNetwork> TestNetwork::create(std::string* skip_reason) {
  NetworkNamespace::Options options;
  // The loopback device of the namespace carries the server's addresses too; nothing in the
  // namespace reaches any other network.
  options.loopback_addresses = {std::string(PUBLIC_ADDRESS) + "/32", std::string(PRIVATE_ADDRESS) + "/32"};
  options.hosts = std::string("127.0.0.1 localhost\n::1 localhost\n") + PUBLIC_ADDRESS + " shop.test other.test\n" +
                  PRIVATE_ADDRESS + " private.test\n::ffff:127.0.0.1 mapped.test\n";
  // A name server that cannot be reached, so unknown names fail at once.
  options.resolv_conf = "nameserver 198.18.0.53\noptions timeout:1 attempts:1\n";
  std::string why;
  std::unique_ptr<TestNetwork> network(new TestNetwork());
  network->namespace_ = NetworkNamespace::create(options, &why);
  if (!network->namespace_) {
    *skip_reason = "end-to-end fetch tests need a network namespace: " + why;
    return nullptr;
  }
  PageServerOptions server;
  for (const char* address : {PUBLIC_ADDRESS, PRIVATE_ADDRESS, "127.0.0.1"}) {
    server.listeners.push_back({address, 80, false});
    server.listeners.push_back({address, 443, true});
  }
  server.host_names = {"shop.test", "other.test"};
  // Sockets belong to the namespace they are opened in.
  network->namespace_->run([&] { network->server_ = std::make_unique<PageServer>(server); });
  add_fetch_routes(*network->server_);
  return network;
}

TestNetwork::~TestNetwork() {
  server_.reset();
  namespace_.reset();
}

std::string TestNetwork::serve(const std::string& name, int status, const std::string& content_type,
                               std::string_view body) const {
  server_->serve("/served/" + name, Reply{status, content_type, std::string(body), {}});
  return "/served/" + name;
}

}  // namespace murelin::testing
