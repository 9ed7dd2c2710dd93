// Murelin in the browser's search box: the OpenSearch description that lets a browser add it
// as a search engine (found through the link element in the page template's head), and the
// completions the browser asks for while the user types.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "pages/handlers.h"
#include "store/completion_store.h"
#include "store/db.h"
#include "web/gateway.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// Most completions in one answer, and how many of them are kept for tag names when titles
// would fill them all.
constexpr std::size_t MAX_COMPLETIONS = 8;
constexpr std::size_t TAG_PLACES = 2;

// The site name as XML character data: escaped, without the control characters that XML 1.0
// does not allow.
std::string xml_text(const std::string& text) {
  std::string kept;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') kept += c;
  }
  return esc(kept);
}

}  // namespace

Response handle_opensearch(const Request& request) {
  const std::string name = request.from_network ? std::string("Murelin") : xml_text(db::get_site_name());
  // The network gate has checked the Host against the names the listener answers to.
  const std::string base = request.from_network ? "https://" + esc(request.gateway_host)
                                                : "http://localhost:" + std::to_string(gateway::GATEWAY_PORT.load());
  Response response;
  response.content_type = "application/opensearchdescription+xml";
  response.body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
      "<ShortName>" + name + "</ShortName>\n"
      "<Description>Search the pages saved in " + name + "</Description>\n"
      "<InputEncoding>UTF-8</InputEncoding>\n"
      "<Url type=\"text/html\" method=\"get\" template=\"" + base + "/?q={searchTerms}\"/>\n"
      "<Url type=\"application/x-suggestions+json\" method=\"get\" template=\"" + base + "/suggest?q={searchTerms}\"/>\n"
      "<Url type=\"application/opensearchdescription+xml\" rel=\"self\" template=\"" + base + "/opensearch.xml\"/>\n"
      "</OpenSearchDescription>\n";
  return response;
}

Response handle_suggest(const FormFields& query) {
  const std::string typed = query.first("q");
  List completions;
  try {
    db::PooledConnection db = db::get_db();
    const std::vector<std::string> tags = db::find_tag_completions(*db, typed, MAX_COMPLETIONS);
    const std::vector<std::string> titles =
        db::find_title_completions(*db, typed, MAX_COMPLETIONS - std::min(tags.size(), TAG_PLACES));
    for (const std::string& title : titles) completions.emplace_back(title);
    for (const std::string& tag : tags) {
      if (completions.size() == MAX_COMPLETIONS) break;
      if (std::find(titles.begin(), titles.end(), tag) == titles.end()) completions.emplace_back(tag);
    }
  } catch (const std::exception&) {
    // Completions are a convenience: the browser gets none rather than an error page.
    completions.clear();
  }
  Response response = _json_response(List{Value(typed), Value(std::move(completions))});
  response.content_type = "application/x-suggestions+json";
  return response;
}

}  // namespace murelin::handlers
