// The look of the default template: plain CSS, no script, nothing loaded from elsewhere, made
// for a phone as much as for a laptop. Readable type (16 px body), room between results,
// fields and buttons at least 32 px tall, long addresses and words wrapped instead of widening
// the page, tables that scroll inside themselves, light and dark following the system. Every
// text colour is at least 4.5:1 against its background in both schemes.
#pragma once

namespace murelin::templates {

// The style sheet, without the <style> element around it; ends with a line feed.
extern const char* const DEFAULT_STYLE;

}  // namespace murelin::templates
