// The search page, the home page of the web interface: the results of pages/search_results.h
// ten to a page, each with the passage that shows why it matched, followed by matching links of
// saved pages and matching entries of subscribed lists.
#include <cstdint>
#include <set>
#include <string>

#include "base/percent.h"
#include "pages/friend_results.h"
#include "pages/handlers.h"
#include "pages/model_state.h"
#include "pages/page_text.h"
#include "pages/passage.h"
#include "pages/search_results.h"
#include "pages/search_sections.h"
#include "pages/tag_link.h"
#include "store/db.h"
#include "store/settings.h"
#include "web/pagination.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// Below the form of the home page: how a query is read (pages/search_query.h).
constexpr const char* SEARCH_HELP =
    "<p class=\"help\">Every word must match, the last one as a prefix. <code>title:</code>, <code>body:</code>, "
    "<code>url:</code> or <code>note:</code> before a word limits it to that field; <code>tag:name</code> or "
    "<code>#name</code> keeps only the pages with that tag, and a word that is a tag's name finds the pages with "
    "that tag too.</p>";

std::string render_result(const SearchResult& result) {
  const db::PageRecord& row = result.page;
  std::string out = "<div class=\"result\"><a href=\"" + esc(row.url) + "\" rel=\"noreferrer noopener\">" +
                    esc(row.title) + "</a><br><small>" + esc(row.url) + " <a href=\"/read?id=" + std::to_string(row.id) +
                    "\" class=\"read\">read</a></small>";
  if (!row.summary.empty()) out += "<br>" + esc(row.summary);
  if (!row.note.empty()) out += "<div class=\"note\"><em>" + esc(row.note) + "</em></div>";
  if (!result.tags.empty()) {
    out += "<div class=\"tags\">";
    for (std::size_t i = 0; i < result.tags.size(); ++i) {
      if (i) out += " ";
      out += "<a href=\"" + tag_path(result.tags[i]) + "\" class=\"tag\">[" + esc(result.tags[i]) + "]</a>";
    }
    out += "</div>";
  }
  if (!result.passage.empty()) out += "<div class=\"snippet\">" + passage_html(result.passage) + "</div>";
  return out + "</div>";
}

}  // namespace

Response handle_search(const FormFields& query, bool with_passages) {
  const std::string q = strip_text(query.first("q"));
  const std::int64_t page = _paginate(query);

  // Friends search while the local results are made.
  const std::shared_ptr<friends::FriendAsk> friend_ask = q.empty() ? nullptr : ask_friends(q);

  std::string results, nav, trusted, remote, from_friends;
  std::int64_t count = 0;
  {
    db::PooledConnection db = db::get_db();
    count = db::count_pages(*db);
    if (!q.empty()) {
      const SearchResults found = find_search_results(q, page, *db, with_passages);
      std::set<std::string> shown_urls;
      for (const SearchResult& result : found.results) {
        results += render_result(result);
        shown_urls.insert(result.page.url);
      }
      if (results.empty()) results = "<p>No results in your index.</p>";
      // The query goes into the link URL-encoded first ("&", "+" and "#" would otherwise change the
      // query of the next page), then escaped for the attribute.
      nav = _page_nav(page, found.total, "/?q=" + esc(percent_encode(q)));
      trusted = trusted_sites_section(q, shown_urls, *db);
      remote = subscription_results_section(found.fts_query, *db);
    }
  }

  std::string body = "<form method=\"get\" action=\"/\"><input name=\"q\" value=\"" + esc(q) +
                     "\" placeholder=\"search your index\" size=\"40\"> <button type=\"submit\">search</button></form>"
                     "<p class=\"meta\">" +
                     counted(count, "page", "pages") + " indexed \u00b7 <a href=\"/add\">+ add url</a></p>";
  if (q.empty()) body += SEARCH_HELP;
  if (!q.empty()) {
    // The results fell back to the full-text order: say so, and where to see why.
    if (settings::is_on(settings::SEMANTIC_SEARCH)) {
      if (const std::string why = model_unavailable_reason(); !why.empty()) {
        body += "<p class=\"semantic-unavailable\">Search by meaning is unavailable: " + esc(why) +
                " (<a href=\"/reindex\">details</a>)</p>";
      }
    }
    if (friend_ask) {
      from_friends = friend_results_section(friend_ask->wait_until(friend_ask->started() + FRIEND_WAIT), q, true);
    }
    body += results + nav + trusted + remote + from_friends;
  }
  // The title names the query, so tabs and history entries of searches tell themselves apart.
  return _respond(body, 200, false, q.empty() ? "search" : q + " \u2014 search");
}

}  // namespace murelin::handlers
