/*
 * Builds canned replies and scripted answers and installs them on a PageServer by path. Fixed
 * replies are made once, at installation, and handed to serve; answers that depend on the number
 * in the path or on timing are handlers run for each request. Those that write straight to the
 * Exchange send their own status line and headers, and stop as soon as a write or pause reports
 * failure.
 */
#include "support/fetch_routes.h"

#include <zlib.h>

#include <cctype>
#include <stdexcept>
#include <string>

namespace murelin::testing {
namespace {

constexpr std::size_t MIB = 1024 * 1024;

// The page mixes what a reader should pick up with traps: blanks around the title and description,
// two competing descriptions, a link that differs from another only by its fragment, a link to
// another host and one to the page itself, and text inside style, script and a comment.
const char* const SHOP_PAGE = R"(<!DOCTYPE html><html><head><title> The Shop </title>
<meta property="og:description" content="A shorter open-graph text">
<meta name="description" content="  A shop for solar punks and mesh networkers alike  ">
<style>.x { color: red }</style></head>
<body><header><a href="/about">About us</a></header>
<p>Welcome to <b>the</b> shop.</p><!-- not text -->
<a href="/a">Page <i>A</i></a> <a href="/a#again">again</a> <a href="https://other.test/x">away</a>
<a href="/manual.pdf">manual</a> <a href="/find?q=x">find</a> <a href="/page">itself</a>
<script>var cloud = "nothing";</script><footer>Footer text</footer></body></html>)";

// data in the gzip format, compressed at level.
std::string gzip(const std::string& data, int level) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // With room for the worst case, a single deflate call with Z_FINISH can complete the stream; any
  // result but Z_STREAM_END is therefore an error.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  // Cuts the buffer from the worst case to the bytes written. The stream is then freed before rc
  // is checked, so the throw leaks nothing.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

Reply page(std::string body, int status = 200) { return Reply{status, "text/html; charset=utf-8", std::move(body), {}}; }

Reply redirect(const std::string& location, std::string body = "", int status = 302) {
  Reply reply = page(std::move(body), status);
  reply.headers.emplace_back("Location", location);
  return reply;
}

// The number after prefix in the target's path ("/hop/3" → 3), or 0.
int number_after(const std::string& target, std::size_t prefix) {
  // With "/hop/" as prefix, 5 is the index of the first digit. Without a digit there, stoi is not
  // called, as it would throw on an empty string.
  std::size_t end = prefix;
  while (end < target.size() && std::isdigit(static_cast<unsigned char>(target[end]))) ++end;
  return end > prefix ? std::stoi(target.substr(prefix, end - prefix)) : 0;
}

// size bytes of page in blocks of a MiB, with or without a Content-Length, until the client
// hangs up.
void stream(Exchange& exchange, std::size_t size, bool declared) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
  if (declared) head += "Content-Length: " + std::to_string(size) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!exchange.write(head)) return;
  // The three characters of the tag and MIB - 3 letters make exactly one MiB. The body thus
  // matches the declared length when size is a whole number of MiB, as 100 * MIB is.
  const std::string block = "<p>" + std::string(MIB - 3, 'y');
  for (std::size_t i = 0; i < size / MIB; ++i) {
    if (!exchange.write(block)) return;
  }
}

// data one byte a second (at most two minutes of it) until the client hangs up.
void trickle(Exchange& exchange, const std::string& data) {
  for (std::size_t i = 0; i < data.size() && i < 120; ++i) {
    if (!exchange.write(std::string_view(data).substr(i, 1)) || !exchange.pause(1000)) return;
  }
}

}  // namespace

void add_fetch_routes(PageServer& server) {
  server.serve("/page", page(SHOP_PAGE));
  // Each hop points to the next number, "/hop/3" to "/hop/4", so the chain never ends by itself
  // and the client's own limit must stop it. The titles tell at which hop it stopped; "/bare/"
  // does the same without a body.
  server.route("/hop/", [](Exchange& e) {
    const int n = number_after(e.target(), 5);
    e.reply(redirect("/hop/" + std::to_string(n + 1), "<title>hop " + std::to_string(n) + "</title>"));
  });
  server.route("/bare/", [](Exchange& e) { e.reply(redirect("/bare/" + std::to_string(number_after(e.target(), 6) + 1))); });
  server.serve("/empty-location", redirect("", "<title>stopped here</title>"));
  server.serve("/to-private", redirect("http://private.test/secret"));
  server.serve("/to-loopback", redirect("http://127.0.0.1/secret"));
  server.serve("/forbidden", page("<title>Forbidden</title>", 403));
  // Answered with status 200, so only the text tells this challenge from an ordinary page.
  server.serve("/challenge", page("<title>Just a moment</title><p>Checking your browser - CloudFlare</p>"));
  // The challenge wording sits in the body of a redirect whose target is a normal page.
  server.serve("/redirect-challenge", redirect("/page", "<p>Protected by Cloudflare</p>"));
  server.serve("/to-challenge", redirect("/challenge"));
  server.serve("/to-forbidden", redirect("/forbidden"));
  server.serve("/missing", page("<title>Not here</title>", 404));
  Reply packed = page(gzip("<title>Packed</title><p>compressed text</p>", Z_DEFAULT_COMPRESSION));
  packed.headers.emplace_back("Content-Encoding", "gzip");
  server.serve("/gzip", packed);
  // The lone byte 0xE9 is é in ISO-8859-1 but not valid UTF-8, so the title reads right only if
  // the charset is honoured.
  server.serve("/latin1", Reply{200, "text/html; charset=ISO-8859-1", "<title>Caf\xe9</title>", {}});
  server.serve("/huge", page("<p>" + std::string(21 * MIB, 'x')));
  // Spaces pack very well even at the fast level 1, so few bytes travel and the size shows only
  // when the body is unpacked.
  Reply bomb = page(gzip(std::string(40 * MIB, ' '), 1));
  bomb.headers.emplace_back("Content-Encoding", "gzip");
  server.serve("/huge-gzip", bomb);
  server.serve("/loop", redirect("/loop", "<title>round and round</title>"));
  server.serve("/ping", redirect("/pong"));
  server.serve("/pong", redirect("/ping"));
  server.route("/endless", [](Exchange& e) { stream(e, 100 * MIB, false); });
  server.route("/declared-huge", [](Exchange& e) { stream(e, 100 * MIB, true); });
  server.route("/trickle-body", [](Exchange& e) {
    if (e.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 120\r\nConnection: close\r\n\r\n")) {
      // The title element takes 19 bytes and the filler 101, which makes the 120 announced, and
      // also the most that trickle sends.
      trickle(e, "<title>slow</title>" + std::string(101, 'x'));
    }
  });
  server.route("/trickle-head", [](Exchange& e) {
    // The head itself trickles: its 44 bytes take over 40 seconds, so the client waits that long
    // before it has the complete headers.
    trickle(e, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<title>slow</title>");
  });
  server.serve("/to-trickle", redirect("/trickle-body"));
  server.route("/desc/", [](Exchange& e) {
    // "/desc/300" gives a description of 300 letters, which lets a test pick lengths on either
    // side of a limit.
    const int n = number_after(e.target(), 6);
    e.reply(page("<meta name=\"description\" content=\"" + std::string(static_cast<std::size_t>(n), 'd') + "\"><title>d</title>"));
  });
}

}  // namespace murelin::testing
