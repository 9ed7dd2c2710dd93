// What every HTML page carries in its head, whatever template wraps it: the document type (no
// quirks mode), the viewport line (phones lay the page out at their own width), a title that
// names the page and the site, the web app manifest (so the app can be installed and receive
// shared pages), the theme colour and the icons.
//
// A user's template decides where these go with two markers besides the content marker:
// "{{head}}" takes all the head elements, "{{title}}" the title text alone (then the head
// elements leave out their own <title>). A template without "{{head}}" gets the elements before
// its first </head>, or at its top when it has no </head>. Pure and thread-safe; never throw.
#pragma once

#include <string>
#include <string_view>

namespace murelin::templates {

constexpr std::string_view HEAD_MARKER = "{{head}}";
constexpr std::string_view TITLE_MARKER = "{{title}}";
// The colour of the browser's bar around an installed app, as in the manifest.
constexpr std::string_view THEME_COLOR = "#2e5e4e";

// The title text, as HTML: page_name_html (already escaped; may be "") and the escaped site
// name joined by " — " ("kelp — search — murelin"); the site name alone when the page has none.
std::string page_title(std::string_view page_name_html, std::string_view site_name);

// The text of the body's first <h1> (or first <h2>, for a page without <h1>), as HTML without
// tags, runs of white space made one space and trimmed (entities stay as written); "" when
// there is none. Pages name themselves by it.
std::string first_heading(std::string_view body_html);

// The head elements: the viewport line (unless with_viewport is false), the title (unless
// with_title is false), the manifest link, the theme colour and the icons; one per line,
// ending with a line feed.
std::string head_elements(std::string_view title_html, bool with_title = true, bool with_viewport = true);

// template_text with "<!DOCTYPE html>" in front (unless it begins with a document type, white
// space and case aside) and the head marker in place (unless it holds one): before the first
// </head> (any case), else straight after the document type.
std::string with_head_marker(std::string_view template_text);

// Fills template_text in one pass from left to right: every content marker becomes body_html,
// every head marker the head elements, every title marker title_html. Nothing that a marker is
// replaced with is looked at again, so markers inside the body stay as they are. A template
// with a title marker keeps its own title element, one with a viewport line of its own keeps
// that: the head elements leave theirs out.
std::string fill_page(std::string_view template_text, std::string_view body_html, std::string_view title_html);

}  // namespace murelin::templates
