/*
 * Turns text into the token ids, type ids and attention masks that a BERT-style model takes.
 * tokenize cuts out added tokens, and the text between them runs through normalize_into,
 * split_and_look_up and word_piece, which append to one id list. post_process then truncates the
 * ids and sets them into the single or pair template, and pad evens out the batch last, once the
 * final lengths are known. The settings live in config_, which encoding only reads, so truncation
 * and padding must be set before threads share the object.
 */
#include "semantic/tokenizer.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/text.h"
#include "base/utf8.h"
#include "semantic/tokenizer_config.h"
#include "semantic/unicode_text.h"

namespace murelin::embeddings {

namespace {

// Works on raw UTF-8 bytes: the range covers tab to carriage return, and bytes of multi-byte
// characters lie outside it, so stripping cannot split a character.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// BertNormalizer: the steps run in the reference order (clean, CJK spacing, accents, case).
void normalize_into(const Tokenizer::Config& config, std::string_view text, std::u32string& out) {
  out.clear();
  for (char32_t cp : decode_utf8(text, Utf8Replacement::per_byte)) {
    if (!config.normalize) {
      out.push_back(cp);
      continue;
    }
    if (config.clean_text) {
      // Tab and line breaks are exempt from the control test so that they reach the whitespace
      // step and still separate words; otherwise "a\tb" would become "ab".
      bool tab_or_break = cp == U'\t' || cp == U'\n' || cp == U'\r';
      if (cp == 0 || cp == 0xFFFD || (!tab_or_break && unicode::is_control_or_format(cp))) continue;
      if (is_white_space(cp)) cp = U' ';
    }
    bool cjk = config.handle_chinese_chars && unicode::is_cjk_ideograph(cp);
    // Spaces on both sides make each ideograph a word of its own in split_and_look_up.
    if (cjk) out.push_back(U' ');
    // No character below U+00C0 has a canonical decomposition, so those skip the work. "É" splits
    // into "E" and a combining acute; the mark is dropped and the "E" is then lower-cased if
    // configured.
    if (config.strip_accents && cp >= 0xC0) {
      std::u32string decomposed;
      unicode::append_canonical_decomposition(decomposed, cp);
      for (char32_t part : decomposed) {
        if (unicode::is_nonspacing_mark(part)) continue;
        if (config.lowercase) {
          unicode::append_lowercase(out, part);
        } else {
          out.push_back(part);
        }
      }
    } else if (config.lowercase) {
      unicode::append_lowercase(out, cp);
    } else {
      out.push_back(cp);
    }
    if (cjk) out.push_back(U' ');
  }
}

// WordPiece on one pre-tokenized word: greedy longest match from the left.
void word_piece(const Tokenizer::Config& config, std::u32string_view word, std::vector<std::int64_t>& ids) {
  // The limit counts characters, not bytes. It also bounds the search below, whose lookups can
  // grow with the square of the word length.
  if (word.size() > config.max_input_chars_per_word) {
    ids.push_back(config.unk_id);
    return;
  }
  std::string utf8;
  std::vector<std::size_t> boundaries;  // byte offset where each character starts, plus the end
  boundaries.reserve(word.size() + 1);
  for (char32_t cp : word) {
    boundaries.push_back(utf8.size());
    append_utf8(utf8, cp);
  }
  // The closing offset lets a slice run to the end of the word: "né" gives 0, 1, 3.
  boundaries.push_back(utf8.size());
  if (auto it = config.vocab.find(std::string_view(utf8)); it != config.vocab.end()) {
    ids.push_back(it->second);
    return;
  }
  const std::size_t first = ids.size();
  std::string candidate;
  std::size_t start = 0;  // index into boundaries
  const std::size_t chars = word.size();
  // Tries the longest remaining slice and drops one character at a time until the vocabulary has
  // it. With "un", "##aff" and "##able" in the vocabulary and "##" as prefix, "unaffable" becomes
  // those three pieces, provided no longer piece matches first.
  while (start < chars) {
    std::size_t end = chars;
    bool found = false;
    while (start < end) {
      std::string_view piece(utf8.data() + boundaries[start], boundaries[end] - boundaries[start]);
      decltype(config.vocab)::const_iterator it;
      if (start > 0) {
        candidate.assign(config.continuing_subword_prefix);
        candidate.append(piece);
        it = config.vocab.find(std::string_view(candidate));
      } else {
        it = config.vocab.find(piece);
      }
      if (it != config.vocab.end()) {
        ids.push_back(it->second);
        found = true;
        break;
      }
      --end;
    }
    if (!found) {
      // One unmatched stretch makes the whole word unknown: the pieces already added for it are
      // taken back, while ids of earlier words, below first, stay.
      ids.resize(first);
      ids.push_back(config.unk_id);
      return;
    }
    start = end;
  }
}

// BertPreTokenizer then WordPiece over normalized text.
void split_and_look_up(const Tokenizer::Config& config, std::u32string_view text, std::vector<std::int64_t>& ids) {
  std::size_t word_start = 0;
  // Runs one step past the end so that the last word is flushed too. "don't" gives "don", "'" and
  // "t"; runs of spaces give nothing, because i is then not beyond word_start.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool at_end = i == text.size();
    bool space = !at_end && is_white_space(text[i]);
    bool punct = !at_end && !space && unicode::is_punctuation(text[i]);
    if (at_end || space || punct) {
      if (i > word_start) word_piece(config, text.substr(word_start, i - word_start), ids);
      if (punct) word_piece(config, text.substr(i, 1), ids);
      word_start = i + 1;
    }
  }
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Config> config) : config_(std::move(config)) {}
// Defined here because the header only declares Config, and unique_ptr needs the complete type to
// delete it.
Tokenizer::~Tokenizer() = default;

std::unique_ptr<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Tokenizer>(new Tokenizer(parse_tokenizer_config(json_text)));
}

