// The process's console: standard output, which service managers and log files read live.
#pragma once

#include <string>

namespace murelin {

// Writes one line on standard output and flushes it, whole, even from several threads at once.
void print_line(const std::string& line);

}  // namespace murelin
