/*
 * Decides whether a request reaches options_.dispatch, gets the sign-in page or is turned away.
 * handle looks up the session, answers the sign-in and sign-out routes, then tries the session,
 * the bearer token and the public paths in that order; what is left gets a 401 or a redirect. A
 * POST to /login goes on to sign_in, which hands the password to the worker and finishes in a task
 * run through post. limits_ and the session store are used in handle, sign_in and that task, not
 * in the worker's callback itself.
 */
#include "web/network_gate.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "base/percent.h"
#include "base/text.h"
#include "store/password.h"
#include "store/session_store.h"
#include "web/csrf.h"
#include "web/dispatcher.h"
#include "web/page_head.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::gateway {

namespace {

using templates::esc;

constexpr std::int64_t SESSION_MAX_AGE = db::SESSION_LIFETIME.count();
// A form without its CSRF token (the dispatcher's refusal, in the sign-in page's words).
constexpr const char* INVALID_FORM = "Invalid or missing CSRF token: the form was too old. Please try again.";

Response json_error(const std::string& text, int status) {
  Map body;
  body["error"] = Value(text);
  return handlers::_json_response(Value(std::move(body)), status);
}

// _check_csrf is given only the form, so the cookie's token has to be set as the request's token
// before it. Without a `_csrf` cookie the form is refused unread.
bool valid_csrf(const Request& request) {
  std::string token = request.cookies.get("_csrf", "");
  if (token.empty()) return false;
  handlers::_set_request_token(token);
  return handlers::_check_csrf(request.body);
}

}  // namespace

// Browsers accept a cookie named with the `__Host-` prefix only with Secure, Path=/ and no Domain,
// so these attributes are tied to the name. An empty value gives Max-Age=0, which makes the
// browser drop the cookie.
std::string session_cookie(const std::string& value) {
  return std::string(SESSION_COOKIE) + "=" + value + "; Secure; HttpOnly; SameSite=Lax; Path=/; Max-Age=" +
         (value.empty() ? std::string("0") : std::to_string(SESSION_MAX_AGE));
}

// next comes from the request, so it is reduced to a local path and escaped. sign_in reduces it
// again, because the hidden field comes back from the browser.
std::string login_page_html(const std::string& next, const std::string& message) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n" +
      templates::head_elements("Sign in - Murelin") + "</head>\n<body>\n<h1>sign in</h1>\n";
  if (!message.empty()) html += "<p class=\"message\">" + esc(message) + "</p>\n";
  html += "<form method=\"post\" action=\"/login\">" + handlers::_csrf_field() +
          "<input type=\"hidden\" name=\"next\" value=\"" + esc(local_path_or_root(next)) +
          "\"><label>Password: <input type=\"password\" name=\"password\" autocomplete=\"current-password\" "
          "required autofocus></label> <button type=\"submit\">sign in</button></form>\n</body>\n</html>";
  return html;
}

// options_ is declared first in the class, so it is filled before worker_ reads check_password
// from it. Without a check the worker gets one that refuses every password.
NetworkGate::NetworkGate(Options options)
    : options_(std::move(options)),
      worker_(std::make_shared<PasswordWorker>(options_.check_password ? options_.check_password
                                                                       : [](std::string_view) { return false; })) {
  for (const std::string& host : options_.allowed_hosts) {
    // host_allowed puts the request's host through the same function, so the two compare as plain
    // strings.
    const std::string normal = normalise_host(host);
    if (!normal.empty()) allowed_hosts_.push_back(normal);
  }
}

bool NetworkGate::host_allowed(std::string_view host_header) const {
  const std::string host = normalise_host(strip_space(host_header));
  if (host.empty()) return false;
  return std::find(allowed_hosts_.begin(), allowed_hosts_.end(), host) != allowed_hosts_.end();
}

Response NetworkGate::login_page(const Request& request, const std::string& message, int status) const {
  handlers::RouteTable table;
  // A POST carries next in its form and a GET in its query, so the destination survives a failed
  // attempt.
  const std::string next = request.method == "POST" ? request.body.first("next", "/") : request.query.first("next", "/");
  // Captures locals by reference, so the table must not outlive this call.
  auto page = [&](const Request&) {
    Response response;
    response.status = status;
    response.body = login_page_html(next, message);
    return response;
  };
  table.get_exact = {{"/login", page}};
  // Rendered as a GET: the caller has checked the CSRF token of a POST already, and the
  // dispatcher's own refusal page would show the user's template, a setting.
  Request copy = request;
  copy.method = "GET";
  copy.path = "/login";
  return handlers::dispatch_request(table, copy);
}

