// The search page, the home page of the web interface: full-text hits by weighted BM25, fused
// with the semantic ranking when semantic search is on, ten to a page, followed by matching
// links of saved pages and matching entries of subscribed lists.
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pages/handlers.h"
#include "pages/page_text.h"
#include "pages/search_query.h"
#include "pages/search_sections.h"
#include "semantic/ranking.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "web/pagination.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// The fusion limit handed to hybrid_search (the full-text query keeps at most 100 hits too).
constexpr std::size_t FUSION_LIMIT = 100;

struct PageRow {
  std::int64_t id = 0;
  std::string url, title, body, note, summary;
};

// The ids of the best full-text hits, best first. An expression that FTS5 refuses, or any
// other failure of the query, counts as no hits.
std::vector<std::int64_t> full_text_ids(const std::string& fts_query, db::Connection& db) {
  std::vector<std::int64_t> ids;
  try {
    // Only the ids are used; the rows of the shown page are read later. Reading nothing else
    // here spares loading the text of a hundred pages on every search.
    db::Statement stmt = db.prepare(
        "SELECT p.id FROM pages_fts f JOIN pages p ON f.rowid = p.id "
        "WHERE pages_fts MATCH ? ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT 100");
    stmt.bind(1, fts_query);
    while (stmt.step()) ids.push_back(stmt.column_int(0));
  } catch (const std::exception&) {
    return {};
  }
  return ids;
}

// The semantic ranking fused with the full-text ranking when semantic search is on; the
// full-text ranking itself otherwise, or when anything in the semantic branch fails.
std::vector<std::int64_t> ranked_ids(const std::string& q, const std::vector<std::int64_t>& fts_ids,
                                     db::Connection& db) {
  // A failure to read this setting is not the semantic branch's and escapes the page.
  if (db::get_setting("semantic_search", "1") != "1") return fts_ids;
  try {
    const bool use_reranker = db::get_setting("use_reranker", "1") == "1";
    std::vector<std::int64_t> ids;
    for (const auto& [page_id, chunk_text] : embeddings::hybrid_search(q, fts_ids, FUSION_LIMIT, &db, use_reranker)) {
      ids.push_back(page_id);
    }
    return ids;
  } catch (const std::exception&) {
    return fts_ids;
  }
}

// The rows of ids, in the order of ids; ids without a row are left out.
std::vector<PageRow> page_rows(const std::vector<std::int64_t>& ids, db::Connection& db) {
  if (ids.empty()) return {};
  std::string placeholders;
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += i ? ",?" : "?";
  db::Statement stmt = db.prepare("SELECT id, url, title, body, note, summary FROM pages WHERE id IN (" +
                                  placeholders + ")");
  for (std::size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i + 1), ids[i]);
  std::unordered_map<std::int64_t, PageRow> by_id;
  while (stmt.step()) {
    PageRow row{stmt.column_int(0), stmt.column_text(1), stmt.column_text(2),
                stmt.column_text(3), stmt.column_text(4), stmt.column_text(5)};
    by_id.emplace(row.id, std::move(row));
  }
  std::vector<PageRow> rows;
  for (std::int64_t id : ids) {
    auto found = by_id.find(id);
    if (found != by_id.end()) rows.push_back(found->second);
  }
  return rows;
}

std::string render_result(const PageRow& row, db::Connection& db) {
  std::string out = "<div class=\"result\"><a href=\"" + esc(row.url) + "\" rel=\"noreferrer noopener\">" +
                    esc(row.title) + "</a><br><small>" + esc(row.url) + "</small>";
  if (!row.summary.empty()) out += "<br>" + esc(row.summary);
  if (!row.note.empty()) out += "<div class=\"note\"><em>" + esc(row.note) + "</em></div>";
  const std::vector<std::string> tags = _get_page_tags(row.id, db);
  if (!tags.empty()) {
    out += "<div class=\"tags\">";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i) out += " ";
      out += "<a href=\"/tags/" + esc(tags[i]) + "\" class=\"tag\">[" + esc(tags[i]) + "]</a>";
    }
    out += "</div>";
  }
  return out + "</div>";
}

}  // namespace

Response handle_search(const FormFields& query) {
  const std::string q = strip_text(query.first("q"));
  const std::int64_t page = _paginate(query);

  std::string results, nav, trusted, remote;
  std::int64_t count = 0;
  {
    db::PooledConnection db = db::get_db();
    count = db->query_int("SELECT count(*) FROM pages").value_or(0);
    if (!q.empty()) {
      const std::string fts_query = _sanitize_fts_query(q);
      const std::vector<std::int64_t> ids = ranked_ids(q, full_text_ids(fts_query, *db), *db);
      const auto total = static_cast<std::int64_t>(ids.size());

      // Pages beyond the last show no ids; the comparison avoids overflowing the offset.
      std::vector<std::int64_t> page_ids;
      if (page - 1 < (total + PER_PAGE - 1) / PER_PAGE) {
        const std::int64_t offset = (page - 1) * PER_PAGE;
        for (std::int64_t i = offset; i < total && i < offset + PER_PAGE; ++i) page_ids.push_back(ids[i]);
      }

      std::set<std::string> shown_urls;
      for (const PageRow& row : page_rows(page_ids, *db)) {
        results += render_result(row, *db);
        shown_urls.insert(row.url);
      }
      if (results.empty()) results = "<p>No results in your index.</p>";
      nav = _page_nav(page, total, "/?q=" + esc(q));
      trusted = trusted_sites_section(q, shown_urls, *db);
      remote = subscription_results_section(fts_query, *db);
    }
  }

  std::string body = "<form method=\"get\" action=\"/\"><input name=\"q\" value=\"" + esc(q) +
                     "\" placeholder=\"search your index\" size=\"40\"> <button type=\"submit\">search</button></form>"
                     "<p class=\"meta\">" +
                     std::to_string(count) + " pages indexed \u00b7 <a href=\"/add\">+ add url</a></p>";
  if (!q.empty()) body += results + nav + trusted + remote;
  return _respond(body);
}

}  // namespace murelin::handlers
