/*
 * Escapes text for HTML and builds whole pages from a template. wrap_page brings it together: it
 * reads the site name and the custom template, settles the title, picks a template, has
 * with_head_marker prepare it and fill_page fill it. The site name is escaped on its way into the
 * navigation template, while body_html goes in as given, so callers must have escaped the text
 * within it.
 */
#include "web/templates.h"

#include "store/db.h"
#include "store/settings.h"
#include "web/default_style.h"
#include "web/page_head.h"

namespace murelin::templates {

const std::string DEFAULT_TEMPLATE =
    "<html>\n"
    "<head>\n"
    "<meta name=\"referrer\" content=\"no-referrer\">\n"
    "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">\n"
    "</head>\n"
    "<body>\n"
    "{{content}}\n"
    "</body>\n"
    "</html>";

// Looks at each input character once, so the "&" of an entity just written is not escaped again:
// "<&" gives "&lt;&amp;".
std::string esc(std::string_view value) {
  std::string out;
  out.reserve(value.size() + value.size() / 8);
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string esc(std::int64_t value) { return std::to_string(value); }

std::string navigation_bar(std::string_view site_name) {
  return "<p><b><a href=\"/\">" + esc(site_name) +
         "</a></b> | <a href=\"/\">search</a> | <a href=\"/pages\">browse</a> | <a href=\"/tags\">tags</a> | "
         "<a href=\"/subscriptions\">subscriptions</a> | <a href=\"/style\">customize</a> | "
         "<a href=\"/about\">about</a></p>";
}

std::string search_link(const std::string& site_name) {
  return "<link rel=\"search\" type=\"application/opensearchdescription+xml\" title=\"" + esc(site_name) +
         "\" href=\"/opensearch.xml\">";
}

// Holds no document type, viewport line or title of its own; with_head_marker and fill_page add
// them. No line feed follows the head marker because head_elements ends with one.
std::string navigation_template(std::string_view site_name) {
  return "<html lang=\"en\">\n"
         "<head>\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">\n"
         "<meta name=\"color-scheme\" content=\"light dark\">\n" +
         std::string(HEAD_MARKER) +
         search_link(std::string(site_name)) +
         "\n"
         "<style>\n" +
         DEFAULT_STYLE +
         "</style>\n"
         "</head>\n"
         "<body>\n" +
         navigation_bar(site_name) +
         "\n"
         "<hr>\n"
         "{{content}}\n"
         "</body>\n"
         "</html>";
}

std::string _default_template() { return navigation_template(db::get_site_name()); }

std::string fill_template(std::string_view template_text, std::string_view body_html) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = template_text.find(CONTENT_MARKER, start);
    if (at == std::string_view::npos) break;
    out.append(template_text.substr(start, at - start));
    out.append(body_html);
    // Goes on after the marker in the template, not in the output, so a marker inside body_html
    // stays as text.
    start = at + CONTENT_MARKER.size();
  }
  out.append(template_text.substr(start));
  return out;
}

std::string wrap_page(std::string_view body_html, bool use_default, std::string_view page_name_html) {
  // Both settings are read through one borrowed connection: every page pays for this.
  std::string site_name;
  std::string custom;
  {
    // The inner block ends the loan of the connection before the page is built.
    db::PooledConnection db = db::get_db();
    site_name = settings::get(settings::SITE_NAME, *db);
    custom = settings::get(settings::CUSTOM_TEMPLATE, *db);
  }
  const std::string title =
      page_title(page_name_html.empty() ? first_heading(body_html) : std::string(page_name_html), site_name);
  // A custom template without the content marker would drop the body, so it is passed over.
  const bool custom_usable = !use_default && custom.find(CONTENT_MARKER) != std::string::npos;
  const std::string template_text = custom_usable ? custom : navigation_template(site_name);
  return fill_page(with_head_marker(template_text), body_html, title);
}

}  // namespace murelin::templates