void NetworkGate::handle(Request request, const Post& post, const Reply& reply) {
  // A session first: with one, everything is as on loopback.
  const std::string cookie = request.cookies.get(SESSION_COOKIE, "");
  bool refreshed = false;
  std::optional<db::Session> session;
  if (!cookie.empty()) session = db::find_session(cookie, request.client_address, &refreshed);

  // Has to come before the session branch, which would pass /login to the dispatcher.
  if (request.path == "/login") {
    if (request.method == "POST") return sign_in(request, post, reply);
    if (session) {
      Response response = handlers::_see_other(local_path_or_root(request.query.first("next", "/")));
      return reply(response, {});
    }
    return reply(login_page(request, "", 200), {});
  }
  if (request.path == "/logout" && request.method == "POST") {
    if (!valid_csrf(request)) return reply(login_page(request, INVALID_FORM, 403), {});
    if (!cookie.empty()) db::end_session(cookie);
    Response response = handlers::_see_other("/login");
    return reply(response, {{"Set-Cookie", session_cookie("")}});
  }
  if (session) {
    ExtraHeaders extra;
    // The same value goes out again, which restarts its Max-Age in the browser.
    if (refreshed) extra.emplace_back("Set-Cookie", session_cookie(cookie));
    request.session_id = session->id;
    return reply(options_.dispatch(request), extra);
  }
  // "Bearer " is 7 characters, and a size above 7 asks for at least one more. `BEARER x` passes
  // with x as the token. From here on a bad token gets 401, even on a public path.
  if (request.authorization.size() > 7 && ascii_lower(std::string_view(request.authorization).substr(0, 7)) == "bearer ") {
    std::optional<BearerGrant> grant;
    if (options_.bearer_check) grant = options_.bearer_check(strip_space(std::string_view(request.authorization).substr(7)));
    if (!grant) return reply(json_error("invalid or revoked API token", 401), {{"WWW-Authenticate", "Bearer"}});
    // Anything but GET counts as writing here, HEAD included.
    if (grant->read_only && request.method != "GET") {
      return reply(json_error("this API token is read-only", 403), {});
    }
    return reply(options_.dispatch(request), {});
  }
  if (request.method == "GET" && is_public_path(request.path)) return reply(options_.dispatch(request), {});
  if (is_json_route(request.path)) {
    return reply(json_error("sign-in required", 401), {{"WWW-Authenticate", "Bearer"}});
  }
  std::string target = "/login";
  // A redirect after sign-in can repeat only a GET, so other methods get plain /login. So does `/`
  // without a query, the default destination.
  if (request.method == "GET" && (request.path != "/" || !request.query.empty())) {
    std::string asked = request.path;
    if (!request.query.empty()) {
      std::string query;
      for (const auto& [name, values] : request.query) {
        // Encoding happens twice: names and values here, then the whole of asked below, so that
        // its '&' and '=' stay inside next. For /a with x=1 and x=2, asked becomes /a?x=1&x=2.
        for (const std::string& value : values) query += (query.empty() ? "" : "&") + percent_encode(name) + "=" + percent_encode(value);
      }
      asked += "?" + query;
    }
    target += "?next=" + percent_encode(local_path_or_root(asked));
  }
  Response response = handlers::_see_other(target);
  reply(response, {});
}

// Works in two halves: this one checks the form and the limits and submits the password; the task
// given to post records the verdict and answers. The caller's references may be gone by then, so
// finish owns copies.
void NetworkGate::sign_in(const Request& request, const Post& post, const Reply& reply) {
  if (!valid_csrf(request)) return reply(login_page(request, INVALID_FORM, 403), {});
  const auto now = SignInLimits::Clock::now();
  std::chrono::milliseconds wait{0};
  if (!limits_.may_try(request.client_address, now, &wait)) {
    // Rounded up: 1200 ms gives 2 s, where 1 s would invite a retry that comes too early.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    Response page = login_page(request, "Too many failed sign-ins from this address. Try again in " +
                                            std::to_string(seconds) + " s.", 429);
    return reply(page, {{"Retry-After", std::to_string(seconds)}});
  }
  auto busy = [&] {
    reply(login_page(request, "Too many sign-ins at once. Try again in a few seconds.", 503), {{"Retry-After", "3"}});
  };
  // Asked after may_try, so a request held back for its address does not take a verification.
  if (!limits_.take_verification(now)) return busy();
  // The answer needs the request but not the password: only the worker keeps that.
  Request kept = request;
  kept.body = FormFields{};
  for (const auto& [name, values] : request.body) {
    if (name == "password") continue;
    for (const std::string& value : values) kept.body.append(name, value);
  }
  // Keeps a bare `this`. The listener's post and reply hold the connection, and that holds the
  // gate, so the gate lasts until the answer.
  auto finish = [this, request = std::move(kept), post, reply](bool verdict) {
    post([this, request, reply, verdict] {
      if (!verdict) {
        // Takes the time anew, as the password check may have run for a while since `now`.
        limits_.failed(request.client_address, SignInLimits::Clock::now());
        return reply(login_page(request, "Wrong password.", 401), {});
      }
      limits_.succeeded(request.client_address);
      const std::string value = db::create_session(request.user_agent, request.client_address);
      Response response = handlers::_see_other(local_path_or_root(request.body.first("next", "/")));
      reply(response, {{"Set-Cookie", session_cookie(value)}});
    });
  };
  // A false result must mean that finish will not run, or the request would be answered twice.
  if (!worker_->submit(request.body.first("password", ""), finish)) busy();
}

}  // namespace murelin::gateway
