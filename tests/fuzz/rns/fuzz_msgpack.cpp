// msgpack decoding: any input either throws murelin::ValueError or gives a value whose packed
// form decodes and packs to the same bytes (compared as bytes, so NaN compares too).
#include <cstdint>
#include <cstdlib>

#include "base/errors.h"
#include "mesh/rns/msgpack_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murelin::rns;
  murelin::Value value;
  try {
    value = unpack_value(ByteView(data, size));
  } catch (const murelin::ValueError&) {
    return 0;
  }
  Bytes packed = pack_value(value);
  if (pack_value(unpack_value(packed)) != packed) std::abort();
  return 0;
}
