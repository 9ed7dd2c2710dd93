#include "mesh/rns/msgpack_codec.h"

#include <msgpack.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/errors.h"

namespace murelin::rns {

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// Floats always travel as float64, as the reference packs them. msgpack-cxx's pack_double would
// turn a whole-numbered float into an integer, which the peer then reads back as another type
// (and which may not fit a signed 64-bit integer at all).
void pack_float64(msgpack::sbuffer& buffer, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char out[9];
  out[0] = static_cast<char>(0xcb);
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xff);
  buffer.write(out, sizeof out);
}

void pack_into(Packer& packer, msgpack::sbuffer& buffer, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          packer.pack_nil();
        } else if constexpr (std::is_same_v<T, bool>) {
          v ? packer.pack_true() : packer.pack_false();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          packer.pack_int64(v);
        } else if constexpr (std::is_same_v<T, double>) {
          pack_float64(buffer, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          packer.pack_str(static_cast<std::uint32_t>(v.size()));
          packer.pack_str_body(v.data(), static_cast<std::uint32_t>(v.size()));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          packer.pack_bin(static_cast<std::uint32_t>(v.size()));
          packer.pack_bin_body(reinterpret_cast<const char*>(v.data()), static_cast<std::uint32_t>(v.size()));
        } else if constexpr (std::is_same_v<T, List>) {
          packer.pack_array(static_cast<std::uint32_t>(v.size()));
          for (const Value& item : v) pack_into(packer, buffer, item);
        } else if constexpr (std::is_same_v<T, Map>) {
          packer.pack_map(static_cast<std::uint32_t>(v.size()));
          for (const auto& [key, item] : v) {
            packer.pack_str(static_cast<std::uint32_t>(key.size()));
            packer.pack_str_body(key.data(), static_cast<std::uint32_t>(key.size()));
            pack_into(packer, buffer, item);
          }
        }
      },
      value.storage());
}

constexpr std::size_t kMaxDepth = 32;
// The protocol's maps hold a dozen keys or so. Decoded maps look keys up one by one, so a peer's
// map of many thousand keys would cost time quadratic in its width while the stack is locked.
constexpr std::size_t kMaxMapEntries = 1024;

std::string key_text(const msgpack::object& key) {
  switch (key.type) {
    case msgpack::type::STR:
      return std::string(key.via.str.ptr, key.via.str.size);
    case msgpack::type::BIN:
      return std::string(key.via.bin.ptr, key.via.bin.size);
    case msgpack::type::POSITIVE_INTEGER:
      return std::to_string(key.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return std::to_string(key.via.i64);
    default:
      throw ValueError("msgpack map key of an unsupported type");
  }
}

Value to_value(const msgpack::object& object, std::size_t depth) {
  if (depth > kMaxDepth) throw ValueError("msgpack value nested too deeply");
  switch (object.type) {
    case msgpack::type::NIL:
      return Value();
    case msgpack::type::BOOLEAN:
      return Value(object.via.boolean);
    case msgpack::type::POSITIVE_INTEGER:
      if (object.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ValueError("msgpack integer out of range");
      }
      return Value(static_cast<long long>(object.via.u64));
    case msgpack::type::NEGATIVE_INTEGER:
      return Value(static_cast<long long>(object.via.i64));
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return Value(object.via.f64);
    case msgpack::type::STR:
      return Value(std::string(object.via.str.ptr, object.via.str.size));
    case msgpack::type::BIN: {
      const auto* p = reinterpret_cast<const std::uint8_t*>(object.via.bin.ptr);
      return Value(Bytes(p, p + object.via.bin.size));
    }
    case msgpack::type::ARRAY: {
      List list;
      list.reserve(object.via.array.size);
      for (std::uint32_t i = 0; i < object.via.array.size; ++i) list.push_back(to_value(object.via.array.ptr[i], depth + 1));
      return Value(std::move(list));
    }
    case msgpack::type::MAP: {
      Map map;
      for (std::uint32_t i = 0; i < object.via.map.size; ++i) {
        const auto& kv = object.via.map.ptr[i];
        map.set(key_text(kv.key), to_value(kv.val, depth + 1));
      }
      return Value(std::move(map));
    }
    default:
      throw ValueError("msgpack value of an unsupported type");
  }
}

}  // namespace

Bytes pack_value(const Value& value) {
  msgpack::sbuffer buffer;
  Packer packer(buffer);
  pack_into(packer, buffer, value);
  const auto* p = reinterpret_cast<const std::uint8_t*>(buffer.data());
  return Bytes(p, p + buffer.size());
}

Value unpack_value(ByteView packed) {
  if (packed.empty()) throw ValueError("empty msgpack input");
  // Every element takes at least one byte, so no container can honestly claim more elements
  // than there are input bytes; the limits keep allocations proportional to the input.
  std::size_t n = packed.size();
  msgpack::unpack_limit limit(n, std::min(n, kMaxMapEntries), n, n, 0, kMaxDepth);
  try {
    std::size_t offset = 0;
    msgpack::object_handle handle =
        msgpack::unpack(reinterpret_cast<const char*>(packed.data()), n, offset, nullptr, nullptr, limit);
    if (offset != n) throw ValueError("trailing bytes after msgpack value");
    return to_value(handle.get(), 0);
  } catch (const ValueError&) {
    throw;
  } catch (const std::exception& e) {
    throw ValueError(std::string("malformed msgpack: ") + e.what());
  }
}

}  // namespace murelin::rns
