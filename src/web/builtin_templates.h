// The built-in page templates that the settings page offers by name above its template box.
// Choosing one only fills the box; saving stores it as any custom template is stored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murelin::templates {

struct BuiltinTemplate {
  std::string name;  // shown on the settings page
  std::string text;  // the template, holding the content marker once
};

// The four built-in templates, in the order offered:
//   "Default"                             the navigation template (the default look), the text
//                                         the settings page offers when none is stored; saved
//                                         unchanged it stores no custom template
//   "Plain"                               DEFAULT_TEMPLATE: no navigation bar, no style
//   "Readable"                            system font, a line length of about 70 characters,
//                                         generous spacing, clear focus outlines, a viewport line
//   "Readable, dark when the system is"   the same, dark under prefers-color-scheme: dark
// The two readable ones carry the navigation bar with site_name (escaped), the browser's
// search-engine link to /opensearch.xml and the title marker. Text colours meet WCAG AA
// contrast (4.5:1) on their backgrounds in both colour schemes. Pure: reads no settings.
std::vector<BuiltinTemplate> builtin_templates(std::string_view site_name);

}  // namespace murelin::templates
