// The gate of the network listener (HTTPS, for the user's other devices): which requests may
// pass to the dispatcher there, and the sign-in that lets them.
//
// Every route needs a signed-in session (the "__Host-murelin_session" cookie) or an API token
// ("Authorization: Bearer", checked by the injected BearerCheck; the dispatcher keeps a token
// to the library's routes), except the sign-in page itself
// and the few public files that hold no library data (PUBLIC_PATHS). Without either, an HTML
// route answers 303 to /login?next=<the local path asked for>, and a JSON route answers 401
// {"error": ...}. A read-only token may GET only. Form POSTs keep the dispatcher's CSRF check.
//
// POST /login checks the password on the PasswordWorker's thread, under the SignInLimits, and
// answers later, on the server thread, through the post function the caller gives. The loopback
// listener never comes here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/login_form.h"
#include "web/messages.h"
#include "web/password_worker.h"
#include "web/sign_in_limits.h"

namespace murelin::gateway {

// What a valid API token allows.
struct BearerGrant {
  bool read_only = false;
};
// The live token's grant for the text after "Bearer ", or nullopt for an unknown or revoked one.
using BearerCheck = std::function<std::optional<BearerGrant>(std::string_view presented_token)>;

inline constexpr const char* SESSION_COOKIE = "__Host-murelin_session";

// The Set-Cookie value that gives a browser its session for 30 days (or ends it, when value is
// empty).
std::string session_cookie(const std::string& value);

class NetworkGate {
 public:
  using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;
  // Sends the answer: the response map, and header lines written after its own headers.
  using Reply = std::function<void(Response, ExtraHeaders)>;
  // Runs a task on the server thread (the answer of a sign-in comes from the worker thread).
  using Post = std::function<void(std::function<void()>)>;

  struct Options {
    std::function<Response(const Request&)> dispatch;  // the dispatcher of every route
    BearerCheck bearer_check;                            // nullptr: no token is valid
    std::function<bool(std::string_view)> check_password;
    std::vector<std::string> allowed_hosts;              // host names and addresses, any case
  };
  explicit NetworkGate(Options options);

  // True when a Host header value (with or without port) names this listener.
  bool host_allowed(std::string_view host_header) const;

  // Answers one request of the network listener (from_network and client_address set): now,
  // or later through post. A request with a live session is dispatched with its session_id.
  void handle(Request request, const Post& post, const Reply& reply);

  SignInLimits& limits() { return limits_; }

 private:
  void sign_in(const Request& request, const Post& post, const Reply& reply);
  Response login_page(const Request& request, const std::string& message, int status) const;

  Options options_;
  std::vector<std::string> allowed_hosts_;  // normalised
  SignInLimits limits_;
  std::shared_ptr<PasswordWorker> worker_;
};

// The sign-in page: a fixed page without the user's template or site name (it is shown before
// sign-in), with the CSRF field of the current request.
std::string login_page_html(const std::string& next, const std::string& message);

}  // namespace murelin::gateway
