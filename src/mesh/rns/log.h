// The stack's log: lines on standard error, filtered by the configured level (the reference's
// levels: 0 critical, 1 error, 2 warning, 3 notice, 4 info, 5 verbose, 6 debug, 7 extreme).
// One Log per stack; safe to use from every thread.
#pragma once

#include <atomic>
#include <string>

namespace murelin::rns {

enum LogLevel { LOG_CRITICAL = 0, LOG_ERROR = 1, LOG_WARNING = 2, LOG_NOTICE = 3, LOG_INFO = 4, LOG_VERBOSE = 5, LOG_DEBUG = 6 };

class Log {
 public:
  explicit Log(int level = LOG_WARNING) : level_(level) {}
  void set_level(int level) { level_ = level; }
  bool enabled(int level) const { return level <= level_.load(); }
  // Writes "[Reticulum] text" to standard error when the level is enabled.
  void write(int level, const std::string& text) const;

 private:
  std::atomic<int> level_;
};

}  // namespace murelin::rns
