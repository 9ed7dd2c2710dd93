// CSRF protection: one token per request, kept per thread while that thread dispatches.
#pragma once

#include <string>

#include "web/messages.h"

namespace murelin::handlers {

// 32 bytes from the operating system's secure random source, as 64 lower-case hex characters.
// Throws std::runtime_error when no secure randomness is available.
std::string new_csrf_token();
// Hex text of n secure random bytes.
std::string random_hex(std::size_t n);

// Makes token the current thread's request token (replacing the previous request's).
void _set_request_token(std::string token);
// The current thread's request token, or "" on a thread that has never dispatched a request.
std::string _get_csrf_token();
// The hidden form field carrying the current token, escaped.
std::string _csrf_field();
// True when the first "_csrf" value of body equals the current token; compared in constant
// time; false when either is empty or either holds characters outside ASCII.
bool _check_csrf(const FormFields& body);

// Compares two texts in time that does not depend on where they differ.
bool constant_time_equals(const std::string& a, const std::string& b);

}  // namespace murelin::handlers
