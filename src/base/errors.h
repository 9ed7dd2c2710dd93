// Failure kinds shared by every layer. Lower layers throw these with exact texts; page handlers
// catch them and tell the user; whatever escapes a handler reaches the gateway's 502 reply.
#pragma once

#include <stdexcept>
#include <string>

namespace murelin {

// Bad input or a target that must not or cannot be used (bad URL, blocked address, bad hash).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A mesh peer could not be reached or did not answer as expected.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A mesh peer answered, but does not share its site list.
class PermissionDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace murelin
