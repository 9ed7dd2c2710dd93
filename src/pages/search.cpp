// The search page, the home page of the web interface: full-text hits by weighted BM25, fused
// with the semantic ranking when semantic search is on, ten to a page, followed by matching
// links of saved pages and matching entries of subscribed lists.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/percent.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "pages/tag_link.h"
#include "pages/search_query.h"
#include "pages/search_sections.h"
#include "semantic/ranking.h"
#include "store/db.h"
#include "store/page_store.h"
#include "store/settings.h"
#include "store/tag_store.h"
#include "web/pagination.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// The fusion limit handed to hybrid_search, and the most full-text hits kept.
constexpr std::size_t FUSION_LIMIT = 100;
constexpr std::int64_t FULL_TEXT_HITS = 100;

// The ids of the best full-text hits, best first. An expression that FTS5 refuses, or any
// other failure of the query, counts as no hits.
std::vector<std::int64_t> full_text_ids(const std::string& fts_query, db::Connection& db) {
  try {
    return db::find_page_ids_by_text(db, fts_query, FULL_TEXT_HITS);
  } catch (const std::exception&) {
    return {};
  }
}

// The semantic ranking fused with the full-text ranking when semantic search is on; the
// full-text ranking itself otherwise, or when anything in the semantic branch fails.
std::vector<std::int64_t> ranked_ids(const std::string& q, const std::vector<std::int64_t>& fts_ids,
                                     db::Connection& db) {
  // A failure to read this setting is not the semantic branch's and escapes the page.
  if (!settings::is_on(settings::SEMANTIC_SEARCH)) return fts_ids;
  try {
    const bool use_reranker = settings::is_on(settings::USE_RERANKER_IN_SEARCH);
    std::vector<std::int64_t> ids;
    for (const auto& [page_id, chunk_text] : embeddings::hybrid_search(q, fts_ids, FUSION_LIMIT, &db, use_reranker)) {
      ids.push_back(page_id);
    }
    return ids;
  } catch (const std::exception&) {
    return fts_ids;
  }
}

std::string render_result(const db::PageRecord& row, db::Connection& db) {
  std::string out = "<div class=\"result\"><a href=\"" + esc(row.url) + "\" rel=\"noreferrer noopener\">" +
                    esc(row.title) + "</a><br><small>" + esc(row.url) + " <a href=\"/read?id=" + std::to_string(row.id) +
                    "\" class=\"read\">read</a></small>";
  if (!row.summary.empty()) out += "<br>" + esc(row.summary);
  if (!row.note.empty()) out += "<div class=\"note\"><em>" + esc(row.note) + "</em></div>";
  const std::vector<std::string> tags = _get_page_tags(row.id, db);
  if (!tags.empty()) {
    out += "<div class=\"tags\">";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i) out += " ";
      out += "<a href=\"" + tag_path(tags[i]) + "\" class=\"tag\">[" + esc(tags[i]) + "]</a>";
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
    count = db::count_pages(*db);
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
      for (const db::PageRecord& row : db::find_pages_by_ids(*db, page_ids)) {
        results += render_result(row, *db);
        shown_urls.insert(row.url);
      }
      if (results.empty()) results = "<p>No results in your index.</p>";
      // The query goes into the link URL-encoded first ("&", "+" and "#" would otherwise change the
      // query of the next page), then escaped for the attribute.
      nav = _page_nav(page, total, "/?q=" + esc(percent_encode(q)));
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
