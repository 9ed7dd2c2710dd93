/*
 * Parses one HTML page with gumbo and collects its title, body text, same-site links and
 * description in a single walk over the tree. extract_page first bounds the nesting of the markup,
 * then parses it with gumbo's memory drawn from an Arena local to the call, runs an Extractor over
 * the tree and, if asked, makes the readable copy from the same tree. The returned content holds
 * its own strings, so the tree can go when the call ends. The walks here use loops and explicit
 * stacks, so deep nesting does not use up the call stack.
 */
#include "store/extract.h"

#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "base/text.h"
#include "base/utf8.h"
#include "store/extract_depth.h"
#include "store/readable_copy.h"
#include "store/url_parts.h"

namespace murelin::db {
namespace {

// Gumbo's tree lives in an arena that is dropped as a whole, which avoids gumbo's own recursive
// tree destruction (a deeply nested document would turn it into a stack overflow). Gumbo frees
// many short-lived buffers while it parses; the arena recycles them by power-of-two size class
// so that parsing keeps working in warm memory.
//
// The arena's standard blocks outlive it in a small cache of the thread, for the next page:
// blocks freshly taken from the system are faulted in page by page, which had cost a tenth of
// the parse on pages of some hundred kilobytes.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    std::vector<Block>& cache = block_cache();
    for (Block& block : standard_blocks_) {
      // Once the cache holds 32 blocks, the remaining standard blocks are freed with the arena, as
      // the large ones are.
      if (cache.size() >= CACHED_BLOCKS) break;
      cache.push_back(std::move(block));
    }
  }

  static void* allocate(void* self, std::size_t size) { return static_cast<Arena*>(self)->take(size); }
  static void deallocate(void* self, void* pointer) { static_cast<Arena*>(self)->give_back(pointer); }

 private:
  static constexpr std::size_t BLOCK_SIZE = 256 * 1024;
  static constexpr std::size_t CACHED_BLOCKS = 32;                  // 8 MB kept per thread at most
  static constexpr std::size_t HEADER = alignof(std::max_align_t);  // holds the size class
  static constexpr int MIN_CLASS = 5;                               // 32 bytes
  static constexpr int CLASSES = 48;

  using Block = std::unique_ptr<std::max_align_t[]>;

  // Laid over the start of a returned chunk, header included, so the free lists need no memory of
  // their own.
  struct FreeChunk {
    FreeChunk* next;
  };

  // Standard blocks left by the thread's earlier arenas.
  static std::vector<Block>& block_cache() {
    thread_local std::vector<Block> cache;
    return cache;
  }

  void* take(std::size_t size) {
    // Finds the smallest power of two that holds request and header: with a 16-byte header, 100
    // bytes need 116 and get class 7, a chunk of 128.
    int size_class = MIN_CLASS;
    while ((std::size_t{1} << size_class) < size + HEADER) ++size_class;
    char* chunk;
    if (free_[size_class]) {
      chunk = reinterpret_cast<char*>(free_[size_class]);
      // The link must be read before the size class is written, since both lie at the start of the
      // chunk.
      free_[size_class] = free_[size_class]->next;
    } else {
      chunk = carve(std::size_t{1} << size_class);
    }
    *reinterpret_cast<int*>(chunk) = size_class;
    return chunk + HEADER;
  }

  void give_back(void* pointer) {
    if (!pointer) return;
    char* chunk = static_cast<char*>(pointer) - HEADER;
    // Read first, because storing the link below overwrites the header.
    int size_class = *reinterpret_cast<int*>(chunk);
    auto* free_chunk = reinterpret_cast<FreeChunk*>(chunk);
    free_chunk->next = free_[size_class];
    free_[size_class] = free_chunk;
  }

