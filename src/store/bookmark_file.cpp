#include "store/bookmark_file.h"

#include <ctime>

#include "base/text.h"
#include "base/utf8.h"

namespace murelin::db {

namespace {

bool is_ascii_space(char c) { return ASCII_SPACE.find(c) != std::string_view::npos; }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':';
}

// Character references: numeric ones, and the named ones bookmark files use in practice.
std::string decode_entities(std::string_view text) {
  struct Named {
    std::string_view name;
    char32_t code_point;
  };
  static constexpr Named NAMED[] = {{"amp", '&'},     {"lt", '<'},      {"gt", '>'},      {"quot", '"'},
                                    {"apos", '\''},   {"nbsp", 0xA0},   {"copy", 0xA9},   {"reg", 0xAE},
                                    {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013}, {"laquo", 0xAB},
                                    {"raquo", 0xBB},  {"euro", 0x20AC}, {"trade", 0x2122}};
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(at, amp - at));
    at = amp + 1;
    const std::size_t semicolon = text.find(';', at);
    // A reference is short; anything else is a plain "&".
    if (semicolon == std::string_view::npos || semicolon - at > 10 || semicolon == at) {
      out += '&';
      continue;
    }
    const std::string_view name = text.substr(at, semicolon - at);
    std::optional<char32_t> decoded;
    if (name[0] == '#') {
      const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t value = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0 || value > 0x10FFFF) {
          ok = false;
          break;
        }
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      }
      if (ok) {
        // NUL, surrogates and values past Unicode read as the replacement character.
        const bool valid = value != 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        decoded = valid ? static_cast<char32_t>(value) : char32_t{0xFFFD};
      }
    } else {
      for (const Named& named : NAMED) {
        if (named.name == name) decoded = named.code_point;
      }
    }
    if (!decoded) {
      out += '&';
      continue;
    }
    append_utf8(out, *decoded);
    at = semicolon + 1;
  }
  out.append(text.substr(at));
  return out;
}

std::string clean_text(std::string_view raw) { return std::string(trim(decode_entities(raw))); }

struct Tag {
  std::string name;  // lower-cased
  bool end = false;
  std::vector<std::pair<std::string, std::string>> attributes;  // names lower-cased, values decoded

  const std::string* attribute(std::string_view wanted) const {
    for (const auto& [key, value] : attributes) {
      if (key == wanted) return &value;
    }
    return nullptr;
  }
};

// Reads the tag that starts at text[at] == '<'; sets at past it. Comments and declarations
// give an empty name. A '<' that starts no tag gives nullopt and leaves at past the '<'.
std::optional<Tag> read_tag(std::string_view text, std::size_t* at) {
  std::size_t i = *at + 1;
  if (text.substr(i, 3) == "!--") {
    const std::size_t end = text.find("-->", i + 3);
    *at = end == std::string_view::npos ? text.size() : end + 3;
    return Tag{};
  }
  if (i < text.size() && (text[i] == '!' || text[i] == '?')) {
    const std::size_t end = text.find('>', i);
    *at = end == std::string_view::npos ? text.size() : end + 1;
    return Tag{};
  }
  Tag tag;
  if (i < text.size() && text[i] == '/') {
    tag.end = true;
    ++i;
  }
  const std::size_t name_start = i;
  while (i < text.size() && is_name_char(text[i])) ++i;
  if (i == name_start) {
    *at += 1;
    return std::nullopt;
  }
  tag.name = ascii_lower(text.substr(name_start, i - name_start));
  while (i < text.size() && text[i] != '>') {
    if (is_ascii_space(text[i]) || text[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t attr_start = i;
    while (i < text.size() && !is_ascii_space(text[i]) && text[i] != '=' && text[i] != '>') ++i;
    std::string name = ascii_lower(text.substr(attr_start, i - attr_start));
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && is_ascii_space(text[i])) ++i;
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        const char quote = text[i++];
        const std::size_t end = text.find(quote, i);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        value = decode_entities(text.substr(i, stop - i));
        i = end == std::string_view::npos ? text.size() : end + 1;
      } else {
        const std::size_t value_start = i;
        while (i < text.size() && !is_ascii_space(text[i]) && text[i] != '>') ++i;
        value = decode_entities(text.substr(value_start, i - value_start));
      }
    }
    if (!name.empty() && tag.attribute(name) == nullptr) tag.attributes.emplace_back(std::move(name), std::move(value));
  }
  *at = i < text.size() ? i + 1 : text.size();
  return tag;
}

std::vector<std::string> split_tags(std::string_view text) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view name = strip_space(text.substr(start, comma - start));
    if (!name.empty()) tags.emplace_back(name);
    start = comma + 1;
  }
  return tags;
}

struct ReadEntry {
  BookmarkEntry entry;
  bool has_tags_attribute = false;
  std::vector<std::string> folders;
};

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\r':
      case '\n': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::int64_t> epoch_seconds(const std::string& timestamp) {
  std::tm parts{};
  char tail = 0;
  if (std::sscanf(timestamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &tail) != 6) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  parts.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&parts);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

bool looks_like_bookmark_file(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  text = trim(text);
  const std::string head = ascii_lower(text.substr(0, 40));
  for (std::string_view start : {"<!doctype netscape-bookmark-file", "<dl", "<dt", "<meta", "<title", "<h1"}) {
    if (head.rfind(start, 0) == 0) return true;
  }
  return false;
}

