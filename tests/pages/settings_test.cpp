// The settings page: what it shows for stored and absent settings, what saving stores, the
// transport port check, the bookmarklet, and the reset and vacuum buttons.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "mesh/mesh_node.h"
#include "pages/bookmark.h"
#include "pages/handlers.h"
#include "pages/routes.h"
#include "pages/settings.h"
#include "store/db.h"
#include "support/temp_home.h"
#include "web/builtin_templates.h"
#include "web/gateway.h"
#include "web/templates.h"

namespace murelin::handlers {
namespace {

using testing::DatabaseTest;

// Returns a plain bool, so a failed check does not print the text searched; the loops add the
// field's name to the message for that reason.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The opening tag of the input named name.
std::string input_tag(const std::string& html, const std::string& name) {
  // Other attributes may stand on either side of the name, so the search goes back from it to the
  // opening bracket and forward to the closing one. This relies on values being escaped, since a
  // raw closing bracket in one would end the tag early. An absent input gives an empty string.
  const std::size_t at = html.find("name=\"" + name + "\"");
  if (at == std::string::npos) return "";
  const std::size_t start = html.rfind('<', at);
  // The + 1 keeps the closing bracket: with the tag starting at 0 and its bracket at 15, 16
  // characters are taken.
  return html.substr(start, html.find('>', at) - start + 1);
}

// Builds a posted body in the order given. A browser sends nothing for an unticked box, so a test
// unticks one by leaving its name out.
FormFields form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  FormFields body;
  for (const auto& [name, value] : fields) body.append(name, value);
  return body;
}

using SettingsPageTest = DatabaseTest;

TEST_F(SettingsPageTest, FreshDatabaseShowsSemanticSearchOnAsEveryReaderCountsIt) {
  const std::string html = handle_style_form().body;
  // Absent counts as on here as everywhere, so saving the page unchanged keeps it on.
  EXPECT_TRUE(contains(input_tag(html, "semantic_search"), " checked"));
  // Unlike semantic_search, these four count as off when nothing is stored.
  for (const char* name : {"sharing_enabled", "share_search", "use_reranker", "compress_embeddings"}) {
    EXPECT_FALSE(contains(input_tag(html, name), " checked")) << name;
  }
  EXPECT_TRUE(contains(html, " let subscribers search the text of my pages</label>"));
  for (const char* name : {"semantic_search", "use_reranker", "compress_embeddings"}) {
    EXPECT_FALSE(contains(input_tag(html, name), " disabled")) << name;
  }
  // The exact tag, without a style attribute, shows that the block is not dimmed.
  EXPECT_TRUE(contains(html, "<div id=\"ai-extras\">"));
  EXPECT_TRUE(contains(input_tag(html, "transport_port"), "value=\"4242\""));
  EXPECT_TRUE(contains(input_tag(html, "transport_host"), std::string("value=\"") + app::DEFAULT_TRANSPORT_HOST + "\""));
  EXPECT_TRUE(contains(html, std::string("<small>Default: ") + app::DEFAULT_TRANSPORT_HOST + ":4242</small>"));
  // The textarea offers the template pages are wrapped in (the default look), escaped.
  EXPECT_TRUE(contains(html, "<textarea name=\"template\" rows=\"20\" cols=\"60\">" +
                                 templates::esc(templates::navigation_template("murelin")) + "</textarea>"));

  // The same absent setting counts as on for the reindex page.
  EXPECT_TRUE(contains(handle_reindex_form().body, "pages have embeddings."));

  // Saved unchanged (the browser sends the ticked box), semantic search stays on.
  FormFields unchanged = form({{"semantic_search", "1"}, {"site_name", "murelin"}});
  // This turns the absent setting into a stored 1. Had the page shown the box unticked, the same
  // save would have stored 0.
  handle_style_submit(unchanged);
  EXPECT_EQ(db::get_setting("semantic_search"), "1");
}

TEST_F(SettingsPageTest, StoredOptionsAreTickedAndEnabled) {
  for (const char* key : {"sharing_enabled", "share_search", "semantic_search", "use_reranker", "compress_embeddings"}) {
    db::set_setting(key, "1");
  }
  const std::string html = handle_style_form().body;
  for (const char* name : {"sharing_enabled", "share_search", "semantic_search", "use_reranker", "compress_embeddings"}) {
    EXPECT_TRUE(contains(input_tag(html, name), " checked")) << name;
    EXPECT_FALSE(contains(input_tag(html, name), " disabled")) << name;
  }
  EXPECT_TRUE(contains(html, "<div id=\"ai-extras\">"));
  // The script checked next finds the box by this id, so the two must change together.
  EXPECT_TRUE(contains(input_tag(html, "use_reranker"), "id=\"reranker\""));
  // Unticking semantic search disables the reranker box and dims the block to 0.4 at once in the
  // browser, before anything is saved.
  EXPECT_TRUE(contains(input_tag(html, "semantic_search"),
                       "onchange=\"var d=!this.checked;document.getElementById('reranker').disabled=d;"
                       "document.getElementById('ai-extras').style.opacity=d?'0.4':'1'\""));
}

TEST_F(SettingsPageTest, EveryFormCarriesTheCsrfFieldFirst) {
  const std::string html = handle_style_form().body;
  const std::regex form_open("<form [^>]*>");
  int forms = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), form_open); it != std::sregex_iterator(); ++it, ++forms) {
    // The text compared is 33 characters long and must start right after the form tag, so a field
    // placed ahead of the token fails too. The token's value is not compared.
    EXPECT_EQ(html.compare(it->position() + it->length(), 33, "<input type=\"hidden\" name=\"_csrf\""), 0) << it->str();
  }
  // The settings, API token, reset and vacuum forms, and the network block's address, password
  // and sign-out forms (no device is signed in here, so no revoke forms).
  EXPECT_EQ(forms, 7);
}

