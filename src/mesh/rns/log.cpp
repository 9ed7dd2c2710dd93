#include "mesh/rns/log.h"

#include <cstdio>

namespace murelin::rns {

void Log::write(int level, const std::string& text) const {
  if (!enabled(level)) return;
  std::string line = "[Reticulum] " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);  // one call per line keeps lines whole
}

}  // namespace murelin::rns