std::vector<BookmarkEntry> read_bookmark_file(std::string_view raw) {
  const std::string valid = make_valid_utf8(raw);
  const std::string_view text(valid);

  enum class Collecting { nothing, link, folder, note };
  Collecting collecting = Collecting::nothing;
  std::size_t text_start = 0;

  std::vector<ReadEntry> read;
  std::optional<Tag> open_link;
  // The folder of the last <H3>, waiting for its <DL>; nullopt: a <DL> without heading.
  std::optional<std::string> pending_folder;
  bool pending_is_special = false;
  // One entry per open <DL>: the folder name, nullopt for an unnamed or special list.
  std::vector<std::optional<std::string>> folders;
  // The entry a <DD> would annotate: only right after its link.
  std::optional<std::size_t> note_target;
  bool any_tags_attribute = false;

  auto finish = [&](std::size_t text_end) {
    const std::string_view collected = text.substr(text_start, text_end - text_start);
    switch (collecting) {
      case Collecting::link: {
        ReadEntry entry;
        entry.entry.url = clean_text(*open_link->attribute("href"));
        entry.entry.title = clean_text(collected);
        if (const std::string* date = open_link->attribute("add_date")) {
          std::int64_t seconds = 0;
          bool number = !date->empty() && date->size() <= 18;
          for (char c : *date) number = number && c >= '0' && c <= '9';
          if (number) {
            for (char c : *date) seconds = seconds * 10 + (c - '0');
            entry.entry.add_date = seconds;
          }
        }
        if (const std::string* tags = open_link->attribute("tags")) {
          entry.has_tags_attribute = true;
          any_tags_attribute = true;
          entry.entry.tags = split_tags(*tags);
        }
        for (const auto& folder : folders) {
          if (folder) entry.folders.push_back(*folder);
        }
        read.push_back(std::move(entry));
        note_target = read.size() - 1;
        open_link.reset();
        break;
      }
      case Collecting::folder: {
        std::string name = clean_text(collected);
        for (char& c : name) {
          if (c == ',') c = ' ';
        }
        pending_folder = std::string(strip_space(name));
        break;
      }
      case Collecting::note:
        if (note_target) read[*note_target].entry.note = clean_text(collected);
        note_target.reset();
        break;
      case Collecting::nothing:
        break;
    }
    collecting = Collecting::nothing;
  };

  std::size_t at = 0;
  while (true) {
    const std::size_t lt = text.find('<', at);
    if (lt == std::string_view::npos) {
      finish(text.size());
      break;
    }
    std::size_t after = lt;
    const std::optional<Tag> tag = read_tag(text, &after);
    if (!tag || tag->name.empty()) {
      // Not a tag, or a comment or declaration.
      at = after;
      continue;
    }
    // Any other tag ends what was being collected (a note or heading ends at the next tag;
    // a link at its </A>, or at a tag that cannot be inside it).
    if (collecting == Collecting::link && tag->name != "a" && tag->name != "dt" && tag->name != "dd" &&
        tag->name != "dl" && tag->name != "h3") {
      at = after;
      continue;
    }
    finish(lt);
    at = after;
    if (tag->end) {
      if (tag->name == "dl" && !folders.empty()) folders.pop_back();
      if (tag->name == "dl" || tag->name == "h3") note_target.reset();
      continue;
    }
    if (tag->name == "a") {
      const std::string* href = tag->attribute("href");
      note_target.reset();
      if (href == nullptr) continue;
      open_link = *tag;
      collecting = Collecting::link;
      text_start = at;
    } else if (tag->name == "h3") {
      note_target.reset();
      pending_is_special =
          tag->attribute("personal_toolbar_folder") != nullptr || tag->attribute("unfiled_bookmarks_folder") != nullptr;
      collecting = Collecting::folder;
      text_start = at;
    } else if (tag->name == "dl") {
      note_target.reset();
      if (pending_folder && !pending_is_special && !pending_folder->empty()) {
        folders.push_back(std::move(pending_folder));
      } else {
        folders.push_back(std::nullopt);
      }
      pending_folder.reset();
      pending_is_special = false;
    } else if (tag->name == "dd") {
      if (note_target) {
        collecting = Collecting::note;
        text_start = at;
      }
    }
  }

  std::vector<BookmarkEntry> entries;
  entries.reserve(read.size());
  for (ReadEntry& entry : read) {
    if (entry.entry.url.empty()) continue;
    if (!any_tags_attribute) entry.entry.tags = std::move(entry.folders);
    entries.push_back(std::move(entry.entry));
  }
  return entries;
}

std::string write_bookmark_file(const std::vector<BookmarkPage>& pages) {
  std::string out =
      "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
      "<!-- This is an automatically generated file.\n"
      "     It will be read and overwritten.\n"
      "     DO NOT EDIT! -->\n"
      "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
      "<TITLE>Bookmarks</TITLE>\n"
      "<H1>Bookmarks</H1>\n"
      "<DL><p>\n";
  for (const BookmarkPage& page : pages) {
    out += "    <DT><A HREF=\"" + escape(page.url) + "\"";
    if (const std::optional<std::int64_t> seconds = epoch_seconds(page.saved)) {
      out += " ADD_DATE=\"" + std::to_string(*seconds) + "\"";
    }
    if (!page.tags.empty()) {
      std::string tags;
      for (const std::string& tag : page.tags) tags += (tags.empty() ? "" : ",") + tag;
      out += " TAGS=\"" + escape(tags) + "\"";
    }
    out += ">" + escape(page.title.empty() ? page.url : page.title) + "</A>\n";
    if (!page.note.empty()) out += "    <DD>" + escape(page.note) + "\n";
  }
  out += "</DL><p>\n";
  return out;
}

}  // namespace murelin::db
