/*
 * Turns a Value into JSON text and JSON text into a Value. Writing is a recursive walk that
 * appends to one string, passing the nesting level down for indentation. Reading builds no
 * intermediate document: the parser's events go to a ValueBuilder, which keeps a stack of the
 * containers still open and puts each new value into the innermost one. Failures in reading leave
 * as JsonError, whether the parser or the depth limit raised them.
 */
#include "web/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/hex.h"
#include "base/utf8.h"

namespace murelin {

namespace {

void write_string(std::string& out, std::string_view raw) {
  auto escape_unit = [&](unsigned unit) {
    out += "\\u";
    const char unit_bytes[2] = {static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)};
    out += to_hex(std::string_view(unit_bytes, 2));
  };
  out.push_back('"');
  for (std::size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            escape_unit(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const Utf8Step step = next_utf8(raw, i);  // ill-formed input is written as U+FFFD
    i += step.length;
    unsigned code = step.code_point;
    if (code > 0xFFFF) {
      code -= 0x10000;
      escape_unit(0xD800 + (code >> 10));
      escape_unit(0xDC00 + (code & 0x3FF));
    } else {
      escape_unit(code);
    }
  }
  out.push_back('"');
}

void write_number(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "NaN";
  } else if (std::isinf(number)) {
    out += number > 0 ? "Infinity" : "-Infinity";
  } else {
    char buffer[64];
    // Without a format argument to_chars gives the shortest text that reads back as the same
    // double, whatever the locale.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += text;
    // A whole number would otherwise look like an integer and be read back as one: 3 becomes
    // "3.0", while "1e+20" already shows that it is a float.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
  }
}

// depth is the level of the line on which value starts: members are indented one level deeper and
// the closing bracket returns to depth. The call stack grows with the nesting of value.
void write_value(std::string& out, const Value& value, int depth) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  const auto& storage = value.storage();
  if (value.is_null()) {
    out += "null";
  } else if (value.is_bool()) {
    out += value.as_bool() ? "true" : "false";
  } else if (value.is_int()) {
    out += std::to_string(value.as_int());
  } else if (value.is_float()) {
    write_number(out, value.as_float());
  } else if (value.is_text()) {
    write_string(out, value.as_text());
  } else if (value.is_bytes()) {
    const Bytes& bytes = value.as_bytes();
    write_string(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else if (value.is_list()) {
    const List& list = value.as_list();
    if (list.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(',');
      newline(depth + 1);
      write_value(out, list[i], depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else {
    // The last branch takes whatever the tests above did not match as a Map; a new kind of Value
    // needs its own branch before this one, or std::get throws.
    const Map& map = std::get<Map>(storage);
    if (map.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : map) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      write_string(out, key);
      out += ": ";
      write_value(out, member, depth + 1);
    }
    newline(depth);
    out.push_back('}');
  }
}

// Builds a Value straight from the parser's events, with a bound on nesting so that hostile
// input cannot exhaust the stack of later recursive walks.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ValueBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(static_cast<long long>(n))); }
  bool number_unsigned(number_unsigned_t n) override {
    // The parser reports non-negative integers as unsigned. Up to 9223372036854775807 they stay
    // integers; from 9223372036854775808 on they become doubles and may lose their low digits.
    if (n <= static_cast<number_unsigned_t>(INT64_MAX)) return put(Value(static_cast<long long>(n)));
    return put(Value(static_cast<double>(n)));
  }
  bool number_float(number_float_t n, const string_t&) override { return put(Value(n)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  // Binary values occur only in the library's binary formats, not in JSON text; the override is
  // there because the interface demands it.
  bool binary(binary_t&) override { return put(Value()); }
  bool start_object(std::size_t) override { return open(Value(Map())); }
  bool key(string_t& k) override {
    // Held until the next value or container event uses it. A nested object may then overwrite it,
    // since open() has already placed that object under its own key.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(List())); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // JsonError is not one of the library's exceptions, so it passes through the catch in
    // parse_json unchanged.
    throw JsonError(ex.what());
  }

  // Moves the tree out, so it is to be called once, after parsing has ended.
  Value result() { return std::move(root_); }

 private:
  bool put(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Value& top = *stack_.back();
    if (top.is_list()) {
      top.as_list().push_back(std::move(value));
    } else {
      top.as_map()[key_] = std::move(value);
    }
    return true;
  }
  bool open(Value container) {
    // The stack size is the number of containers already open: with a limit of 2, [[1]] is
    // accepted and the third bracket of [[[1]]] throws.
    if (stack_.size() >= max_depth_) throw JsonError("JSON nested too deeply");
    Value* slot;
    if (stack_.empty()) {
      root_ = std::move(container);
      slot = &root_;
    } else {
      Value& top = *stack_.back();
      if (top.is_list()) {
        top.as_list().push_back(std::move(container));
        // The pointer must be to the element inside the list, as later events fill that one and
        // not the moved-from parameter.
        slot = &top.as_list().back();
      } else {
        Value& member = top.as_map()[key_];
        member = std::move(container);
        slot = &member;
      }
    }
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  Value root_;
  std::vector<Value*> stack_;  // containers being filled; pointers stay valid because only the
                               // innermost container grows while it is open
  std::string key_;
};

}  // namespace

std::string to_json(const Value& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

Value parse_json(std::string_view text, std::size_t max_depth) {
  ValueBuilder builder(max_depth);
  try {
    // The result can be ignored because the handlers return true or throw. By default the parser
    // also rejects text left over after the first value.
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& ex) {
    throw JsonError(ex.what());
  }
  return builder.result();
}

}  // namespace murelin
