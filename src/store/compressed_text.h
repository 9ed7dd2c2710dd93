// Compression of stored text with zstd: the readable copies of pages are kept compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murelin::db {

// The zstd level of stored text: fast enough that saving a page barely notices it.
inline constexpr int TEXT_COMPRESSION_LEVEL = 3;

// text as one zstd frame that records its size. Throws std::runtime_error when zstd fails
// (only when memory runs out). Thread-safe.
std::vector<std::uint8_t> compress_text(std::string_view text);

// The text of a frame made by compress_text; nullopt when data is not such a frame, is
// damaged, or would decompress to more than max_size bytes. Never throws but std::bad_alloc.
// Thread-safe.
std::optional<std::string> decompress_text(std::string_view data, std::size_t max_size);

}  // namespace murelin::db
