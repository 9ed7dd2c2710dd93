// Synchronisation of subscriptions: one subscription, or every one marked for auto-sync. The
// first synchronisation of a subscription is full; every later one asks for the delta since the
// previous one.
#include <algorithm>
#include <exception>
#include <vector>

#include "base/errors.h"
#include "mesh/mesh_node.h"
#include "mesh/rns_client.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "pages/sharing.h"
#include "store/db.h"
#include "store/subscription_store.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// The since of the next request: the last synchronisation with its blanks as "T" (older rows
// may hold "YYYY-MM-DD HH:MM:SS"), or "" for a subscription never synchronised.
std::string since_of(const db::Subscription& subscription) {
  std::string since = subscription.last_sync;
  std::replace(since.begin(), since.end(), ' ', 'T');
  return since;
}

}  // namespace

Response handle_subscription_sync(std::int64_t sub_id) {
  auto conn = db::get_db();
  const std::optional<db::Subscription> found = db::find_subscription(*conn, sub_id);
  if (!found) return handle_subscriptions("Subscription not found.");
  const db::Subscription& subscription = *found;

  Value answer;
  try {
    answer = rns_client::fetch_remote_sites(app::mesh_stack(), subscription.dest_hash, since_of(subscription));
    if (!answer.is_map()) throw ConnectionError("Invalid site list from remote");
  } catch (const PermissionDenied&) {
    return handle_subscriptions("That instance has sharing disabled.");
  } catch (const std::exception&) {
    return handle_subscriptions("Could not sync with that instance.");
  }
  const std::string remote_name = _peer_name(answer).value_or(subscription.name);
  const std::int64_t synced =
      _store_site_list(*conn, subscription.id, _peer_list(answer, "sites"), _peer_list(answer, "all_urls"), remote_name,
                       _peer_shares_search(answer));
  return handle_subscriptions("Synced " + counted(synced, "site", "sites") + " from " + esc(remote_name) + ".");
}

Response handle_subscription_syncall() {
  std::vector<db::Subscription> marked;
  {
    auto conn = db::get_db();
    marked = db::list_auto_sync_subscriptions(*conn);
  }
  if (marked.empty()) return handle_subscriptions("No subscriptions have auto-sync enabled.");

  std::int64_t total = 0;
  for (const auto& subscription : marked) {
    try {
      Value answer = rns_client::fetch_remote_sites(app::mesh_stack(), subscription.dest_hash, since_of(subscription));
      if (!answer.is_map()) continue;
      const std::string remote_name = _peer_name(answer).value_or(subscription.name);
      auto conn = db::get_db();
      _store_site_list(*conn, subscription.id, _peer_list(answer, "sites"), _peer_list(answer, "all_urls"),
                       remote_name, _peer_shares_search(answer));
      ++total;
    } catch (const std::exception&) {
      // A subscription that cannot be synchronised is skipped; the others go on.
    }
  }
  return handle_subscriptions("Synced " + counted(total, "subscription", "subscriptions") + ".");
}

}  // namespace murelin::handlers