  char* carve(std::size_t bytes) {
    // Chunks above 64 KB get a block of their own, so a fresh standard block has room for whatever
    // gets past this test.
    if (bytes > BLOCK_SIZE / 4) {
      large_blocks_.emplace_back(new std::max_align_t[bytes / sizeof(std::max_align_t)]);
      return reinterpret_cast<char*>(large_blocks_.back().get());
    }
    // The rest of the current block is given up: with 64 bytes left, a chunk of 128 starts a new
    // block.
    if (bytes > left_) {
      std::vector<Block>& cache = block_cache();
      if (!cache.empty()) {
        standard_blocks_.push_back(std::move(cache.back()));
        cache.pop_back();
      } else {
        standard_blocks_.emplace_back(new std::max_align_t[BLOCK_SIZE / sizeof(std::max_align_t)]);
      }
      next_ = reinterpret_cast<char*>(standard_blocks_.back().get());
      left_ = BLOCK_SIZE;
    }
    char* result = next_;
    next_ += bytes;
    left_ -= bytes;
    return result;
  }

  std::vector<Block> standard_blocks_;  // BLOCK_SIZE each
  std::vector<Block> large_blocks_;     // one chunk each
  // Indexed by size class. The lists start empty in each arena, since a cached block is carved
  // again from its beginning.
  FreeChunk* free_[CLASSES] = {};
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

bool is_removed_kind(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_ASIDE:
      return true;
    default:
      return false;
  }
}

bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE;
}

bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Gumbo keeps a node's payload in a union, so the type picks the member to read. Text and comment
// nodes have no child list and must not be passed.
const GumboVector& children_of(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

// A missing attribute and an empty one both give an empty view; present tells them apart, which
// add_link needs for href="". The view points into the tree and lives no longer than it.
std::string_view attribute(const GumboNode* element, const char* name, bool* present = nullptr) {
  const GumboAttribute* found = gumbo_get_attribute(&element->v.element.attributes, name);
  if (present) *present = found != nullptr;
  return found ? std::string_view(found->value) : std::string_view();
}

// The stripped text pieces below element, concatenated without separator.
std::string joined_text_pieces(const GumboNode* element) {
  std::string out;
  std::vector<const GumboNode*> stack{element};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (is_text(node)) {
      out += strip_space(node->v.text.text);
    } else if (is_element(node)) {
      const GumboVector& children = node->v.element.children;
      // Pushed last to first, so that pieces come off the stack in document order: "Read
      // <b>more</b>" gives "Readmore".
      for (unsigned i = children.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(children.data[i]));
    }
  }
  return out;
}

// The one text an element holds directly or through a chain of single children, if any.
const char* single_text(const GumboNode* element) {
  const GumboNode* node = element;
  while (is_element(node)) {
    const GumboVector& children = node->v.element.children;
    // An empty element or one with several children has no single text, so a title mixing text and
    // elements is not used.
    if (children.length != 1) return nullptr;
    node = static_cast<const GumboNode*>(children.data[0]);
  }
  return is_text(node) ? node->v.text.text : nullptr;
}

bool ends_with_skipped_extension(const std::string& lower) {
  return std::any_of(std::begin(SKIP_EXT), std::end(SKIP_EXT),
                     [&](std::string_view ending) { return lower.ends_with(ending); });
}

// Good for one run, which moves the collected page out at its end.
class Extractor {
 public:
  explicit Extractor(const std::string& final_url) : final_url_(final_url), base_(split_url(final_url)) {}

  PageContent run(const GumboNode* root) {
    struct Frame {
      const GumboNode* node;
      bool removed;
    };
    std::vector<Frame> stack{{root, false}};
    while (!stack.empty()) {
      // Copied out, because pop_back destroys the frame. The removed flag travels with each frame,
      // so it covers a whole subtree and ends with it.
      auto [node, removed] = stack.back();
      stack.pop_back();
      if (is_text(node)) {
        if (!removed) add_body_piece(node->v.text.text);
        continue;
      }
      if (!is_element(node) && node->type != GUMBO_NODE_DOCUMENT) continue;  // comments
      if (is_element(node)) {
        GumboTag tag = node->v.element.tag;
        // Links and meta elements are taken before the removed flag is looked at, so links inside
        // nav or footer count although their text stays out of the body.
        if (tag == GUMBO_TAG_A) add_link(node);
        if (tag == GUMBO_TAG_META) consider_meta(node);
        removed = removed || is_removed_kind(tag);
        // The children of the title are still pushed below, so its text also becomes a body piece.
        if (tag == GUMBO_TAG_TITLE && !removed && !title_seen_) take_title(node);
      }
      const GumboVector& children = children_of(node);
      for (unsigned i = children.length; i-- > 0;) {
        stack.push_back({static_cast<const GumboNode*>(children.data[i]), removed});
      }
    }
    if (!title_seen_ || !title_found_) page_.title = final_url_;
    return std::move(page_);
  }

