/*
 * Packs text into a single zstd frame and unpacks it again, relying on the size in the frame
 * header to allocate the output once and check the result.
 */
#include "store/compressed_text.h"

#include <zstd.h>

#include <stdexcept>

namespace murelin::db {

std::vector<std::uint8_t> compress_text(std::string_view text) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(text.size()));
  const std::size_t size = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), TEXT_COMPRESSION_LEVEL);
  if (ZSTD_isError(size)) throw std::runtime_error(std::string("Compression failed: ") + ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

std::optional<std::string> decompress_text(std::string_view data, std::size_t max_size) {
  const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  // The size is only what the header claims, so it is held against max_size before a string of
  // that length is allocated.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > max_size) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  const std::size_t written = ZSTD_decompress(text.data(), text.size(), data.data(), data.size());
  if (ZSTD_isError(written) || written != text.size()) return std::nullopt;
  return text;
}

}  // namespace murelin::db
