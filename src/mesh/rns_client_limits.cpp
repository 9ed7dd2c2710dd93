#include "mesh/rns_client_limits.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace murelin::rns_client {
namespace {

// Counts the parser's events and stops it at the first bound passed.
class LimitCounter : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool exceeded = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  // Keys come only inside an object, which is then the innermost open container.
  bool key(string_t&) override { return ++members_.back() <= MAX_OBJECT_MEMBERS || exceed(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool exceed() {
    exceeded = true;
    return false;
  }
  bool value() { return ++values_ <= MAX_ANSWER_VALUES || exceed(); }
  bool open() {
    if (!value() || members_.size() >= MAX_ANSWER_DEPTH) return exceed();
    members_.push_back(0);
    return true;
  }
  bool close() {
    members_.pop_back();
    return true;
  }

  std::size_t values_ = 0;
  std::vector<std::size_t> members_;  // per open container: members so far (arrays keep 0)
};

}  // namespace

bool exceeds_answer_limits(std::string_view json) {
  LimitCounter counter;
  try {
    nlohmann::json::sax_parse(json.begin(), json.end(), &counter);
  } catch (const nlohmann::json::exception&) {
    // Invalid text: left to the JSON reader, which says what is wrong with it.
  }
  return counter.exceeded;
}

}  // namespace murelin::rns_client