TEST_F(SettingsPageTest, AlwaysShownInTheNavigationTemplate) {
  // This template has no navigation of its own. The settings page does not use it for its layout,
  // so the page where the template is changed keeps its links.
  db::set_setting("custom_template", "<html>MINE {{content}}</html>");
  const std::string html = handle_style_form().body;
  EXPECT_FALSE(contains(html, "MINE <h1>"));
  EXPECT_TRUE(contains(html, "<a href=\"/style\">customize</a>"));
  EXPECT_TRUE(contains(html, "&lt;html&gt;MINE {{content}}&lt;/html&gt;</textarea>"));
}

TEST_F(SettingsPageTest, BuiltinTemplatesAreOfferedByNameAboveTheTemplateBox) {
  db::set_setting("site_name", "Shelf & co");
  const std::string html = handle_style_form().body;
  // Positions are compared from here on. A failed find gives npos, the largest value, so ASSERT_LT
  // also fails for a missing button.
  const std::size_t box = html.find("<textarea name=\"template\"");
  std::size_t at = html.find("<p class=\"template-choice\">");
  ASSERT_LT(at, box);
  for (const templates::BuiltinTemplate& choice : templates::builtin_templates("Shelf & co")) {
    // Each button holds its template, escaped, and fills the box with it; none submits the form.
    const std::string button = "<button type=\"button\" data-template=\"" + templates::esc(choice.text) +
                               "\" onclick=\"this.form.elements.template.value=this.dataset.template\">" +
                               templates::esc(choice.name) + "</button>";
    // Each search starts where the last button was found, so the buttons must come in the order of
    // the list.
    at = html.find(button, at);
    ASSERT_LT(at, box) << choice.name;
  }
  EXPECT_TRUE(contains(html, "Shelf &amp;amp; co"));  // the name inside an escaped template
}

TEST_F(SettingsPageTest, NameIsEscapedInTheFieldAndTheBookmarkletLabel) {
  db::set_setting("site_name", "A&B <\"x\">");
  const std::string html = handle_style_form().body;
  // The quotes in the name must be escaped, or they would end the value attribute early.
  EXPECT_TRUE(contains(input_tag(html, "site_name"), "value=\"A&amp;B &lt;&quot;x&quot;&gt;\""));
  EXPECT_TRUE(contains(html, "\">+ save to A&amp;B &lt;&quot;x&quot;&gt;</a>"));
}

TEST_F(SettingsPageTest, BookmarkletAddressesThePortTheServerListensOnWithTheStoredToken) {
  // The port is shared by the whole program, so exchange sets the new value and hands back the old
  // one for restoring.
  const int saved_port = gateway::GATEWAY_PORT.exchange(8093);
  const std::string html = handle_style_form().body;
  // Read after the page is rendered, since in a fresh database rendering is what creates the
  // token.
  const std::string token = db::get_setting("bookmark_token");
  const std::string href = templates::esc(bookmarklet_script(token));
  // Put back before the ASSERT below, which would leave the test on failure. The expected link is
  // already built by then, while the port was still 8093.
  gateway::GATEWAY_PORT = saved_port;
  ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(contains(href, "http://localhost:8093/bookmark?url=&#x27;+encodeURIComponent(location.href)+&#x27;&amp;token=" + token));
  EXPECT_TRUE(contains(html, "<p><a href=\"" + href + "\">+ save to murelin</a></p>"));
  // The token is made once and kept.
  handle_style_form();
  EXPECT_EQ(db::get_setting("bookmark_token"), token);
}

using SettingsSubmitTest = DatabaseTest;

