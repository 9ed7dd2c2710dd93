#include "pages/readable_copies.h"
#include "pages/page_text.h"

#include <cstdint>

#include "library/copy_runner.h"
#include "store/db.h"
#include "store/page_store.h"
#include "store/readable_copy_store.h"
#include "web/csrf.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

std::string readable_copies_section() {
  std::int64_t pages = 0, copies = 0;
  db::CopyFetchProgress progress;
  {
    db::PooledConnection db = db::get_db();
    pages = db::count_pages(*db);
    copies = db::count_pages_with_readable_copy(*db);
    progress = db::copy_fetch_progress(*db);
  }
  // A section of its own, so that what reads the reindex part of the page (its heading's
  // paragraph, its status lines of class meta) never takes this part for it.
  std::string html = "<h2>readable copies</h2><div class=\"copies\"><p>" + esc(copies) + " of " + esc(pages) +
                     " pages have a readable copy.</p>";
  if (progress.running) {
    html += "<p class=\"copies-progress\">Fetching the missing copies: " + esc(counted(progress.left, "page", "pages")) + " left.</p>";
  }
  html += "<form method=\"post\" action=\"/reindex/copies\">" + _csrf_field() +
          "<button type=\"submit\">fetch missing copies</button></form></div>";
  return html;
}

Response handle_readable_copies_submit(const FormFields&) {
  db::start_copy_fetch();
  return _redirect("/reindex");
}

}  // namespace murelin::handlers
