// Pages whose handlers have not been written yet answer 404, as an unknown path does. Each
// definition here goes away when its page's own file defines it.
#include "pages/handlers.h"
#include "web/responses.h"

namespace murelin::handlers {

// When a real handler is added, remove its line here in the same change: two definitions of one
// function break the program's linking. The parameter types must match exactly, because a
// definition with other types is an overload, and calls to the declared function would still reach
// the 404.
Response handle_search(const FormFields&) { return _error(404); }
Response handle_add_form(const std::string&, const std::string&) { return _error(404); }
Response handle_add_submit(const FormFields&) { return _error(404); }
Response handle_add_manual_submit(const FormFields&) { return _error(404); }
Response handle_bookmark(const FormFields&) { return _error(404); }
Response handle_pages(const FormFields&) { return _error(404); }
Response handle_edit_form(std::int64_t, const std::string&) { return _error(404); }
Response handle_edit_submit(std::int64_t, const FormFields&) { return _error(404); }
Response handle_delete_confirm(std::int64_t) { return _error(404); }
// The id is not looked at, so nothing is deleted, and known and unknown ids get the same answer.
Response handle_delete(std::int64_t) { return _error(404); }
Response handle_bulk_action(const FormFields&) { return _error(404); }
Response handle_tags() { return _error(404); }
Response handle_tag_browse(const std::string&, const FormFields&) { return _error(404); }
Response handle_export(const FormFields&) { return _error(404); }
Response handle_import_form(const std::string&) { return _error(404); }
Response handle_import_submit(const FormFields&) { return _error(404); }
// with_message in network_access.cpp calls this with its message, so the definition that replaces
// it must keep accepting a single string.
Response handle_style_form(const std::string&) { return _error(404); }
Response handle_style_submit(const FormFields&) { return _error(404); }
Response handle_about() { return _error(404); }
Response handle_reindex_form() { return _error(404); }
Response handle_reindex_submit(const FormFields&) { return _error(404); }
Response handle_api_sites(const FormFields&) { return _error(404); }
Response handle_subscriptions(const std::string&) { return _error(404); }
Response handle_subscription_add(const FormFields&) { return _error(404); }
Response handle_subscription_browse(std::int64_t) { return _error(404); }
Response handle_subscription_pick(const FormFields&) { return _error(404); }
Response handle_subscription_autosync(std::int64_t) { return _error(404); }
Response handle_subscription_delete(std::int64_t) { return _error(404); }
Response handle_subscription_sync(std::int64_t) { return _error(404); }
// Like the other subscription handlers here, this starts no work before it answers.
Response handle_subscription_syncall() { return _error(404); }

}  // namespace murelin::handlers
