// A tokenizer for models of the BERT family, configured from a Hugging Face `tokenizer.json`.
//
// Supported pipeline, exactly as Hugging Face's tokenizers library runs it:
//   added tokens (e.g. "[SEP]" typed in the text) are matched on the raw text first;
//   BertNormalizer (clean text, CJK spacing, accent stripping, lower-casing);
//   BertPreTokenizer (split at whitespace, isolate each punctuation character);
//   WordPiece (greedy longest match, continuing-subword prefix, unknown token for words over the
//   character limit or without a match);
//   TemplateProcessing or BertProcessing for single texts and pairs (type ids);
//   truncation (longest-first for pairs, special tokens counted) and right padding to the
//   longest encoding of the batch.
// Any other normalizer, pre-tokenizer, model or post-processor type is refused when loading.
//
// A configured Tokenizer is immutable while encoding: encode calls may run on many threads at
// once. Configuration calls (enable_truncation, enable_padding) are not thread-safe and belong
// before the tokenizer is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murelin::embeddings {

// One encoded text or pair; the three vectors have the same length.
struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::int64_t> attention_mask;
};

class Tokenizer {
 public:
  // Loads a tokenizer.json file. Throws std::runtime_error when the file cannot be read, is not
  // JSON, or names a component this tokenizer does not implement (the message names it).
  static std::unique_ptr<Tokenizer> from_file(const std::string& path);
  // The same from the JSON text itself.
  static std::unique_ptr<Tokenizer> from_json(std::string_view json_text);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Cuts every encoding to max_length tokens, special tokens included.
  void enable_truncation(std::size_t max_length);
  // Pads every batch on the right to its longest encoding.
  void enable_padding(std::int64_t pad_id, std::int64_t pad_type_id = 0);

  // Encodes texts (special tokens added), truncated and padded as configured.
  std::vector<Encoding> encode_batch(const std::vector<std::string>& texts) const;
  // Encodes (first, second) pairs, the second text with the pair type id of the template.
  std::vector<Encoding> encode_pair_batch(const std::vector<std::pair<std::string, std::string>>& pairs) const;

  // The content token ids of one text: normalised, split and looked up, no special tokens.
  std::vector<std::int64_t> tokenize(std::string_view text) const;

  struct Config;

 private:
  explicit Tokenizer(std::unique_ptr<Config> config);
  Encoding post_process(std::vector<std::int64_t> first, std::optional<std::vector<std::int64_t>> second) const;
  void pad(std::vector<Encoding>& batch) const;

  std::unique_ptr<Config> config_;
};

}  // namespace murelin::embeddings
