// The settings page (GET and POST /style): the engine's name, sharing, the mesh transport node,
// the semantic-search switches, the page template, the bookmarklet, and the buttons that reset
// the template and vacuum the database.
#include "pages/settings.h"

#include <algorithm>
#include <string>

#include "pages/api_tokens_section.h"
#include "pages/bookmark.h"
#include "pages/handlers.h"
#include "pages/model_state.h"
#include "pages/page_text.h"
#include "semantic/model.h"
#include "store/db.h"
#include "store/settings.h"
#include "web/builtin_templates.h"
#include "web/csrf.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

constexpr const char* SAVED_MESSAGE = "Saved. Restart Murelin for mesh network changes to take effect.";
constexpr const char* BAD_PORT_MESSAGE =
    " The transport port was not saved: it must be a whole number from 1 to 65535.";

// Runs in the browser when semantic search is ticked or unticked: the reranker box follows it,
// and the block of semantic options is dimmed while it is off.
constexpr const char* SEMANTIC_TOGGLE =
    "var d=!this.checked;document.getElementById('reranker').disabled=d;"
    "document.getElementById('ai-extras').style.opacity=d?'0.4':'1'";

// Runs in the browser when a built-in template's button is pressed.
constexpr const char* FILL_TEMPLATE_BOX = "this.form.elements.template.value=this.dataset.template";

std::string checkbox(const std::string& name, bool checked, bool disabled, const std::string& extra = "") {
  return "<input type=\"checkbox\"" + extra + " name=\"" + name + "\" value=\"1\"" + (checked ? " checked" : "") +
         (disabled ? " disabled" : "") + ">";
}

// "\r\n" and then any remaining "\r" become "\n".
std::string unix_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The built-in templates by name, above the template box: each button fills the box with its
// template (kept, escaped, in the button's data-template attribute); nothing is saved until the
// form is.
std::string builtin_template_choice(const std::string& site_name) {
  std::string html = "<p class=\"template-choice\">built-in templates:";
  for (const templates::BuiltinTemplate& choice : templates::builtin_templates(site_name)) {
    html += " <button type=\"button\" data-template=\"" + esc(choice.text) + "\" onclick=\"" + FILL_TEMPLATE_BOX + "\">" +
            esc(choice.name) + "</button>";
  }
  return html + "</p>";
}

}  // namespace

bool is_transport_port(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const std::size_t first_digit = std::min(text.find_first_not_of('0'), text.size());
  const std::string_view digits = text.substr(first_digit);
  return !digits.empty() && digits.size() <= 5 && std::stoi(std::string(digits)) <= 65535;
}

