// Looking after the saved pages: the page list with bulk deletion and retagging (also limited to
// the pages of one link check result, as ?health=gone asks), the edit form, deletion with
// confirmation, the tag list and the page list of one tag.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/integer_text.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "pages/tag_link.h"
#include "store/db.h"
#include "store/link_health_store.h"
#include "store/page_store.h"
#include "store/tag_store.h"
#include "web/csrf.h"
#include "web/pagination.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// Ticks every box with the select-all box, and asks before a bulk deletion (cancelling
// silently when nothing is ticked); retagging asks nothing.
constexpr const char* BULK_SCRIPT =
    "<script>\n"
    "(function () {\n"
    "  var all = document.getElementById('select-all');\n"
    "  var boxes = function () { return document.querySelectorAll('input[name=\"ids\"]'); };\n"
    "  all.addEventListener('change', function () {\n"
    "    boxes().forEach(function (box) { box.checked = all.checked; });\n"
    "  });\n"
    "  document.getElementById('bulk-delete').addEventListener('click', function (event) {\n"
    "    var n = document.querySelectorAll('input[name=\"ids\"]:checked').length;\n"
    "    if (n === 0) { event.preventDefault(); return; }\n"
    "    if (!confirm('Delete ' + n + ' selected page' + (n === 1 ? '' : 's') + '?')) event.preventDefault();\n"
    "  });\n"
    "})();\n"
    "</script>";

// The row offset of a listing page; pages so far out that the offset would overflow read as
// beyond the end.
std::int64_t listing_offset(std::int64_t page) {
  // Dividing first keeps the check itself from overflowing, which for signed numbers is undefined
  // behaviour. Pages count from 1: with 20 rows to a page, page 1 would start at offset 0 and page
  // 3 at (3 - 1) * 20 = 40.
  if (page - 1 > INT64_MAX / BROWSE_PER_PAGE) return INT64_MAX;
  return (page - 1) * BROWSE_PER_PAGE;
}

std::string note_part(const std::string& note) { return note.empty() ? "" : " \u2014 <em>" + esc(note) + "</em>"; }

// The link's address is made from the raw name by tag_path, and only the visible text goes through
// esc.
std::string tag_links(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += " ";
    out += "<a href=\"" + tag_path(tags[i]) + "\">[" + esc(tags[i]) + "]</a>";
  }
  return out;
}

// With noreferrer the browser does not tell the saved site which page of this engine the click
// came from.
std::string url_link(const std::string& url) {
  return "<a href=\"" + esc(url) + "\" rel=\"noreferrer noopener\">" + esc(url) + "</a>";
}

// The page's current tags with the names of tag_text added, without repeats, in code-point
// order, as tag text.
std::string merged_tags(std::vector<std::string> tags, const std::string& tag_text) {
  // The loop runs while start is at most the size, so the piece after the last comma is read too,
  // even an empty one. With the tags "web" and the text "News, web," the pieces are "news", "web"
  // and an empty one that is dropped; sorting and removing repeats then leaves "news, web". Only
  // the added names are lowered here, while the page's current tags are compared as stored.
  std::size_t start = 0;
  while (start <= tag_text.size()) {
    std::size_t comma = tag_text.find(',', start);
    if (comma == std::string::npos) comma = tag_text.size();
    std::string name = lower_text(strip_text(tag_text.substr(start, comma - start)));
    if (!name.empty()) tags.push_back(std::move(name));
    start = comma + 1;
  }
  // UTF-8 byte order is code-point order.
  std::sort(tags.begin(), tags.end());
  // std::unique drops only neighbouring repeats, so it relies on the sort before it.
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  std::string joined;
  for (const std::string& tag : tags) joined += (joined.empty() ? "" : ", ") + tag;
  return joined;
}

}  // namespace

