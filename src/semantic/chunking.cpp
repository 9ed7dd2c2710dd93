/*
 * Turns a page's title and body into the texts to embed. The body is decoded to code points, so
 * lengths and whitespace are judged by character and not by byte. It is then split into
 * paragraphs, an overlong paragraph into sentences, and an overlong sentence into word windows.
 * The pieces are views into the decoded buffer that chunk_text holds until it returns, and they
 * become UTF-8 again only when a chunk is emitted.
 */
#include "semantic/chunking.h"

#include <string_view>

#include "base/text.h"
#include "base/utf8.h"

namespace murelin::embeddings {

namespace {

using Text = std::u32string;
using View = std::u32string_view;

constexpr std::size_t MIN_PARAGRAPH_CHARS = 20;
constexpr long WINDOW_OVERLAP = 50;

std::vector<View> split_words(View s) {
  std::vector<View> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    // Trailing whitespace leaves start equal to i at the end of the text, which must not add an
    // empty word.
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

std::size_t count_words(View s) { return split_words(s).size(); }

// Splits at every newline, whitespace, newline run; the run is taken as long as possible, so
// blank lines in a row make one boundary.
std::vector<View> split_paragraphs(View s) {
  std::vector<View> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == U'\n') {
      std::size_t run_end = i + 1;
      std::size_t last_newline = std::u32string_view::npos;
      while (run_end < s.size() && is_space(s[run_end])) {
        if (s[run_end] == U'\n') last_newline = run_end;
        ++run_end;
      }
      // In "a\n \nb" the run starts at 1 and its last newline is at 3, so "a" is a part and the
      // next begins at 4. A single newline finds no second one and stays inside its paragraph.
      if (last_newline != std::u32string_view::npos) {
        parts.push_back(s.substr(start, i - start));
        start = i = last_newline + 1;
        continue;
      }
    }
    ++i;
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Splits after ".", "!" or "?" at every following whitespace run, dropping the run.
std::vector<View> split_sentences(View s) {
  std::vector<View> sentences;
  std::size_t start = 0;
  std::size_t i = 1;
  while (i < s.size()) {
    char32_t before = s[i - 1];
    // "Hi. Yes" is cut at index 3 into "Hi." and "Yes", while "3.5" stays whole because no
    // whitespace follows the point.
    if (is_space(s[i]) && (before == U'.' || before == U'!' || before == U'?')) {
      sentences.push_back(s.substr(start, i - start));
      while (i < s.size() && is_space(s[i])) ++i;
      start = i;
      ++i;
      continue;
    }
    ++i;
  }
  if (start < s.size() || sentences.empty()) sentences.push_back(s.substr(start));
  return sentences;
}

Text join_words(const std::vector<View>& words, std::size_t from, std::size_t to) {
  Text out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(U' ');
    out.append(words[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> chunk_text(const std::string& title, const std::string& body) {
  const auto body_points = decode_utf8(body);
  const View body_view(body_points.data(), body_points.size());
  std::vector<std::string> chunks;
  if (strip_space(body_view).empty()) {
    if (!title.empty()) chunks.push_back(title);
    return chunks;
  }
  const std::string prefix = title.empty() ? std::string() : title + ": ";
  const auto prefix_points = decode_utf8(prefix);
  // The budget counts words, not model tokens. It is signed because a long title can push it, and
  // step, below zero. The title "Green tea" takes 2 words, which leaves max_words 510 and step
  // 460.
  const long max_words = MAX_TOKENS - static_cast<long>(count_words(View(prefix_points.data(), prefix_points.size())));
  const long step = max_words - WINDOW_OVERLAP;
  auto emit = [&](View text) { chunks.push_back(prefix + encode_utf8(text)); };

  for (View raw : split_paragraphs(strip_space(body_view))) {
    View paragraph = strip_space(raw);
    if (paragraph.size() < MIN_PARAGRAPH_CHARS) continue;
    if (static_cast<long>(count_words(paragraph)) <= max_words) {
      emit(paragraph);
      continue;
    }
    std::vector<View> current;
    long current_len = 0;
    // The single space stands in for the whitespace that split_sentences dropped.
    auto flush = [&] {
      Text joined;
      for (std::size_t i = 0; i < current.size(); ++i) {
        if (i > 0) joined.push_back(U' ');
        joined.append(current[i]);
      }
      emit(joined);
      current.clear();
      current_len = 0;
    };
    for (View sentence : split_sentences(paragraph)) {
      auto words = split_words(sentence);
      const long w = static_cast<long>(words.size());
      // With a budget of 510, sentences of 300, 200 and 100 words give one chunk of 500 and start
      // the next with 100. A sentence over the budget also lands here first, so the text before it
      // is emitted before its windows and page order holds.
      if (current_len + w > max_words && !current.empty()) flush();
      if (w > max_words) {
        // A step below 1 (a title of 462 words or more) cuts no windows: such a sentence
        // yields no chunk, and the walk goes on.
        if (step >= 1) {
          // With max_words 510 and step 460, a sentence of 1000 words gives the windows 0-510,
          // 460-970 and 920-1000.
          for (long start = 0; start < w; start += step) {
            long end = std::min(w, start + max_words);
            emit(join_words(words, static_cast<std::size_t>(start), static_cast<std::size_t>(end)));
          }
        }
        continue;
      }
      current.push_back(sentence);
      current_len += w;
    }
    if (!current.empty()) flush();
  }
  if (chunks.empty() && !title.empty()) chunks.push_back(title);
  return chunks;
}

}  // namespace murelin::embeddings
