// These pages answer 404, as an unknown path does, until their handlers are written; this file
// goes away when they are.
#include "pages/handlers.h"
#include "web/responses.h"

namespace murelin::handlers {

Response handle_add_form(const std::string&, const std::string&) { return _error(404); }
Response handle_add_submit(const FormFields&) { return _error(404); }
Response handle_add_manual_submit(const FormFields&) { return _error(404); }
Response handle_bookmark(const FormFields&) { return _error(404); }

}  // namespace murelin::handlers
