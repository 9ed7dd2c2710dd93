// The API tokens block of the settings page: the live tokens with their use and a revoke
// button, and the form that makes a new one (shown once, in the answer to that form).
#pragma once

#include <cstdint>
#include <string>

#include "web/messages.h"

namespace murelin::handlers {

// The block's markup, with the CSRF field in each form. Reads the token store.
std::string api_token_section();

// POST /style/tokens (token_name, read_only): makes a token and answers the settings page with
// its text in the message, the only time it is shown; the answer is not to be stored by the
// browser. A refused name is answered with the reason.
Response handle_token_create(const FormFields& body);
// POST /style/tokens/revoke/{id}: revokes the token; the settings page with the outcome.
Response handle_token_revoke(std::int64_t token_id);

}  // namespace murelin::handlers
