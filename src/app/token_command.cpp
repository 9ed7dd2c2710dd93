/*
 * Opens the database, makes the token and prints its secret alone on standard output; a refusal
 * goes to standard error with status 2.
 */
#include "app/token_command.h"

#include <iostream>

#include "base/console.h"
#include "base/errors.h"
#include "store/db.h"
#include "store/token_store.h"

namespace murelin::app {

int run_new_token_command(const std::string& name, bool read_only) {
  db::init_db();
  try {
    print_line(db::create_api_token(name, read_only).secret);
  } catch (const ValueError& refused) {
    std::cerr << "murelin: error: " << refused.what() << "\n";
    return 2;
  }
  return 0;
}

}  // namespace murelin::app
