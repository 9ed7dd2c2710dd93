// Setting libcurl options with every result checked.
//
// An option that libcurl refuses (out of memory, an option or value this libcurl build does not
// support) must not leave a transfer running without it: a fetch without its protocol list,
// its pinned addresses or its socket check would reach what the private-network guard keeps
// out. set() throws instead, before anything is sent. One instance per easy handle, used by the
// thread that owns the handle; it borrows the handle and keeps no other state.
#pragma once

#include <curl/curl.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace murelin::db {

class CheckedCurlOptions {
 public:
  // failure_prefix starts the text of every failure (for example "Fetch failed: ").
  CheckedCurlOptions(CURL* curl, std::string failure_prefix)
      : curl_(curl), failure_prefix_(std::move(failure_prefix)) {}

  // Sets option to value; throws std::runtime_error "<prefix>cannot set <option name>:
  // <libcurl's reason>" when libcurl refuses it.
  template <class T>
  void set(CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(curl_, option, value);
    if (code != CURLE_OK) {
      const curl_easyoption* known = curl_easy_option_by_id(option);
      throw std::runtime_error(failure_prefix_ + "cannot set " + (known ? known->name : "an unknown option") + ": " +
                               curl_easy_strerror(code));
    }
  }

 private:
  CURL* curl_;
  std::string failure_prefix_;
};

}  // namespace murelin::db
