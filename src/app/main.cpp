/*
 * Turns an exception that escapes the start-up into one line on standard error and exit status 1.
 */
#include <exception>
#include <iostream>

#include "app/app.h"

int main(int argc, char** argv) {
  try {
    return murelin::app::main(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "murelin: " << failure.what() << std::endl;
    return 1;
  }
}
