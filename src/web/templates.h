// The page template and HTML escaping from which every HTML page is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murelin::templates {

// The plain template without navigation bar: what the settings page offers for editing and
// what a submitted template is compared with.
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

// The navigation template with the current site name (reads the settings). Its head carries
// search_link, so browsers offer to add the search engine.
std::string _default_template();

// The element that points browsers to the OpenSearch description (GET /opensearch.xml):
// <link rel="search" type="application/opensearchdescription+xml" title="{name}"
// href="/opensearch.xml">, the site name escaped. The settings page shows it for custom
// templates, which do not get it unless their author adds it.
std::string search_link(const std::string& site_name);

// The whole page: body_html placed at every content marker of the template, in one pass. The
// template is the navigation template when use_default is true or no usable custom template
// (one holding the marker) is stored; otherwise the custom template. Reads the settings.
std::string wrap_page(std::string_view body_html, bool use_default = false);

// Places body_html at every content marker of template_text, left to right, in one pass.
std::string fill_template(std::string_view template_text, std::string_view body_html);

}  // namespace murelin::templates
