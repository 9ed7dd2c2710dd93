// These pages answer 404, as an unknown path does, until their handlers are written; this file
// goes away when they are.
#include "pages/handlers.h"
#include "web/responses.h"

namespace murelin::handlers {

Response handle_search(const FormFields&) { return _error(404); }

}  // namespace murelin::handlers