std::unique_ptr<Tokenizer> Tokenizer::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read tokenizer file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return from_json(text.str());
}

void Tokenizer::enable_truncation(std::size_t max_length) { config_->truncation = max_length; }

void Tokenizer::enable_padding(std::int64_t pad_id, std::int64_t pad_type_id) {
  config_->pad_id = pad_id;
  config_->pad_type_id = pad_type_id;
}

std::vector<std::int64_t> Tokenizer::tokenize(std::string_view text) const {
  std::vector<std::int64_t> ids;
  std::u32string normalized;
  auto plain = [&](std::string_view segment) {
    if (segment.empty()) return;
    normalize_into(*config_, segment, normalized);
    split_and_look_up(*config_, normalized, ids);
  };
  // Added tokens are cut out of the raw text first, leftmost and then longest match winning.
  std::size_t pos = 0;
  // Each round looks for the earliest added token from pos on, handles the text before it, and
  // continues after it. "a[SEP]b" gives the ids of "a", the token's id, then the ids of "b"; words
  // never join across a token.
  while (pos < text.size()) {
    const Config::AddedToken* match = nullptr;
    std::size_t match_at = std::string_view::npos;
    for (const auto& token : config_->added_tokens) {
      std::size_t at = text.find(token.content, pos);
      if (at == std::string_view::npos) continue;
      // match is set whenever at equals match_at, since match_at starts as npos and npos was
      // skipped above.
      if (at < match_at || (at == match_at && token.content.size() > match->content.size())) {
        match = &token;
        match_at = at;
      }
    }
    if (!match) break;
    std::size_t start = match_at;
    std::size_t end = match_at + match->content.size();
    // The token swallows the whitespace on its left, but not beyond pos, where text already
    // handled ends.
    if (match->lstrip) {
      while (start > pos && is_ascii_space(text[start - 1])) --start;
    }
    if (match->rstrip) {
      while (end < text.size() && is_ascii_space(text[end])) ++end;
    }
    plain(text.substr(pos, start - pos));
    ids.push_back(match->id);
    pos = end;
  }
  if (pos < text.size()) plain(text.substr(pos));
  return ids;
}