TEST_F(SettingsSubmitTest, StoresWhatTheFormHolds) {
  const std::string message = "<p>Saved. Restart Murelin for mesh network changes to take effect.</p>";
  // The template's mixed line ends must all become single newlines. The name loses the blanks
  // around it but keeps the two spaces inside. sharing_enabled and use_reranker are left out like
  // unticked boxes and must be stored as 0.
  Response response = handle_style_submit(form({{"template", "<html>\r\n{{content}}\r</html>"},
                                                 {"site_name", "  My  Engine \t"},
                                                 {"semantic_search", "1"},
                                                 {"compress_embeddings", "1"},
                                                 {"share_search", "1"},
                                                 {"transport_host", " node.example "},
                                                 {"transport_port", " 4965 "}}));
  EXPECT_TRUE(contains(response.body, message));
  EXPECT_EQ(db::get_setting("custom_template"), "<html>\n{{content}}\n</html>");
  EXPECT_EQ(db::get_setting("site_name"), "My  Engine");
  EXPECT_EQ(db::get_setting("sharing_enabled"), "0");
  EXPECT_EQ(db::get_setting("share_search"), "1");
  EXPECT_EQ(db::get_setting("semantic_search"), "1");
  EXPECT_EQ(db::get_setting("use_reranker"), "0");
  EXPECT_EQ(db::get_setting("compress_embeddings"), "1");
  EXPECT_EQ(db::get_setting("transport_host"), "node.example");
  EXPECT_EQ(db::get_setting("transport_port"), "4965");

  // The plain template is a template of the user's choice: stored as it is.
  handle_style_submit(form({{"template", templates::DEFAULT_TEMPLATE}, {"site_name", "My  Engine"}}));
  EXPECT_EQ(db::get_setting("custom_template"), templates::DEFAULT_TEMPLATE);

  // Emptied fields: the name falls back, host and port keep what is stored, and the offered
  // default look (line ends and surrounding blank lines aside) is stored as none.
  std::string offered = "\r\n\r\n" + templates::navigation_template("My  Engine") + "\r\n";
  // Turns newlines into the CR LF pairs a browser sends. The new newline lands at at + 1, so the
  // next search starts at at + 2; from at + 1 it would find the same one again without end.
  for (std::size_t at = 0; (at = offered.find('\n', at + 2)) != std::string::npos;) offered.replace(at, 1, "\r\n");
  handle_style_submit(form({{"template", offered}, {"site_name", "   "}}));
  // The fallback "absent" tells a stored empty string from a setting that is missing.
  EXPECT_EQ(db::get_setting("custom_template", "absent"), "");
  EXPECT_EQ(db::get_setting("site_name"), "murelin");
  // A form without host and port leaves both alone, whereas a missing checkbox, checked below,
  // counts as unticked and stores 0.
  EXPECT_EQ(db::get_setting("transport_host"), "node.example");
  EXPECT_EQ(db::get_setting("transport_port"), "4965");
  EXPECT_EQ(db::get_setting("semantic_search"), "0");
  EXPECT_EQ(db::get_setting("share_search"), "0");
}

TEST_F(SettingsSubmitTest, TransportPortMustBeAWholeNumberFromOneTo65535) {
  db::set_setting("transport_port", "4242");
  // Only digits are accepted, and leading zeros do not change the value: 000 is zero and 0065536
  // is one too high. 99999999999 does not fit 32 bits and must be refused, not wrapped into the
  // range.
  for (const char* refused : {"0", "000", "65536", "0065536", "99999999999", "abc", "80.5", "-1", "+80", "1e3", "80 81"}) {
    const std::string html = handle_style_submit(form({{"transport_port", refused}, {"site_name", "changed"}})).body;
    EXPECT_TRUE(contains(html, "The transport port was not saved: it must be a whole number from 1 to 65535.")) << refused;
    EXPECT_EQ(db::get_setting("transport_port"), "4242") << refused;
    EXPECT_EQ(db::get_setting("site_name"), "changed") << "other fields are still saved";
    // Puts the old name back, so that the next round's check for "changed" can fail.
    db::set_setting("site_name", "murelin");
  }
  // Both ends of the range are accepted, and the port is stored as typed: 0000080 keeps its zeros.
  for (const char* accepted : {"1", "65535", "0000080"}) {
    const std::string html = handle_style_submit(form({{"transport_port", accepted}})).body;
    EXPECT_FALSE(contains(html, "was not saved")) << accepted;
    EXPECT_EQ(db::get_setting("transport_port"), accepted);
  }
}

TEST_F(SettingsSubmitTest, ResetAndVacuumButtons) {
  // Goes through the request dispatcher instead of calling a handler, so the routes are tested
  // too. The cookie and the body carry the same token, as a form sent from the page would.
  auto post = [](const std::string& path) {
    Request request;
    request.method = "POST";
    request.path = path;
    request.cookies.set("_csrf", "token-of-this-test");
    request.body.append("_csrf", "token-of-this-test");
    return dispatch_page_request(request);
  };
  db::set_setting("custom_template", "<p>{{content}}</p>");
  Response reset = post("/style/reset");
  EXPECT_EQ(reset.status, 200);
  EXPECT_TRUE(contains(reset.body, "<p>Template reset to default.</p>"));
  // Reset stores an empty template and does not remove the setting, which would give back "absent"
  // here.
  EXPECT_EQ(db::get_setting("custom_template", "absent"), "");

  // SQLite refuses VACUUM inside an open transaction, so the route has to run it outside one.
  Response vacuum = post("/style/vacuum");
  EXPECT_EQ(vacuum.status, 200);
  EXPECT_TRUE(contains(vacuum.body, "<p>Database vacuumed.</p>"));
}

}  // namespace
}  // namespace murelin::handlers
