// History import: a browser history uploaded to POST /import/file is answered with a preview
// (the pages that would be imported, the largest sites, and a form of filters); nothing is
// fetched until the user confirms with POST /import/history, which queues the chosen pages as
// one background import job (library/import_runner.h) and sends the browser to /import/status.
//
// Between the two requests the merged history is held in the database under a random id that
// the form carries, bound to the hash of the form's CSRF token: another browser cannot use it,
// and nothing the client sends is ever a file name.
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/integer_text.h"
#include "base/text.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "store/db.h"
#include "store/history_file.h"
#include "store/history_pages.h"
#include "store/import_store.h"
#include "store/page_store.h"
#include "library/import_runner.h"
#include "web/csrf.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

constexpr std::size_t LARGEST_SITES = 20;
constexpr const char* DEFAULT_TAG = "history";

std::string token_hash() {
  const std::string token = _get_csrf_token();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool is_upload_id(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DD" as seconds since 1970 at midnight UTC; nullopt when it is not such a date.
std::optional<std::int64_t> parse_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::int64_t y = 0, m = 0, d = 0;
  if (!parse_int(text.substr(0, 4), &y, false) || !parse_int(text.substr(5, 2), &m, false) ||
      !parse_int(text.substr(8, 2), &d, false) || m < 1 || m > 12 || d < 1 || d > 31) {
    return std::nullopt;
  }
  return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400;
}

// The form's filters; defaults for what is absent. *problem names a field that was not usable.
struct Choices {
  db::HistoryFilters filters;
  std::string since_text;
  std::string other_sites;  // as typed
  std::string tag = DEFAULT_TAG;
};

Choices read_choices(const FormFields& body, std::string* problem) {
  Choices choices;
  if (const std::string text = strip_text(body.first("min_visits", "")); !text.empty()) {
    std::int64_t value = 0;
    if (parse_int(text, &value) && value >= 0) {
      choices.filters.min_visits = value;
    } else {
      *problem = "The minimum number of visits must be a whole number.";
    }
  }
  choices.since_text = strip_text(body.first("since", ""));
  if (!choices.since_text.empty()) {
    if (const std::optional<std::int64_t> since = parse_date(choices.since_text)) {
      choices.filters.since = *since;
    } else {
      *problem = "The date must be written as YYYY-MM-DD.";
      choices.since_text.clear();
    }
  }
  for (const std::string& site : body.all("skip")) {
    if (std::string name = db::normalise_site(site); !name.empty()) choices.filters.skipped_sites.insert(name);
  }
  choices.other_sites = strip_text(body.first("other_sites", ""));
  std::string word;
  for (char c : choices.other_sites + " ") {
    if (c == ' ' || c == ',' || c == '\n' || c == '\r' || c == '\t') {
      if (std::string name = db::normalise_site(word); !name.empty()) choices.filters.skipped_sites.insert(name);
      word.clear();
    } else {
      word += c;
    }
  }
  // Present but blank means no tag; absent (the first preview) means the default.
  choices.tag = body.all("tag").empty() && body.first("upload", "").empty() ? DEFAULT_TAG
                                                                               : strip_text(body.first("tag", ""));
  return choices;
}

struct Selection {
  std::vector<const db::HistoryPage*> pages;  // to import, in import order
  std::int64_t already_saved = 0;
  // The pages each filter left out, each page counted by the first filter it fails.
  std::int64_t too_few_visits = 0, too_old = 0, on_skipped_sites = 0;
  std::vector<std::pair<std::string, std::int64_t>> largest_sites;
};

Selection select_pages(const std::vector<db::HistoryPage>& pages, const db::HistoryFilters& filters) {
  Selection selection;
  std::map<std::string, std::int64_t> per_site;
  db::PooledConnection db = db::get_db();
  for (const db::HistoryPage& page : pages) {
    switch (db::filter_of(page, filters)) {
      case db::HistoryFilter::visits:
        ++selection.too_few_visits;
        continue;
      case db::HistoryFilter::since:
        ++selection.too_old;
        continue;
      case db::HistoryFilter::site:
        ++selection.on_skipped_sites;
        continue;
      case db::HistoryFilter::none:
        break;
    }
    if (db::find_page_id_by_url(*db, page.url)) {
      ++selection.already_saved;
      continue;
    }
    selection.pages.push_back(&page);
    ++per_site[page.site];
  }
  selection.largest_sites.assign(per_site.begin(), per_site.end());
  std::stable_sort(selection.largest_sites.begin(), selection.largest_sites.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (selection.largest_sites.size() > LARGEST_SITES) selection.largest_sites.resize(LARGEST_SITES);
  return selection;
}

// "Left out by the filters: 5 visited once, 12 before 2026-01-01, 3 on sites you left out."
// (only the filters that left something out); "" when none did.
std::string removed_text(const Selection& selection, const Choices& choices) {
  std::vector<std::string> parts;
  if (selection.too_few_visits > 0) {
    const std::int64_t least = choices.filters.min_visits;
    parts.push_back(std::to_string(selection.too_few_visits) +
                    (least == 2 ? " visited once" : " visited fewer than " + counted(least, "time", "times")));
  }
  if (selection.too_old > 0) parts.push_back(std::to_string(selection.too_old) + " before " + choices.since_text);
  if (selection.on_skipped_sites > 0) parts.push_back(std::to_string(selection.on_skipped_sites) + " on sites you left out");
  if (parts.empty()) return "";
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return "<p class=\"filtered\">Left out by the filters: " + esc(text) + ".</p>";
}

Response preview_page(const std::string& id, const db::HeldHistory& held, const std::vector<db::HistoryPage>& pages,
                      const Choices& choices, const std::string& problem) {
  const Selection selection = select_pages(pages, choices.filters);
  std::string html = "<h1>history import</h1>";
  if (!problem.empty()) html += "<p class=\"error\">" + esc(problem) + "</p>";
  html += "<p>" + esc(held.browser) + " history: " +
          counted(static_cast<std::int64_t>(pages.size()), "distinct page", "distinct pages") +
          ", after merging addresses of the same page; " + counted(held.left_out, "address", "addresses") +
          " always left out (not web pages, local addresses, search results, sign-in secrets).</p>";
  html += "<p><strong>" + counted(static_cast<std::int64_t>(selection.pages.size()), "page", "pages") +
          " to import</strong> with the filters below; " + std::to_string(selection.already_saved) +
          " more qualify but are saved already and are not fetched again. Nothing is fetched before you "
          "confirm.</p>";
  html += removed_text(selection, choices);
  html += "<form method=\"post\" action=\"/import/history\">" + _csrf_field() +
          "<input type=\"hidden\" name=\"upload\" value=\"" + esc(id) + "\">";
  if (!selection.largest_sites.empty()) {
    html += "<h2>largest sites</h2><table><tr><th>site</th><th>pages</th><th>leave out</th></tr>";
    for (const auto& [site, count] : selection.largest_sites) {
      html += "<tr><td>" + esc(site) + "</td><td>" + std::to_string(count) +
              "</td><td><input type=\"checkbox\" name=\"skip\" value=\"" + esc(site) + "\"></td></tr>";
    }
    html += "</table>";
  }
  html += "<p><label>minimum visits <input type=\"number\" name=\"min_visits\" min=\"0\" value=\"" +
          std::to_string(choices.filters.min_visits) + "\"></label></p>";
  html += "<p><label>last visited since <input type=\"date\" name=\"since\" value=\"" + esc(choices.since_text) +
          "\"></label> (empty: everything)</p>";
  std::string skipped;
  for (const std::string& site : choices.filters.skipped_sites) skipped += (skipped.empty() ? "" : " ") + site;
  html += "<p><label>sites to leave out <input type=\"text\" name=\"other_sites\" size=\"60\" value=\"" +
          esc(skipped) + "\"></label> (separated by spaces)</p>";
  html += "<p><label>tag <input type=\"text\" name=\"tag\" value=\"" + esc(choices.tag) + "\"></label></p>";
  html += "<button type=\"submit\" name=\"action\" value=\"preview\">update the preview</button> "
          "<button type=\"submit\" name=\"action\" value=\"import\">import</button></form>";
  html += "<a href=\"/import\">back</a>";
  return _respond(html);
}

}  // namespace

Response handle_history_upload(const std::string& raw, const std::string& file_name) {
  db::HistoryFile file;
  try {
    file = db::read_history_file(raw);
  } catch (const db::HistoryFileError& failure) {
    return handle_import_file_form(esc(failure.what()));
  }
  db::MergedHistory merged = db::merge_history(file.rows);
  if (merged.pages.empty()) return handle_import_file_form("The history holds no pages to import.");
  const std::string id = random_hex(16);
  db::HeldHistory held{file.browser, merged.left_out, db::encode_history_pages(merged.pages), file_name};
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db, /*immediate=*/true);
    db::hold_history_upload(*db, id, token_hash(), held);
    transaction.commit();
  }
  std::string problem;
  return preview_page(id, held, merged.pages, read_choices(FormFields(), &problem), "");
}

