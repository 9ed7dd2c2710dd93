// The about page: the engine's name, its counts, whether it shares its list, its destination
// hash for subscribers, what the system is for, and how to search it from the browser.
#include <cstdint>
#include <string>

#include "pages/authority_section.h"
#include "pages/handlers.h"
#include "store/db.h"
#include "store/page_store.h"
#include "store/settings.h"
#include "store/subscription_store.h"
#include "web/gateway.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

// Reads the settings and counts anew on each call and joins them with fixed text into one HTML
// string. Values from the settings and the store go through esc; the literals are already markup
// and must not.
Response handle_about() {
  const std::string name = db::get_site_name();
  const std::string dest_hash = settings::get(settings::DEST_HASH);
  const bool sharing = settings::is_on(settings::SHARING_ENABLED);
  // %s is where browsers put the words typed into the address bar.
  const std::string search_url = "http://localhost:" + std::to_string(gateway::GATEWAY_PORT.load()) + "/?q=%s";

  // Declared outside the block so that the counts outlive the connection, which is held for the
  // three queries only and let go before the HTML is built.
  std::int64_t pages = 0, tags = 0, subscriptions = 0;
  {
    db::PooledConnection db = db::get_db();
    pages = db::count_pages(*db);
    tags = db::count_used_tags(*db);
    subscriptions = db::count_subscriptions(*db);
  }

  std::string html = "<h1>" + esc(name) + "</h1>";
  html +=
      "<p>A personal search engine, built for the slow web.</p><p>Murelin is about taking back the "
      "internet. No algorithms, no ads, no tracking. Just human-curated pages shared freely across a "
      "mesh network.</p>";
  // Only exactly 1 takes the singular: 1 gives "1 page indexed", while 0 and 2 give "0 pages
  // indexed" and "2 pages indexed".
  html += "<ul><li><b>" + esc(pages) + "</b> " + (pages == 1 ? "page" : "pages") + " indexed</li><li><b>" + esc(tags) +
          "</b> " + (tags == 1 ? "tag" : "tags") + "</li><li><b>" + esc(subscriptions) + "</b> " +
          (subscriptions == 1 ? "subscription" : "subscriptions") + "</li></ul>";
  // The setting picks the sentence only; the subscribe section below depends on the destination
  // hash instead.
  html += sharing ? "<p>This instance shares its index publicly. Subscribe to join the network.</p>"
                  : "<p>This instance is private.</p>";
  // Without a stored hash there is nothing to subscribe to, so the whole section is left out
  // rather than shown with an empty box.
  if (!dest_hash.empty()) {
    html +=
        "<h2>subscribe</h2><p>To subscribe to this instance, add this destination hash in your "
        "Murelin:</p><pre>" +
        esc(dest_hash) + "</pre>";
  }
  html +=
      "<h2>what is the slow web?</h2><p>The slow web is a movement for intentionality over speed, human "
      "curation over algorithmic feeds, privacy over surveillance, and community over corporations. "
      "Every page in this index was saved by a person because they found it valuable \u2014 not because "
      "an algorithm told them to click.</p>";
  html +=
      "<h2>how it works</h2><ul><li>Save pages you find valuable with the bookmarklet or /add</li>"
      "<li>Search your personal index \u2014 queries never leave your machine</li><li>Subscribe to "
      "friends over Reticulum \u2014 encrypted, decentralized, works without the internet</li><li>Tag "
      "and organize your collection into curated lists</li></ul>";
  html += "<h2>search from your browser</h2><p>Pages with the default template tell the browser where to "
          "find this search, and Firefox and Chromium then offer to add " + esc(name) +
          " as a search engine. In a browser that does not, add a search engine by hand with this "
          "address:</p><p><code class=\"search-url\">" +
          esc(search_url) + "</code></p>";
  const std::string fingerprint = settings::get(settings::TLS_FINGERPRINT);
  // An empty fingerprint means there is no certificate to compare, so both this section and the
  // authority section after it are dropped.
  if (!fingerprint.empty()) {
    html += "<h2>from your other devices</h2><p>When a phone or another computer warns about this engine's "
            "certificate, check that the fingerprint it shows is this one (SHA-256):</p><p><code "
            "class=\"fingerprint\">" + esc(fingerprint) + "</code></p>";
    // Appended without esc, so authority_section must return finished HTML and escape its own
    // values.
    html += authority_section();
  }
  html += "<p><a href=\"/\">search</a> | <a href=\"/pages\">browse</a> | <a href=\"/tags\">tags</a></p>";
  return _respond(html, 200, false, "about");
}

}  // namespace murelin::handlers