// Gathers the rows for one page of the list, with or without the health filter, and then draws
// both kinds with the same loop and inside one bulk form.
Response handle_pages(const FormFields& query) {
  const std::string msg = query.first("msg");
  const std::int64_t page = _paginate(query);
  // health=<state> lists only the pages whose latest link check found that state.
  const std::optional<db::LinkState> health = db::link_state_from_name(query.first("health"));
  // Taken from the matched state and not from the query, since it goes into the markup and the
  // paging address without esc. When no state matched it stays empty and the full list is shown.
  const std::string health_name = health ? std::string(db::link_state_name(*health)) : "";

  std::int64_t total = 0;
  std::string items;
  {
    db::PooledConnection db = db::get_db();
    std::vector<db::PageListing> rows;
    std::vector<std::string> health_parts;  // for a filtered list: what the check found, per row
    if (health) {
      total = db::count_pages_by_health(*db, *health);
      for (db::PageHealth& row : db::list_pages_by_health(*db, *health, BROWSE_PER_PAGE, listing_offset(page))) {
        // Reads, for a page found gone, as "gone", the time of the check, then ", now at" with a
        // link if a final address is known, then a colon and the detail if there is one.
        health_parts.push_back(" <small>" + health_name + " " + esc(row.checked) +
                               (row.final_url.empty() ? "" : ", now at " + url_link(row.final_url)) +
                               (row.detail.empty() ? "" : ": " + esc(row.detail)) + "</small>");
        // Brings the row into the shape of the unfiltered list. The strings can be moved out
        // because the result is a temporary, and the line above uses none of the moved fields.
        // Each pass adds one entry to health_parts and one to rows, so the same index fits both.
        rows.push_back({row.id, std::move(row.url), std::move(row.title), std::move(row.note)});
      }
    } else {
      total = db::count_pages(*db);
      rows = db::list_pages_newest_first(*db, BROWSE_PER_PAGE, listing_offset(page));
    }
    // Counts by index because health_parts[i] belongs to rows[i]. Without a filter health_parts is
    // empty and must not be read.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const db::PageListing& row = rows[i];
      const std::vector<std::string> tags = _get_page_tags(row.id, *db);
      const std::string id = std::to_string(row.id);
      items += "<li><label><input type=\"checkbox\" name=\"ids\" value=\"" + id + "\"> " + esc(row.title) +
               "</label>" + note_part(row.note) + (tags.empty() ? "" : " " + tag_links(tags)) + " <small>(" +
               url_link(row.url) + ")</small>" + (health ? health_parts[i] : "") + " <a href=\"/edit/" + id +
               "\">edit</a> <a href=\"/delete/" + id + "\">remove</a> <a href=\"/read?id=" + id + "\">read</a></li>";
    }
  }

  // The total covers the whole list, filtered or not, while items holds just the rows of the
  // current page.
  std::string body = health ? "<h1>indexed pages: " + health_name + " (" + std::to_string(total) +
                                  ")</h1><p>The pages whose latest link check found them " + health_name +
                                  ". <a href=\"/links/status\">link health</a> | <a href=\"/pages\">all pages</a></p>"
                            : "<h1>indexed pages (" + std::to_string(total) + ")</h1>";
  // The message comes from the address, where anyone can write it, so it is shown as plain text.
  if (!msg.empty()) body += "<p class=\"success\">" + esc(msg) + "</p>";
  // The form spans the list, so the ticked boxes are sent with whichever button is pressed. Both
  // buttons are named "action", and the browser sends the value of the pressed one, which is how
  // handle_bulk_action tells them apart. The paging links keep the health filter, so the next page
  // stays within it.
  body += "<form method=\"post\" action=\"/pages/bulk\">" + _csrf_field() +
          "<p><label><input type=\"checkbox\" id=\"select-all\"> select all</label></p><ul>" + items + "</ul>" +
          _page_nav(page, total, health ? "/pages?health=" + health_name : "/pages", BROWSE_PER_PAGE) +
          "<details><summary>bulk actions</summary>"
          "<p><button type=\"submit\" name=\"action\" value=\"delete\" id=\"bulk-delete\">delete selected</button></p>"
          "<p><input name=\"bulk_tags\" placeholder=\"tags (comma-separated)\" size=\"40\"> "
          "<select name=\"tag_mode\"><option value=\"add\">add tags</option>"
          "<option value=\"replace\">replace tags</option></select> "
          "<button type=\"submit\" name=\"action\" value=\"retag\">retag selected</button></p></details></form>";
  // Has to come after the form: the script looks up the select-all box and the delete button as
  // soon as it runs.
  body += BULK_SCRIPT;
  body += "<p><a href=\"/export/backup.db\">download a backup</a> (the whole database) | <a "
          "href=\"/links/status\">link health</a></p>";
  body += "<p><a href=\"/export\">export</a> | <a href=\"/export/bookmarks.html\">export as bookmarks</a> | <a "
          "href=\"/import\">import</a></p><a href=\"/\">back</a>";
  return _respond(body);
}

