// The readable-copies part of the reindex page: how many saved pages have a readable copy, the
// progress of a fetch of the missing ones (library/copy_runner.h), and the button that asks for
// one. Runs on the HTTP server thread.
#pragma once

#include <string>

#include "web/messages.h"

namespace murelin::handlers {

// The section's HTML: a heading, the counts, the progress while a fetch runs, and a form posting
// to /reindex/copies. Borrows a connection for the counts.
std::string readable_copies_section();

// POST /reindex/copies: asks for a fetch of the missing copies (nothing when one runs already)
// and redirects to /reindex.
Response handle_readable_copies_submit(const FormFields& body);

}  // namespace murelin::handlers