Response handle_style_form(const std::string& msg) {
  const std::string name = db::get_site_name();
  // With none stored, the box holds the template pages are wrapped in: the default look.
  std::string template_text = settings::get(settings::CUSTOM_TEMPLATE);
  if (template_text.empty()) template_text = templates::navigation_template(name);
  const bool sharing = settings::is_on(settings::SHARING_ENABLED);
  const bool share_search = settings::is_on(settings::SHARE_SEARCH);
  const bool semantic = settings::is_on(settings::SEMANTIC_SEARCH_ON_SETTINGS_PAGE);
  const bool reranker = settings::is_on(settings::USE_RERANKER_ON_SETTINGS_PAGE);
  const bool compress = settings::is_on(settings::COMPRESS_EMBEDDINGS);
  const std::string host = settings::get(settings::TRANSPORT_HOST);
  const std::string port = settings::get(settings::TRANSPORT_PORT);
  const std::string token = _get_bookmark_token();

  std::string html = "<h1>customize</h1><h2>name your search engine</h2>";
  html += "<form method=\"post\" action=\"/style\">" + _csrf_field();
  html += "<input type=\"text\" name=\"site_name\" value=\"" + esc(name) + "\" placeholder=\"murelin\" size=\"30\">";
  html += "<br><br><h2>sharing</h2>";
  html += "<label>" + checkbox("sharing_enabled", sharing, false) + " share your site list publicly at /api/sites</label>";
  html += "<br><label>" + checkbox("share_search", share_search, false) +
          " let subscribers search the text of my pages</label>";
  html += "<br><br><h2>mesh network</h2><p>Connect to a Reticulum transport node to reach other peers.</p>";
  html += "<small>Default: " + esc(settings::DEFAULT_TRANSPORT_HOST) + ":" + std::to_string(settings::DEFAULT_TRANSPORT_PORT) +
          "</small><br>";
  html += "<input type=\"text\" name=\"transport_host\" value=\"" + esc(host) + "\" placeholder=\"hostname\" size=\"30\"> ";
  html += "<input type=\"text\" name=\"transport_port\" value=\"" + esc(port) + "\" placeholder=\"port\" size=\"6\"><br>";
  html += "<p><a href=\"" + esc(RETICULUM_NODE_DIRECTORY) +
          "\" target=\"_blank\" rel=\"noreferrer noopener\">discover more nodes</a></p>";
  html += "<br><h2>search</h2><h3>ai</h3>";
  html += "<label>" + checkbox("semantic_search", semantic, false, " onchange=\"" + std::string(SEMANTIC_TOGGLE) + "\"") +
          " semantic search (similarity matching)</label>";
  if (semantic) {
    html += "<br><small class=\"model-state\">Embedding model: " + esc(model_state_phrase()) +
            " (<a href=\"/reindex\">details</a>)</small>";
  }
  html +=
      "<br><small>Requires ONNX Runtime, the tokenizers library and hnswlib. Downloads ~30MB of models on first "
      "use.</small><br><br>";
  html += std::string("<div id=\"ai-extras\"") + (semantic ? "" : " style=\"opacity:0.4\"") + ">";
  html += "<label>" + checkbox("use_reranker", reranker, !semantic, " id=\"reranker\"") +
          " cross-encoder reranking (more accurate)</label>";
  html += "<br><small>Uses a 22MB model. Adds ~50ms per search. Disable for faster results.</small><br><br>";
  html += "<label>" + checkbox("compress_embeddings", compress, !semantic) + " compress embeddings (50% storage savings)</label>";
  html += "<br><small>Saves ~50% on storage for embeddings. Slight quality reduction at large scale.</small><br><br>";
  html += "<a href=\"/reindex\">manage semantic index</a><br><br></div>";
  html +=
      "<h2>custom html</h2><p>Edit the full page template. Use <code>{{content}}</code> where page content should "
      "appear.</p><p class=\"head-markers\"><small><code>{{title}}</code> is the page's title and "
      "<code>{{head}}</code> what every page carries in its head (viewport, title, app manifest, theme colour, "
      "icons); a template without <code>{{head}}</code> gets it before its <code>&lt;/head&gt;</code>.</small></p>";
  html += builtin_template_choice(name);
  // The navigation template carries the search link; a template of the user's own needs it added.
  html += "<p class=\"search-link-note\"><small>So that browsers offer to add " + esc(name) +
          " as a search engine, put this line in the head of your template: <code>" +
          esc(templates::search_link(name)) + "</code></small></p>";
  html += "<textarea name=\"template\" rows=\"20\" cols=\"60\">" + esc(template_text) + "</textarea>";
  html += "<br><br><button type=\"submit\">save</button></form>";
  html += network_access_block();
  html +=
      "<h2>bookmarklet</h2><p>Drag this link to your bookmarks bar. Click it on any page to index it "
      "instantly.</p>";
  html += "<p><a href=\"" + esc(bookmarklet_script(token)) + "\">+ save to " + esc(name) +
          "</a></p>";
  html += api_token_section();
  html += "<h2>reset</h2><form method=\"post\" action=\"/style/reset\">" + _csrf_field() +
          "<button type=\"submit\">reset template to default</button></form>";
  html += "<h2>maintenance</h2><form method=\"post\" action=\"/style/vacuum\">" + _csrf_field() +
          "<button type=\"submit\">vacuum database</button></form>";
  html += "<p>" + msg + "</p><a href=\"/\">back</a>";
  return _respond(html, 200, true);
}

Response handle_style_submit(const FormFields& body) {
  const std::string template_text = unix_line_ends(body.first("template", ""));
  const std::string name = strip_text(body.first("site_name", "murelin"));
  const std::string host = strip_text(body.first("transport_host", ""));
  const std::string port = strip_text(body.first("transport_port", ""));
  auto flag = [&](const char* key) { return body.contains(key) ? "1" : "0"; };

  // The default look sent back as offered (with the name before or after this save) stays
  // "none stored", so it follows later changes of the default look and of the name. Any other
  // text, the plain template among them, is stored as it is.
  const std::string stripped = strip_text(template_text);
  const bool unchanged_template = stripped == strip_text(templates::navigation_template(db::get_site_name())) ||
                                  stripped == strip_text(templates::navigation_template(name.empty() ? "murelin" : name));
  settings::set(settings::CUSTOM_TEMPLATE, unchanged_template ? "" : template_text);
  settings::set(settings::SITE_NAME, name.empty() ? "murelin" : name);
  settings::set(settings::SHARING_ENABLED, flag("sharing_enabled"));
  settings::set(settings::SHARE_SEARCH, flag("share_search"));
  settings::set(settings::SEMANTIC_SEARCH_ON_SETTINGS_PAGE, flag("semantic_search"));
  settings::set(settings::USE_RERANKER_ON_SETTINGS_PAGE, flag("use_reranker"));
  settings::set(settings::COMPRESS_EMBEDDINGS, flag("compress_embeddings"));
  if (!host.empty()) settings::set(settings::TRANSPORT_HOST, host);
  // A port that start-up could not use is refused here, so the stored value stays usable.
  const bool port_refused = !port.empty() && !is_transport_port(port);
  if (!port.empty() && !port_refused) settings::set(settings::TRANSPORT_PORT, port);
  // A save may have changed what the model is needed for: a failed model download is tried
  // again at the next use rather than after its pause.
  embeddings::allow_model_download();

  return handle_style_form(std::string(SAVED_MESSAGE) + (port_refused ? BAD_PORT_MESSAGE : ""));
}

}  // namespace murelin::handlers