// Applies one action to all ticked pages in a single transaction, so a failure halfway leaves
// every page as it was. An action other than "delete" or "retag" changes nothing and just leads
// back to the list.
Response handle_bulk_action(const FormFields& body) {
  const std::vector<std::string>& id_texts = body.all("ids");
  const std::string action = body.first("action");
  if (id_texts.empty()) return _redirect("/pages");
  std::vector<std::int64_t> ids;
  for (const std::string& text : id_texts) {
    std::int64_t id = 0;
    // All ids are read before the database is touched, so one that is not a number refuses the
    // request with nothing changed.
    if (!parse_int(text, &id)) return _error(400);
    ids.push_back(id);
  }

  db::PooledConnection db = db::get_db();
  if (action == "delete") {
    db::Transaction transaction(*db);
    for (std::int64_t id : ids) db::delete_page(*db, id);
    // Runs once after the loop, as a tag may lose its last page only with the last deletion, and
    // before the commit, so that pages and tags change together.
    _cleanup_orphaned_tags(*db);
    transaction.commit();
  } else if (action == "retag") {
    const std::string bulk_tags = strip_text(body.first("bulk_tags"));
    const std::string tag_mode = body.first("tag_mode", "add");
    // An empty field leaves the tags alone even in replace mode, so this form cannot clear the
    // tags of many pages at once; the edit form can clear those of one.
    if (!bulk_tags.empty()) {
      db::Transaction transaction(*db);
      for (std::int64_t id : ids) {
        if (tag_mode == "add") {
          // _set_page_tags takes the full new set, so adding means passing the current tags along
          // with the new ones. A missing tag_mode counts as "add", and any value but "add"
          // replaces.
          _set_page_tags(id, merged_tags(_get_page_tags(id, *db), bulk_tags), *db);
        } else {
          _set_page_tags(id, bulk_tags, *db);
        }
      }
      _cleanup_orphaned_tags(*db);
      transaction.commit();
    }
  }
  return _redirect("/pages");
}

Response handle_edit_form(std::int64_t page_id, const std::string& msg) {
  db::PooledConnection db = db::get_db();
  const std::optional<db::PageRecord> found = db::find_page(*db, page_id);
  if (!found) return _error(404);
  // References into found, which lives until the function returns.
  const std::string &url = found->url, &title = found->title, &note = found->note, &summary = found->summary;
  // Joined with commas, the form in which handle_edit_submit gets the field back, so saving
  // without an edit sends the same tags.
  std::string tags;
  for (const std::string& tag : _get_page_tags(page_id, *db)) tags += (tags.empty() ? "" : ", ") + tag;
  const std::string id = std::to_string(page_id);
  return _respond("<h1>edit page</h1><p><b>" + esc(title) + "</b><br><small>" + esc(url) +
                  "</small></p><form method=\"post\" action=\"/edit/" + id + "\">" + _csrf_field() +
                  "<label>Title:</label><br><input name=\"title\" value=\"" + esc(title) +
                  "\" size=\"60\"><br><br><label>Summary (shown in search results):</label><br>"
                  "<textarea name=\"summary\" rows=\"3\" cols=\"60\">" +
                  esc(summary) +
                  "</textarea><br><br><label>Note (why you saved this):</label><br><input name=\"note\" value=\"" +
                  esc(note) + "\" size=\"50\"><br><br><label>Tags (comma-separated):</label><br><input name=\"tags\" value=\"" +
                  esc(tags) + "\" size=\"50\"><br><br><button type=\"submit\">save</button></form><p>" + msg +
                  "</p><a href=\"/pages\">back</a>");
}