 private:
  void add_body_piece(const char* text) {
    // Whitespace between tags is dropped here, otherwise it would put extra spaces between the
    // pieces.
    std::string_view piece = strip_space(text);
    if (piece.empty()) return;
    if (!page_.body.empty()) page_.body += ' ';
    page_.body += piece;
  }

  void take_title(const GumboNode* element) {
    // Set even when the title turns out unusable, so a later title element cannot take its place
    // and run falls back to the URL.
    title_seen_ = true;
    if (const char* text = single_text(element)) {
      title_found_ = true;
      page_.title = std::string(strip_space(text));
    }
  }

  void add_link(const GumboNode* element) {
    bool present = false;
    std::string_view href_value = attribute(element, "href", &present);
    if (!present) return;
    std::string href = resolve_reference(base_, href_value);
    // Cut before the checks below, so that links to different sections of one page count as one
    // target.
    if (std::size_t hash = href.find('#'); hash != std::string::npos) href.resize(hash);

    UrlParts target = split_url(href);
    if (target.netloc != base_.netloc) return;
    std::string lower = ascii_lower(href);
    if (ends_with_skipped_extension(lower)) return;
    if (!target.query.empty() || href.find("action=") != std::string::npos) return;
    std::string lower_path = ascii_lower(target.path);
    for (std::string_view fragment : NAMESPACE_FRAGMENTS) {
      if (lower_path.find(fragment) != std::string::npos) return;
    }
    // The first link to a target wins, and its label with it. The insert comes after the other
    // filters, so seen_ holds accepted targets only.
    if (href == final_url_ || !seen_.insert(href).second) return;

    std::string label = joined_text_pieces(element);
    if (label.empty()) label = href;
    // Cuts at a character boundary, as a cut at a byte count could split a UTF-8 sequence.
    label.resize(first_code_points(label, MAX_LABEL_CHARS).size());
    page_.links.push_back({std::move(href), std::move(label)});
  }

  void consider_meta(const GumboNode* element) {
    std::string name = ascii_lower(attribute(element, "name"));
    std::string property = ascii_lower(attribute(element, "property"));
    std::string_view content = strip_space(attribute(element, "content"));
    if (content.empty()) return;
    if (name == "description") {
      // The strict comparison keeps the earlier text when two are equally long.
      if (count_code_points(content) > count_code_points(page_.description)) page_.description = content;
    } else if (property == "og:description" && page_.description.empty()) {
      page_.description = content;
    }
  }

  // A reference, so the string passed to the constructor must outlive the extractor.
  const std::string& final_url_;
  UrlParts base_;
  PageContent page_;
  std::unordered_set<std::string> seen_;
  bool title_seen_ = false;
  bool title_found_ = false;
};

}  // namespace

PageContent extract_page(std::string_view html, const std::string& final_url, ReadableCopy copy) {
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::deallocate;
  options.userdata = &arena;
  options.max_errors = 0;  // parse errors are not used; recording them costs time
  // Only markup built to nest past the bound changes here; see extract_depth.h.
  const std::optional<std::string> bounded = bound_markup_depth_if_deeper(html);
  // The tree keeps pointers into the parsed text, so bounded must stay alive as long as output is
  // used.
  const std::string_view markup = bounded ? std::string_view(*bounded) : html;
  GumboOutput* output = gumbo_parse_with_options(&options, markup.data(), markup.size());
  // No gumbo_destroy_output: the arena frees the whole tree at once.
  PageContent page = Extractor(final_url).run(output->document);
  // Must run while the arena is alive, since it reads the same tree.
  if (copy == ReadableCopy::Make) page.readable = readable_copy(output->document, final_url);
  return page;
}

}  // namespace murelin::db
