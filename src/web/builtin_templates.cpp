/*
 * Builds the page templates offered by name, as whole texts ready to be stored. Two come from
 * outside: navigation_template() and the constant DEFAULT_TEMPLATE. The other two are put together
 * by readable_template(), which joins a head, one or both style sheets, the navigation bar and the
 * markers in page order. The site name is worked into the text here, whereas title and content
 * stay as markers, so a readable text made before a change of site name keeps the old one.
 */
#include "web/builtin_templates.h"

#include "web/page_head.h"
#include "web/templates.h"

namespace murelin::templates {

namespace {

// Light colours; every text colour is at least 4.5:1 against the background it sits on.
constexpr const char* READABLE_STYLE =
    "html{-webkit-text-size-adjust:100%;text-size-adjust:100%}\n"
    "body{margin:0 auto;max-width:42rem;padding:1rem 1.25rem 3rem;"
    "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Noto Sans\",\"Liberation Sans\",sans-serif;"
    "font-size:1.0625rem;line-height:1.6;color:#1f2328;background:#fff;overflow-wrap:break-word}\n"
    "a{color:#0b57d0}\n"
    "a:visited{color:#6f3fa8}\n"
    ":focus-visible{outline:3px solid #0b57d0;outline-offset:2px;border-radius:2px}\n"
    "nav p{margin:0;line-height:2}\n"
    "hr{border:0;border-top:1px solid #d0d7de;margin:.75rem 0 1.5rem}\n"
    "h1,h2,h3{line-height:1.25;margin:1.75em 0 .6em}\n"
    "h1{margin-top:.5em}\n"
    "p,ul,ol,dl,pre,table,form{margin:0 0 1.1em}\n"
    "li{margin:0 0 .6em}\n"
    "small,.meta,.pagination{color:#57606a}\n"
    "form[action=\"/\"]{display:flex;flex-wrap:wrap;gap:.5em}\n"
    "form[action=\"/\"] input[name=q]{flex:1 1 12em;min-width:0}\n"
    ".result{margin:0 0 1.6em}\n"
    ".result>a:first-child{font-size:1.1em}\n"
    ".result small{overflow-wrap:anywhere}\n"
    ".note,.tags{margin-top:.3em}\n"
    ".tag{margin-right:.5em}\n"
    "input,textarea,select,button{font:inherit;color:inherit;background:#fff;border:1px solid #6e7781;"
    "border-radius:4px;padding:.35em .6em;max-width:100%;box-sizing:border-box}\n"
    "button{cursor:pointer;background:#f3f4f6}\n"
    "input[type=checkbox],input[type=radio]{padding:0}\n"
    "textarea{width:100%;font-family:ui-monospace,\"DejaVu Sans Mono\",monospace;font-size:.9em}\n"
    "code,pre,kbd{font-family:ui-monospace,\"DejaVu Sans Mono\",monospace;font-size:.9em}\n"
    "pre{overflow-x:auto;padding:.75em;background:#f6f8fa}\n"
    "img{max-width:100%;height:auto}\n"
    "table{border-collapse:collapse}\n"
    "th,td{padding:.3em .6em;border-bottom:1px solid #d0d7de;text-align:left}\n"
    "details{margin:0 0 1.1em}\n"
    "summary{cursor:pointer}\n"
    "mark{background:#fff3a3;color:#1f2328}\n";

// The dark colours, applied while the system prefers a dark scheme.
constexpr const char* DARK_STYLE =
    "@media (prefers-color-scheme:dark){\n"
    "body{color:#e6e8eb;background:#16181c}\n"
    "a{color:#8ab4f8}\n"
    "a:visited{color:#c9a0f5}\n"
    ":focus-visible{outline-color:#8ab4f8}\n"
    "hr,th,td{border-color:#3b4148}\n"
    "small,.meta,.pagination{color:#a8b1bb}\n"
    "input,textarea,select{background:#1f2227;border-color:#8b949e}\n"
    "button{background:#2a2e34;border-color:#8b949e}\n"
    "pre{background:#1f2227}\n"
    "mark{background:#5c4d00;color:#fff8d6}\n"
    // A few pages colour a line of theirs inline, in a grey made for a light background.
    "[style*=\"color:#\"]{color:#a8b1bb!important}\n"
    "}\n";

// Appends the page from top to bottom in one string; the flag alters two places, the color-scheme
// line and the style sheet, and these must agree.
std::string readable_template(std::string_view site_name, bool dark_when_system_is) {
  const std::string name = esc(site_name);
  std::string text =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">\n";
  // Tells the browser which schemes the page supports, so that form controls and scroll bars it
  // draws itself follow suit. With "light" alone they stay light on a dark system, matching a page
  // that has no dark rules.
  text += std::string("<meta name=\"color-scheme\" content=\"") + (dark_when_system_is ? "light dark" : "light") +
          "\">\n";
  text += std::string("<title>") + std::string(TITLE_MARKER) + "</title>\n";
  text += search_link(std::string(site_name)) + "\n";
  text += "<style>\n";
  text += READABLE_STYLE;
  // The dark rules must come second. A media query adds no specificity, so body{color:#e6e8eb}
  // beats body{color:#1f2328} only by standing later; in the other order a dark system would still
  // get the light colours.
  if (dark_when_system_is) text += DARK_STYLE;
  text += "</style>\n</head>\n<body>\n<nav>" + navigation_bar(site_name) + "</nav>\n<hr>\n<main>\n";
  // The marker goes in once, inside main, so the page's content falls below the navigation bar and
  // its rule.
  text += std::string(CONTENT_MARKER) + "\n</main>\n</body>\n</html>";
  return text;
}

}  // namespace

std::vector<BuiltinTemplate> builtin_templates(std::string_view site_name) {
  return {
      {"Default", navigation_template(site_name)},
      {"Plain", DEFAULT_TEMPLATE},
      {"Readable", readable_template(site_name, false)},
      {"Readable, dark when the system is", readable_template(site_name, true)},
  };
}

}  // namespace murelin::templates
