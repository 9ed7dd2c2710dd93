// Link health: POST /links/check starts a check of every saved page's link in the background
// (the link check runner's threads fetch, never the HTTP thread), or lets a check stopped with
// the network down go on, and GET /links/status shows its progress (or that the network seemed
// down) and then the pages that have moved or are gone, each with its read and edit links.
// A check changes nothing but its recorded results; what to do with a dead page is the user's.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pages/handlers.h"
#include "pages/page_text.h"
#include "store/db.h"
#include "store/link_health_store.h"
#include "store/time_text.h"
#include "web/csrf.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// Pages listed per state on the status page; the page list (/pages?health=...) shows them all.
constexpr std::int64_t MAX_LISTED = 200;

std::string count_of(const db::LinkCheckProgress& progress, db::LinkState state) {
  return std::to_string(progress.by_state[static_cast<std::size_t>(state)]);
}

std::string page_item(const db::PageHealth& page) {
  const std::string id = std::to_string(page.id);
  std::string item = "<li>" + esc(page.title.empty() ? page.url : page.title) + " <small>(<a href=\"" +
                     esc(page.url) + "\" rel=\"noreferrer noopener\">" + esc(page.url) + "</a>)</small>";
  if (page.state == db::LinkState::Moved) {
    item += " now at <a href=\"" + esc(page.final_url) + "\" rel=\"noreferrer noopener\">" + esc(page.final_url) +
            "</a>";
  } else if (!page.detail.empty()) {
    item += " \u2014 " + esc(page.detail);
  }
  item += " <small>checked " + esc(page.checked) + "</small> <a href=\"/read?id=" + id +
          "\">read</a> <a href=\"/edit/" + id + "\">edit</a></li>";
  return item;
}

std::string state_section(db::Connection& db, db::LinkState state, const char* heading) {
  const std::int64_t total = db::count_pages_by_health(db, state);
  if (total == 0) return "";
  const std::string name(db::link_state_name(state));
  std::string html = "<h2>" + std::string(heading) + " (" + std::to_string(total) + ")</h2><ul>";
  for (const db::PageHealth& page : db::list_pages_by_health(db, state, MAX_LISTED, 0)) html += page_item(page);
  html += "</ul>";
  if (total > MAX_LISTED) html += "<p><a href=\"/pages?health=" + name + "\">all " + std::to_string(total) + "</a></p>";
  return html;
}

}  // namespace

Response handle_links_check_submit() {
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db, /*immediate=*/true);
    if (const std::optional<std::int64_t> unfinished = db::find_unfinished_link_check(*db)) {
      // A check stopped with the network down goes on with the pages it has not checked yet.
      db::resume_link_check(*db, *unfinished);
    } else {
      db::create_link_check(*db, db::local_timestamp());
    }
    transaction.commit();
  }
  return _redirect("/links/status");
}

Response handle_links_status() {
  db::PooledConnection db = db::get_db();
  const std::optional<db::LinkCheckProgress> progress = db::latest_link_check_progress(*db);
  const bool stopped = progress && progress->finished.empty() && !progress->network_down.empty();
  const bool running = progress && progress->finished.empty() && !stopped;

  std::string html;
  // A running check's page reloads itself to show the progress.
  if (running) html += "<meta http-equiv=\"refresh\" content=\"2\">";
  html += "<h1>link health</h1>";
  if (!progress) {
    html += "<p>No link check has run yet. A check requests every saved page again and records whether it still "
            "answers, has moved or is gone; it changes nothing else.</p>";
  } else {
    using db::LinkState;
    html += "<p>" + std::to_string(progress->checked) + " of " + counted(progress->total, "page", "pages") +
            " checked: " + count_of(*progress, LinkState::Ok) + " ok, " +
            count_of(*progress, LinkState::Moved) + " moved, " + count_of(*progress, LinkState::Gone) + " gone, " +
            count_of(*progress, LinkState::Blocked) + " blocked, " + count_of(*progress, LinkState::Failed) +
            " failed.</p>";
    if (running) {
      html += "<p>The check started " + esc(progress->started) + " is running; this page refreshes itself.</p>";
    } else if (stopped) {
      html += "<p class=\"error\">The network seems down: the check stopped " + esc(progress->network_down) +
              " because no site answered its last requests. Nothing was recorded for those pages; the check goes on "
              "with them when you start it again.</p>";
    } else {
      html += "<p class=\"success\">The check ended " + esc(progress->finished) + ".</p>";
    }
  }
  if (!running) {
    html += "<form method=\"post\" action=\"/links/check\">" + _csrf_field() + "<button type=\"submit\">" +
            (stopped ? "go on with the check" : "check all links") + "</button></form>";
  }
  html += state_section(*db, db::LinkState::Moved, "moved");
  html += state_section(*db, db::LinkState::Gone, "gone");
  html += "<p>The page list shows the pages of each result: <a href=\"/pages?health=moved\">moved</a> | <a "
          "href=\"/pages?health=gone\">gone</a> | <a href=\"/pages?health=blocked\">blocked</a> | <a "
          "href=\"/pages?health=failed\">failed</a></p><a href=\"/pages\">back</a>";
  return _respond(html);
}

}  // namespace murelin::handlers
