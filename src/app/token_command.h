// `murelin --new-token NAME [--read-only]`: makes an API token from the command line, for
// scripts set up by hand, without the browser.
#pragma once

#include <string>

namespace murelin::app {

// Opens (and when needed creates) the database, makes a token named name and prints its text
// alone on one line on standard output: the only time it is shown. Returns the exit status: 0,
// or 2 with a line on standard error when the name is refused (empty or too long). Other
// failures (the database) are passed on.
int run_new_token_command(const std::string& name, bool read_only);

}  // namespace murelin::app