// Writes all four fields, unlike the API's update, which keeps what the body leaves out. A field
// sent empty therefore empties that text, and empty tags are passed on as the page's new set.
Response handle_edit_submit(std::int64_t page_id, const FormFields& body) {
  const std::string title = strip_text(body.first("title"));
  const std::string summary = strip_text(body.first("summary"));
  const std::string note = strip_text(body.first("note"));
  const std::string tags = strip_text(body.first("tags"));
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db);
    db::update_page_texts(*db, page_id, title, summary, note);
    _set_page_tags(page_id, tags, *db);
    _cleanup_orphaned_tags(*db);
    transaction.commit();
  }
  return _redirect("/pages");
}

// Only asks. The "remove" link leads here, and nothing is deleted until the form is posted to the
// same address with its CSRF field.
Response handle_delete_confirm(std::int64_t page_id) {
  db::PooledConnection db = db::get_db();
  const std::optional<db::PageRecord> found = db::find_page(*db, page_id);
  if (!found) return _error(404);
  const std::string id = std::to_string(page_id);
  return _respond("<h1>confirm delete</h1><p>Remove <b>" + esc(found->title) + "</b><br><small>" +
                  esc(found->url) + "</small></p><form method=\"post\" action=\"/delete/" + id + "\">" +
                  _csrf_field() + "<button type=\"submit\">yes, delete</button></form> <a href=\"/pages\">cancel</a>");
}

Response handle_delete(std::int64_t page_id) {
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db);
    db::delete_page(*db, page_id);
    // Comes after the deletion, since until then a tag used by this page alone still has a page.
    _cleanup_orphaned_tags(*db);
    transaction.commit();
  }
  return _redirect("/pages");
}

Response handle_tags() {
  std::string items;
  {
    db::PooledConnection db = db::get_db();
    for (const db::TagCount& tag : db::list_tags_with_page_counts(*db)) {
      const std::string name = esc(tag.name);
      // tag_path gets the raw name, not the escaped one: a tag "r&d" would otherwise be linked as
      // "r&amp;d", which is a different name.
      items += "<li><a href=\"" + tag_path(tag.name) + "\">" + name + "</a> (" + std::to_string(tag.pages) + ")</li>";
    }
  }
  // Each tag adds an item, so empty markup means there are no tags.
  if (items.empty()) return _respond("<p>No tags yet. Add tags when saving or editing pages.</p><a href=\"/\">back</a>");
  return _respond("<h1>tags</h1><ul>" + items + "</ul>");
}

// Has no 404 of its own: a tag without pages is shown with a count of 0 and an empty list.
Response handle_tag_browse(const std::string& tag_name, const FormFields& query) {
  const std::int64_t page = _paginate(query);
  std::int64_t total = 0;
  std::string items;
  {
    db::PooledConnection db = db::get_db();
    // Counts all pages with the tag, for the heading and the paging links, while the loop below
    // fetches one page of them.
    total = db::count_pages_with_tag(*db, tag_name);
    for (const db::PageListing& row :
         db::list_pages_with_tag(*db, tag_name, BROWSE_PER_PAGE, listing_offset(page))) {
      items += "<li>" + esc(row.title) + note_part(row.note) + " " + tag_links(_get_page_tags(row.id, *db)) +
               " <small>(" + url_link(row.url) + ")</small></li>";
    }
  }
  const std::string name = esc(tag_name);
  return _respond("<h1>tag: " + name + "</h1><p>" + counted(total, "page", "pages") + "</p><ul>" + items + "</ul>" +
                  _page_nav(page, total, tag_path(tag_name), BROWSE_PER_PAGE) +
                  "<a href=\"/tags\">all tags</a> | <a href=\"/\">back</a>");
}

}  // namespace murelin::handlers
