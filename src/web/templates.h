// The page template and HTML escaping from which every HTML page is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murelin::templates {

// The plain template without navigation bar or style, offered on the settings page as "Plain".
extern const std::string DEFAULT_TEMPLATE;
constexpr std::string_view CONTENT_MARKER = "{{content}}";

// Escapes &, <, >, " and ' for element content and attribute values alike ("&" first).
std::string esc(std::string_view value);
std::string esc(std::int64_t value);
inline std::string esc(int value) { return esc(static_cast<std::int64_t>(value)); }
inline std::string esc(const char* value) { return esc(std::string_view(value ? value : "")); }
inline std::string esc(const std::string& value) { return esc(std::string_view(value)); }

// The navigation bar of the navigation template, one line without line feed: the site name
// (escaped) and the six page links, separated by " | ".
std::string navigation_bar(std::string_view site_name);

// The navigation template: the default look (web/default_style.h) and the navigation bar of
// site_name (escaped). Its head carries search_link, so browsers offer to add the search
// engine. Pure.
std::string navigation_template(std::string_view site_name);

// The navigation template with the current site name (reads the settings).
std::string _default_template();

// The element that points browsers to the OpenSearch description (GET /opensearch.xml):
// <link rel="search" type="application/opensearchdescription+xml" title="{name}"
// href="/opensearch.xml">, the site name escaped. The settings page shows it for custom
// templates, which do not get it unless their author adds it.
std::string search_link(const std::string& site_name);

// The whole page: body_html placed at every content marker of the template, in one pass, with
// the head elements of web/page_head.h (document type, viewport, title, manifest, theme colour,
// icons) at the template's head marker or before its </head>. The template is the navigation
// template when use_default is true or no usable custom template (one holding the content
// marker) is stored; otherwise the custom template. The title names the page by
// page_name_html (HTML, already escaped) or, when that is "", by the body's first <h1>, and
// then the site name. Reads the settings.
std::string wrap_page(std::string_view body_html, bool use_default = false, std::string_view page_name_html = {});

// Places body_html at every content marker of template_text, left to right, in one pass.
std::string fill_template(std::string_view template_text, std::string_view body_html);

}  // namespace murelin::templates