Response handle_history_submit(const FormFields& body) {
  const std::string id = body.first("upload", "");
  std::optional<db::HeldHistory> held;
  if (is_upload_id(id)) {
    db::PooledConnection db = db::get_db();
    held = db::find_history_upload(*db, id, token_hash());
  }
  if (!held) {
    // Confirmed already (the browser's Back, then import again): the import it became.
    std::optional<std::int64_t> job;
    if (is_upload_id(id)) job = db::find_import_job_of_upload(*db::get_db(), id);
    if (job) {
      return handle_import_file_form("This history was imported already: <a href=\"/import/status?job=" +
                                     std::to_string(*job) + "\">see its import</a>.");
    }
    return handle_import_file_form("This history preview has expired or was made in another browser; upload the file again.");
  }
  const std::vector<db::HistoryPage> pages = db::decode_history_pages(held->pages);
  std::string problem;
  const Choices choices = read_choices(body, &problem);
  if (!problem.empty() || body.first("action", "") != "import") return preview_page(id, *held, pages, choices, problem);

  const Selection selection = select_pages(pages, choices.filters);
  if (selection.pages.empty()) return preview_page(id, *held, pages, choices, "No page is left to import.");
  std::vector<db::ImportEntryRequest> entries;
  entries.reserve(selection.pages.size());
  for (const db::HistoryPage* page : selection.pages) {
    db::ImportEntryRequest entry;
    entry.url = page->url;
    entry.title = page->title;
    entry.tags = choices.tag;
    // A visited page that cannot be fetched now is not kept: it is listed with its reason on
    // the status page (unlike a bookmark, which the user chose to keep).
    entry.keep_on_failure = false;
    entries.push_back(std::move(entry));
  }
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db, /*immediate=*/true);
    if (db::find_unfinished_import_job(*db)) {
      return preview_page(id, *held, pages, choices,
                          "An import is already running; this one can start when it has ended.");
    }
    db::create_import_job(*db, "history", entries, {}, {held->file_name, choices.tag, id});
    db::drop_history_upload(*db, id);
    transaction.commit();
  }
  db::ImportRunner::notify();
  return _see_other("/import/status");
}

}  // namespace murelin::handlers
