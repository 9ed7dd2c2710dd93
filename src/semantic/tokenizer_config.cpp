/*
 * Turns the JSON text of a tokenizer file into a Tokenizer::Config. parse_tokenizer_config parses
 * the text, then passes the normalizer, pre-tokenizer, model and post-processor nodes in turn to a
 * check or a reader that fills its share of one config object. A component of another kind ends
 * the run with an exception, so the caller gets a complete config or none. JSON library exceptions
 * are rethrown as std::runtime_error, the type that refuse throws as well.
 */
#include "semantic/tokenizer_config.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace murelin::embeddings {

using nlohmann::json;

namespace {

// Names the node's type when it has one, else prints the whole node as JSON, so an absent
// pre-tokenizer is reported as null.
[[noreturn]] void refuse(const std::string& what, const json& node) {
  std::string type = node.is_object() && node.contains("type") && node["type"].is_string()
                         ? node["type"].get<std::string>()
                         : node.dump();
  throw std::runtime_error("Unsupported tokenizer " + what + ": " + type +
                           " (only BERT-style WordPiece tokenizers are supported)");
}

// Does not throw on a null node, a non-object or a type that is not a string; the result then
// matches no supported name, and callers end in refuse.
std::string type_of(const json& node) {
  if (!node.is_object() || !node.contains("type") || !node["type"].is_string()) return "";
  return node["type"].get<std::string>();
}

void read_normalizer(const json& node, Tokenizer::Config& config) {
  // A null or absent normalizer is accepted and leaves normalize and its flags false.
  if (node.is_null()) return;
  if (type_of(node) != "BertNormalizer") refuse("normalizer", node);
  config.normalize = true;
  config.clean_text = node.value("clean_text", true);
  config.handle_chinese_chars = node.value("handle_chinese_chars", true);
  config.lowercase = node.value("lowercase", true);
  // An absent accent setting follows lower-casing, as in the reference library.
  const json& strip = node.contains("strip_accents") ? node["strip_accents"] : json();
  // A value that is not a boolean, such as null, counts as absent too. This needs lowercase to be
  // read already: null with lowercase true gives true.
  config.strip_accents = strip.is_boolean() ? strip.get<bool>() : config.lowercase;
}

void read_model(const json& node, Tokenizer::Config& config) {
  if (type_of(node) != "WordPiece") refuse("model", node);
  for (const auto& [token, id] : node.at("vocab").items()) config.vocab.emplace(token, id.get<std::int64_t>());
  std::string unk = node.value("unk_token", "[UNK]");
  auto it = config.vocab.find(unk);
  // The lookup needs the filled vocabulary. Without this throw unk_id would keep its default 0,
  // which may be another token's id.
  if (it == config.vocab.end()) throw std::runtime_error("Tokenizer vocabulary lacks its unknown token " + unk);
  config.unk_id = it->second;
  config.continuing_subword_prefix = node.value("continuing_subword_prefix", "##");
  config.max_input_chars_per_word = node.value("max_input_chars_per_word", std::size_t{100});
}

// Keeps the template's order. Each piece is either special ids with sequence left at -1, or
// sequence 0 or 1 with no ids.
std::vector<Tokenizer::Config::Piece> read_template(const json& pieces, const json& special_tokens) {
  std::vector<Tokenizer::Config::Piece> out;
  for (const auto& piece : pieces) {
    Tokenizer::Config::Piece p;
    if (piece.contains("SpecialToken")) {
      const auto& special = piece["SpecialToken"];
      std::string name = special.at("id").get<std::string>();
      if (!special_tokens.contains(name)) throw std::runtime_error("Tokenizer template names unknown special token " + name);
      // One special token may stand for several ids, so the whole list is taken.
      p.special_ids = special_tokens[name].at("ids").get<std::vector<std::int64_t>>();
      p.type_id = special.value("type_id", 0);
    } else if (piece.contains("Sequence")) {
      const auto& sequence = piece["Sequence"];
      std::string which = sequence.at("id").get<std::string>();
      if (which != "A" && which != "B") throw std::runtime_error("Tokenizer template names unknown sequence " + which);
      p.sequence = which == "A" ? 0 : 1;
      p.type_id = sequence.value("type_id", 0);
    } else {
      throw std::runtime_error("Unsupported tokenizer template piece: " + piece.dump());
    }
    out.push_back(std::move(p));
  }
  return out;
}

void read_post_processor(const json& node, Tokenizer::Config& config) {
  using Piece = Tokenizer::Config::Piece;
  if (node.is_null()) {
    // Without a post-processor no special tokens are added; the second text of a pair still gets
    // type id 1.
    config.single_template = {Piece{{}, 0, 0}};
    config.pair_template = {Piece{{}, 0, 0}, Piece{{}, 1, 1}};
    return;
  }
  std::string type = type_of(node);
  if (type == "TemplateProcessing") {
    const json& specials = node.contains("special_tokens") ? node["special_tokens"] : json::object();
    config.single_template = read_template(node.at("single"), specials);
    config.pair_template = read_template(node.at("pair"), specials);
  } else if (type == "BertProcessing") {
    // cls and sep are arrays whose element 1 is the id.
    std::int64_t cls = node.at("cls").at(1).get<std::int64_t>();
    std::int64_t sep = node.at("sep").at(1).get<std::int64_t>();
    config.single_template = {Piece{{cls}, -1, 0}, Piece{{}, 0, 0}, Piece{{sep}, -1, 0}};
    // With cls 5 and sep 6 a pair becomes 5, first text, 6 with type id 0, then second text, 6
    // with type id 1.
    config.pair_template = {Piece{{cls}, -1, 0}, Piece{{}, 0, 0}, Piece{{sep}, -1, 0}, Piece{{}, 1, 1},
                            Piece{{sep}, -1, 1}};
  } else {
    refuse("post-processor", node);
  }
}

}  // namespace

// Counts ids, not pieces; sequence pieces add 0. The BertProcessing templates give 2 for a single
// text and 3 for a pair.
std::size_t Tokenizer::Config::added_count(bool pair) const {
  std::size_t n = 0;
  for (const auto& piece : pair ? pair_template : single_template) n += piece.special_ids.size();
  return n;
}

std::unique_ptr<Tokenizer::Config> parse_tokenizer_config(std::string_view json_text) {
  json root;
  try {
    root = json::parse(json_text);
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("Tokenizer file is not valid JSON: ") + e.what());
  }
  auto config = std::make_unique<Tokenizer::Config>();
  try {
    // A missing key reads as null here. A root that is not an object makes value throw, which is
    // reported as malformed.
    read_normalizer(root.value("normalizer", json()), *config);
    const json& pre = root.value("pre_tokenizer", json());
    // Unlike the normalizer and post-processor, this component may not be absent.
    if (type_of(pre) != "BertPreTokenizer") refuse("pre-tokenizer", pre);
    read_model(root.at("model"), *config);
    read_post_processor(root.value("post_processor", json()), *config);
    if (root.contains("added_tokens") && root["added_tokens"].is_array()) {
      for (const auto& token : root["added_tokens"]) {
        Tokenizer::Config::AddedToken t;
        t.content = token.at("content").get<std::string>();
        t.id = token.at("id").get<std::int64_t>();
        t.lstrip = token.value("lstrip", false);
        t.rstrip = token.value("rstrip", false);
        // Tokens with empty content are dropped, since an empty string matches at every position.
        if (!t.content.empty()) config->added_tokens.push_back(std::move(t));
      }
    }
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("Tokenizer file is malformed: ") + e.what());
  }
  return config;
}

}  // namespace murelin::embeddings
