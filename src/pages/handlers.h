// The page handlers: one function per page or action, called by the dispatcher with the
// decoded query or form body. Each returns a response map built with the builders of
// web/responses.h; failures they do not handle themselves pass out to the gateway (502).
// Handlers run on the HTTP server thread, and handle_api_sites also on the mesh threads.
#pragma once

#include <cstdint>
#include <string>

#include "web/messages.h"

namespace murelin::handlers {

// Search. Each result carries the passage that shows why it matched unless with_passages is
// false (the search benchmark times the page both ways).
Response handle_search(const FormFields& query, bool with_passages = true);
// GET /api/search?q=&p=: the results of the search page as JSON, for scripts and launchers.
Response handle_api_search(const FormFields& query);
// The page API (JSON). GET /api/pages: {"total", "pages"}, newest first, limit (1 to 100,
// default 50) from offset; with url=U the page saved under U's canonical form, or 404.
// GET /api/pages/{id}; POST /api/pages ({"url", "note"?, "tags"?}, or with "title" and "text" a
// manual entry): 201 with the page, or the add form's reason with 400 (refused), 422 (the site
// blocks automated access) or 502 (fetching failed). PATCH /api/pages/{id} ({"note"?, "tags"?,
// "title"?}): the changed page. DELETE /api/pages/{id}: {"deleted": id}. GET /api/tags: a list
// of {"name", "count"}. Bodies: application/json only (else 415), at most 1 MiB (else 413);
// malformed JSON is 400 with the parser's line and column. Every error is {"error": reason}.
Response handle_api_pages(const FormFields& query);
Response handle_api_page(std::int64_t page_id);
Response handle_api_page_add(const Request& request);
Response handle_api_page_update(std::int64_t page_id, const Request& request);
Response handle_api_page_delete(std::int64_t page_id);
Response handle_api_tags();
// The browser's search box: GET /opensearch.xml (the OpenSearch description) and
// GET /suggest?q= (completions of a typed text).
// On the network listener the description names the address the request came to and the
// plain name Murelin (it is public there, and the site name is a setting).
Response handle_opensearch(const Request& request);
Response handle_suggest(const FormFields& query);
// Adding pages and the bookmarklet endpoint
Response handle_add_form(const std::string& msg = "", const std::string& action_type = "index");
Response handle_add_submit(const FormFields& body);
// GET /add with url, title or text (a phone's share sheet, through the web app manifest's
// share_target): the add form filled with the shared address and title, waiting for the user.
Response handle_share_target(const FormFields& query);
// The web app manifest (GET /manifest.webmanifest) and its icons (GET /icon-192.png,
// /icon-512.png). Public on the network listener: they name no setting and no library data.
Response handle_manifest();
Response handle_icon(int size);
// The 192-pixel icon inside an ICO file, for browsers that ask for /favicon.ico unprompted.
Response handle_favicon();
Response handle_add_manual_submit(const FormFields& body);
Response handle_bookmark(const FormFields& query);
// Browsing, editing, deleting and tags. The page list also takes health=<state> (ok, moved,
// gone, blocked, failed): only the pages whose latest link check found that state.
Response handle_pages(const FormFields& query);
Response handle_edit_form(std::int64_t page_id, const std::string& msg = "");
Response handle_edit_submit(std::int64_t page_id, const FormFields& body);
Response handle_delete_confirm(std::int64_t page_id);
Response handle_delete(std::int64_t page_id);
Response handle_bulk_action(const FormFields& body);
// The reading view: GET /read?id=N; a missing, malformed or unknown id gets the 404 page.
Response handle_read(const FormFields& query);
Response handle_tags();
Response handle_tag_browse(const std::string& tag_name, const FormFields& query);
// Export and import
Response handle_export(const FormFields& query);
// GET /export/bookmarks.html: every saved page as a bookmark file to download.
Response handle_export_bookmarks();
// GET /export/backup.db: a consistent copy of the whole database to download (store/backup.h).
Response handle_export_backup();
Response handle_import_form(const std::string& msg = "");
// The import page with msg (HTML) beside the file form rather than the paste form.
Response handle_import_file_form(const std::string& msg);
Response handle_import_submit(const FormFields& body);
// POST /import/file: queues an uploaded export or bookmark file as a background import job and
// answers 303 to /import/status; GET /import/status shows the newest job's progress.
Response handle_import_file_submit(const Request& request);
// A browser history uploaded to POST /import/file (raw: the file's bytes, file_name: its name as
// the browser sent it) answers a preview with a form of filters; POST /import/history updates the
// preview or, confirmed, queues the import.
Response handle_history_upload(const std::string& raw, const std::string& file_name = "");
Response handle_history_submit(const FormFields& body);
// GET /import/status?job=N shows job N; without it, the newest job.
Response handle_import_status(const FormFields& query = {});
// Link health: POST /links/check starts a background check of every saved page's link (when
// none is running) and answers 302 to /links/status, which shows the newest check's progress
// and the moved and gone pages.
Response handle_links_check_submit();
Response handle_links_status();
// Settings
Response handle_style_form(const std::string& msg = "");
Response handle_style_submit(const FormFields& body);
// Network access on the customize page: the listen address and TLS files (POST /network), the
// sign-in password (POST /password), the signed-in devices with revoke
// (POST /sessions/revoke/{id}), and sign-out, which on loopback has nothing to end
// (POST /logout; the network listener's gate answers it there).
std::string network_access_block();
Response handle_network_submit(const FormFields& body);
Response handle_password_submit(const FormFields& body);
Response handle_session_revoke(std::int64_t session_id);
// About and reindex
Response handle_about();
Response handle_reindex_form();
Response handle_reindex_submit(const FormFields& body);
// Sharing API and subscriptions
Response handle_api_sites(const FormFields& query);
Response handle_subscriptions(const std::string& msg = "");
Response handle_subscription_add(const FormFields& body);
Response handle_subscription_browse(std::int64_t sub_id);
Response handle_subscription_pick(const FormFields& body);
Response handle_subscription_autosync(std::int64_t sub_id);
Response handle_subscription_delete(std::int64_t sub_id);
Response handle_subscription_sync(std::int64_t sub_id);
Response handle_subscription_syncall();

}  // namespace murelin::handlers
