// The parts of a tokenizer.json that the BERT pipeline uses, read into plain data.
// Internal to the tokenizer; see tokenizer.h for the contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "semantic/tokenizer.h"

namespace murelin::embeddings {

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Tokenizer::Config {
  struct AddedToken {
    std::string content;
    std::int64_t id = 0;
    bool lstrip = false;
    bool rstrip = false;
  };
  // One piece of a post-processing template: special token ids, or a sequence (0 = first text,
  // 1 = second), with the type id its tokens get.
  struct Piece {
    std::vector<std::int64_t> special_ids;
    int sequence = -1;
    std::int64_t type_id = 0;
  };

  std::vector<AddedToken> added_tokens;

  bool normalize = false;
  bool clean_text = false;
  bool handle_chinese_chars = false;
  bool strip_accents = false;
  bool lowercase = false;

  std::unordered_map<std::string, std::int64_t, TransparentHash, std::equal_to<>> vocab;
  std::int64_t unk_id = 0;
  std::string continuing_subword_prefix = "##";
  std::size_t max_input_chars_per_word = 100;

  std::vector<Piece> single_template;
  std::vector<Piece> pair_template;

  std::optional<std::size_t> truncation;
  std::optional<std::int64_t> pad_id;
  std::int64_t pad_type_id = 0;

  std::size_t added_count(bool pair) const;
};

// Reads the JSON text; throws std::runtime_error naming any unsupported component.
std::unique_ptr<Tokenizer::Config> parse_tokenizer_config(std::string_view json_text);

}  // namespace murelin::embeddings
