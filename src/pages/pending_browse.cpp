// These pages answer 404, as an unknown path does, until their handlers are written; this file
// goes away when they are.
#include "pages/handlers.h"
#include "web/responses.h"

namespace murelin::handlers {

Response handle_pages(const FormFields&) { return _error(404); }
Response handle_edit_form(std::int64_t, const std::string&) { return _error(404); }
Response handle_edit_submit(std::int64_t, const FormFields&) { return _error(404); }
Response handle_delete_confirm(std::int64_t) { return _error(404); }
Response handle_delete(std::int64_t) { return _error(404); }
Response handle_bulk_action(const FormFields&) { return _error(404); }
Response handle_tags() { return _error(404); }
Response handle_tag_browse(const std::string&, const FormFields&) { return _error(404); }

}  // namespace murelin::handlers