Encoding Tokenizer::post_process(std::vector<std::int64_t> first,
                                 std::optional<std::vector<std::int64_t>> second) const {
  const bool pair = second.has_value();
  if (config_->truncation) {
    std::size_t added = config_->added_count(pair);
    // Guards the unsigned subtraction. When the special tokens alone use up the limit, no content
    // is kept but the template still adds them.
    std::size_t max_length = *config_->truncation > added ? *config_->truncation - added : 0;
    if (!pair) {
      if (first.size() > max_length) first.resize(max_length);
    } else if (first.size() + second->size() > max_length) {
      // Longest first: the shorter text keeps what it can, the longer one takes the rest; when
      // both are too long they share the budget, the second getting the odd token.
      std::size_t n1 = first.size();
      std::size_t n2 = second->size();
      bool swapped = n1 > n2;
      if (swapped) std::swap(n1, n2);
      // With a budget of 7, lengths 2 and 9 become 2 and 5. Lengths 6 and 8 first give 6 and 6,
      // which is too much, so the next step splits the budget into 3 and 4.
      n2 = n1 > max_length ? n1 : std::max(n1, max_length - n1);
      if (n1 + n2 > max_length) {
        n1 = max_length / 2;
        n2 = n1 + max_length % 2;
      }
      // Puts the sizes back in text order, so the odd token follows the longer text: lengths 8 and
      // 6 with a budget of 7 end as 4 and 3.
      if (swapped) std::swap(n1, n2);
      if (first.size() > n1) first.resize(n1);
      if (second->size() > n2) second->resize(n2);
    }
  }
  Encoding out;
  // A piece stands for the first text, the second text or its own special ids, and its type id is
  // repeated for every id it adds, which keeps the vectors equally long. single_template must not
  // name sequence 1, because second is empty then.
  for (const auto& piece : pair ? config_->pair_template : config_->single_template) {
    const std::vector<std::int64_t>* source = &piece.special_ids;
    if (piece.sequence == 0) source = &first;
    if (piece.sequence == 1) source = &*second;
    out.ids.insert(out.ids.end(), source->begin(), source->end());
    out.type_ids.insert(out.type_ids.end(), source->size(), piece.type_id);
  }
  out.attention_mask.assign(out.ids.size(), 1);
  return out;
}

void Tokenizer::pad(std::vector<Encoding>& batch) const {
  // Without a pad id the encodings keep their own lengths. Otherwise lengths 3 and 5 both become
  // 5, and the two added positions get mask 0 so that the model can ignore them.
  if (!config_->pad_id) return;
  std::size_t longest = 0;
  for (const auto& e : batch) longest = std::max(longest, e.ids.size());
  for (auto& e : batch) {
    std::size_t missing = longest - e.ids.size();
    e.ids.insert(e.ids.end(), missing, *config_->pad_id);
    e.type_ids.insert(e.type_ids.end(), missing, config_->pad_type_id);
    e.attention_mask.insert(e.attention_mask.end(), missing, 0);
  }
}

std::vector<Encoding> Tokenizer::encode_batch(const std::vector<std::string>& texts) const {
  std::vector<Encoding> batch;
  batch.reserve(texts.size());
  for (const auto& text : texts) batch.push_back(post_process(tokenize(text), std::nullopt));
  pad(batch);
  return batch;
}

std::vector<Encoding> Tokenizer::encode_pair_batch(const std::vector<std::pair<std::string, std::string>>& pairs) const {
  std::vector<Encoding> batch;
  batch.reserve(pairs.size());
  // The texts are tokenized apart, so no word spans both, and they meet only in the pair template.
  for (const auto& [a, b] : pairs) batch.push_back(post_process(tokenize(a), tokenize(b)));
  pad(batch);
  return batch;
}

}  // namespace murelin::embeddings
