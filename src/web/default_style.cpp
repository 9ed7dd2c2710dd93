#include "web/default_style.h"

namespace murelin::templates {

// The pages are built without classes for most things, so the rules go by element and by the
// few classes pages already carry (result, note, tags, tag, snippet, meta, pagination). The
// navigation bar is the body's first paragraph.
const char* const DEFAULT_STYLE =
    ":root{color-scheme:light dark;--bg:#fff;--fg:#1f2328;--muted:#57606a;--link:#0b57d0;--visited:#6f3fa8;"
    "--line:#d0d7de;--field:#fff;--border:#6e7781;--button:#f3f4f6;--code:#f6f8fa;--mark:#fff3a3;--accent:#2e5e4e}\n"
    "@media (prefers-color-scheme:dark){:root{--bg:#16181c;--fg:#e6e8eb;--muted:#a8b1bb;--link:#8ab4f8;"
    "--visited:#c9a0f5;--line:#3b4148;--field:#1f2227;--border:#8b949e;--button:#2a2e34;--code:#1f2227;"
    "--mark:#5c4d00;--accent:#7fc8ad}\n"
    // A few pages colour a line of theirs inline, in a grey made for a light background.
    "[style*=\"color:#\"]{color:var(--muted)!important}}\n"
    "html{-webkit-text-size-adjust:100%;text-size-adjust:100%}\n"
    "*,*::before,*::after{box-sizing:border-box}\n"
    "body{margin:0 auto;max-width:44rem;padding:.5rem 1rem 3rem;color:var(--fg);background:var(--bg);"
    "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Noto Sans\",\"Liberation Sans\",sans-serif;"
    "font-size:16px;line-height:1.5;overflow-wrap:anywhere}\n"
    "a{color:var(--link)}\n"
    "a:visited{color:var(--visited)}\n"
    ":focus-visible{outline:3px solid var(--link);outline-offset:2px}\n"
    "body>p:first-child{margin:0;line-height:2.25}\n"
    "body>p:first-child a{display:inline-block;padding:0 .15rem}\n"
    "hr{border:0;border-top:1px solid var(--line);margin:.25rem 0 1.25rem}\n"
    "h1,h2,h3{line-height:1.25;margin:1.5em 0 .5em}\n"
    "h1{font-size:1.5rem;margin-top:.5em}\n"
    "h2{font-size:1.25rem}\n"
    "h3{font-size:1.1rem}\n"
    "p,ul,ol,dl,pre,form,table,details,blockquote{margin:0 0 1rem}\n"
    "ul,ol{padding-left:1.5rem}\n"
    "li{margin:0 0 .5em}\n"
    "small,.meta,.pagination{color:var(--muted);font-size:.875rem}\n"
    ".result{margin:0 0 1.75rem}\n"
    ".result>a:first-child{font-size:1.125rem;font-weight:600;text-decoration:none}\n"
    ".result>a:first-child:hover{text-decoration:underline}\n"
    ".note,.tags,.snippet{margin-top:.35rem}\n"
    ".tag{display:inline-block;margin:.1rem .3rem .1rem 0;padding:0 .5rem;border:1px solid var(--line);"
    "border-radius:1rem;font-size:.875rem;text-decoration:none}\n"
    "label{display:inline-block;margin:.25rem 0}\n"
    "input,textarea,select,button{font:inherit;color:inherit;background:var(--field);border:1px solid var(--border);"
    "border-radius:6px;padding:.3rem .6rem;min-height:2.25rem;max-width:100%;vertical-align:middle}\n"
    "button,input[type=submit]{background:var(--button);cursor:pointer}\n"
    "input[type=checkbox],input[type=radio]{width:1.5rem;height:1.5rem;min-height:0;padding:0;margin:0 .4rem 0 0;"
    "accent-color:var(--accent)}\n"
    "input[type=file]{padding:.35rem}\n"
    "textarea{width:100%;font-family:ui-monospace,\"DejaVu Sans Mono\",monospace;font-size:.9rem}\n"
    "form[action=\"/\"]{display:flex;flex-wrap:wrap;gap:.5rem}\n"
    "form[action=\"/\"] input[name=q]{flex:1 1 12rem;min-width:0}\n"
    // On a phone every text field takes the whole width, whatever its size attribute asks.
    "@media (max-width:40rem){input:not([type=checkbox]):not([type=radio]):not([type=hidden]):not([type=submit]),"
    "select,textarea{width:100%}}\n"
    "code,pre,kbd{font-family:ui-monospace,\"DejaVu Sans Mono\",monospace;font-size:.9em}\n"
    "pre{overflow-x:auto;padding:.75rem;background:var(--code);border-radius:6px}\n"
    "img,video,iframe{max-width:100%;height:auto}\n"
    "table{display:block;max-width:100%;overflow-x:auto;border-collapse:collapse}\n"
    "th,td{padding:.35rem .6rem;border-bottom:1px solid var(--line);text-align:left;vertical-align:top}\n"
    "summary{cursor:pointer;min-height:2rem}\n"
    "mark{background:var(--mark);color:inherit}\n";

}  // namespace murelin::templates
