// These pages answer 404, as an unknown path does, until their handlers are written; this file
// goes away when they are.
#include "pages/handlers.h"
#include "web/responses.h"

namespace murelin::handlers {

Response handle_api_sites(const FormFields&) { return _error(404); }
Response handle_subscriptions(const std::string&) { return _error(404); }
Response handle_subscription_add(const FormFields&) { return _error(404); }
Response handle_subscription_browse(std::int64_t) { return _error(404); }
Response handle_subscription_pick(const FormFields&) { return _error(404); }
Response handle_subscription_autosync(std::int64_t) { return _error(404); }
Response handle_subscription_delete(std::int64_t) { return _error(404); }
Response handle_subscription_sync(std::int64_t) { return _error(404); }
Response handle_subscription_syncall() { return _error(404); }

}  // namespace murelin::handlers
