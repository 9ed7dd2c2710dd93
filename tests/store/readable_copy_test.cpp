// The readable copy: the allowlist against hostile markup, the size bound, PDF paragraphs, and
// its storage (compressed, one per page, gone with its page).
#include "store/readable_copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "store/compressed_text.h"
#include "store/db.h"
#include "store/extract.h"
#include "store/pdf_text.h"
#include "store/readable_copy_store.h"
#include "support/temp_home.h"
#include "tiny_pdf.h"

namespace murelin::db {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Relative targets in the test bodies resolve against this address: "x" lands under /dir/, "../up"
// one level higher at the root, and "#top" on the page itself.
const std::string PAGE_URL = "https://site.test/dir/page";

// The copy of a page whose body is body.
std::string copy_of(const std::string& body) {
  // The body is pasted in as it stands, without escaping, so a case may leave elements unclosed or
  // open a script that swallows the closing tags after it.
  return extract_page("<!DOCTYPE html><html><head><title>Title</title></head><body>" + body + "</body></html>", PAGE_URL)
      .readable;
}

// Counts the places where piece begins in text. The search resumes one byte after each hit, so
// overlapping matches count too: "aa" is found twice in "aaa". An empty piece is not meant to be
// passed.
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Each case runs one body through the whole extraction and compares the complete copy, not just a
// part of it, so an extra tag, attribute or space fails as surely as a missing one.
TEST(ReadableCopy, HostileMarkupKeepsOnlyTheAllowedStructure) {
  // The tail of every link start tag the copy writes. The page's own rel, target and event
  // attributes are dropped and this fixed rel takes their place, which is why the expected texts
  // below are joined from pieces.
  const std::string link = " rel=\"noreferrer noopener\">";
  struct {
    // Printed when the case fails, as the bodies alone are hard to tell apart.
    const char* name;
    std::string body;
    // The exact copy expected; empty when the page has nothing readable.
    std::string copy;
  } cases[] = {
      // Script in every form.
      {"inline script", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
      {"script with source", "<script src=\"https://evil.test/x.js\"></script><p>t</p>", "<p>t</p>"},
      {"script in the head", "<p>t</p><script>document.write('<p>w</p>')</script>", "<p>t</p>"},
      {"script in a table", "<table><script>x()</script><tr><td>c</td></tr></table>",
       "<table><tbody><tr><td>c</td></tr></tbody></table>"},
      {"unclosed script", "<p>t</p><script>never closed <p>lost</p>", "<p>t</p>"},
      {"noscript, style, template", "<noscript><p>ns</p></noscript><style>p{color:red}</style><template><p>tp</p>"
       "</template><p>t</p>", "<p>t</p>"},
      {"event attributes and styles",
       "<p onclick=\"x()\" onmouseover=y style=\"color:red\" class=c id=i title=t>t</p>"
       "<b onfocus=x tabindex=1>b</b>",
       "<p>t</p><b>b</b>"},
      {"javascript: links", "<a href=\"javascript:alert(1)\">j</a> <a href=\"JaVaScRiPt:alert(1)\">k</a> "
       "<a href=\"java&#x09;script:alert(1)\">l</a> <a href=\"vbscript:x\">v</a>", "j k l v"},
      // Read as a browser reads a URL: C0 controls and spaces stripped from the ends, tabs and
      // line breaks removed inside, and only then the scheme.
      {"links with space or controls around a script scheme",
       "<a href=\" javascript:alert(5)\">a</a> <a href=\"&#x01;&#x1f; javascript:x\">b</a> "
       "<a href=\"\tjava\nscri\rpt:x\">c</a> <a href=\"javascript:x \x0b\">d</a> "
       "<a href=\"\n data:text/html,x\">e</a>",
       "a b c d e"},
      {"web links with space around them", "<a href=\"  /ok \t\">o</a><a href=\" https://other.test/p \">p</a>",
       "<a href=\"https://site.test/ok\"" + link + "o</a><a href=\"https://other.test/p\"" + link + "p</a>"},
      {"image targets read the same way",
       "<img src=\" javascript:alert(5)\" alt=\"js\"><img src=\"&#x02;/i.png \" alt=\"i\">",
       "js<a href=\"https://site.test/i.png\"" + link + "i</a>"},
      {"data: and file: links", "<a href=\"data:text/html,<script>alert(1)</script>\">d</a> "
       "<a href=\"file:///etc/passwd\">f</a>", "d f"},
      {"a link's other attributes", "<a href=\"/x\" onclick=\"y()\" target=\"_blank\" rel=\"opener\" ping=\"/p\">x</a>",
       "<a href=\"https://site.test/x\"" + link + "x</a>"},
      {"web and mail links", "<a href=\"../up?q=1#frag\">u</a><a href=\"mailto:me@site.test\">m</a>"
       "<a href=\"#top\">t</a><a name=\"anchor\">n</a>",
       "<a href=\"https://site.test/up?q=1#frag\"" + link + "u</a><a href=\"mailto:me@site.test\"" + link +
           "m</a><a href=\"https://site.test/dir/page#top\"" + link + "t</a>n"},
      {"quotes in a link", "<a href='/a\"b'>q</a>", "<a href=\"https://site.test/a&quot;b\"" + link + "q</a>"},
      {"base element", "<base href=\"https://evil.test/\"><a href=\"x\">y</a>",
       "<a href=\"https://site.test/dir/x\"" + link + "y</a>"},
      {"meta refresh", "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.test/\"><p>t</p>", "<p>t</p>"},
      {"svg with script", "<svg onload=\"x()\"><script>alert(1)</script><a href=\"/s\"><text>s</text></a>"
       "<foreignObject><p>fo</p></foreignObject></svg><p>t</p>", "<p>t</p>"},
      {"math", "<math><mtext><script>x</script>m</mtext></math><p>t</p>", "<p>t</p>"},
      {"frames and plug-ins", "<iframe src=\"https://evil.test/\">f</iframe><object data=\"x\">o</object>"
       "<embed src=\"x\"><p>t</p>", "<p>t</p>"},
      {"form controls", "<form action=\"https://evil.test/\"><input value=\"v\"><button>b</button><select>"
       "<option>o</option></select><textarea>ta</textarea>label</form>", "label"},
      {"images", "<img src=\"/i.png\" alt=\" A cat \" onerror=\"x()\"><img src=\"/j.png\"><img src=\"/k.png\" alt=\"\">"
       "<img src=\"javascript:x\" alt=\"js\"><img src=\"data:image/png;base64,AAAA\" alt=\"data\">",
       "<a href=\"https://site.test/i.png\"" + link + "A cat</a><a href=\"https://site.test/j.png\"" + link +
           "image</a>jsdata"},
      {"image inside a link", "<a href=\"/p\"><img src=\"/i.png\" alt=\"in link\"></a>",
       "<a href=\"https://site.test/p\"" + link + "in link</a>"},
      {"link inside a link", "<a href=\"/a\">x<span><a href=\"/b\">y</a></span></a>",
       "<a href=\"https://site.test/a\"" + link + "x</a><a href=\"https://site.test/b\"" + link + "y</a>"},
      {"nested tables", "<table><tr><td colspan=\"2\" onclick=\"x\" style=\"s\">a<table><tr><th rowspan=3>b</th>"
       "</tr></table></td></tr></table>",
       "<table><tbody><tr><td colspan=\"2\">a<table><tbody><tr><th rowspan=\"3\">b</th></tr></tbody></table></td>"
       "</tr></tbody></table>"},
      {"spans out of range", "<table><tr><td colspan=\"0\">a</td><td colspan=\"1001\">b</td><td rowspan=\"2x\">c</td>"
       "<td colspan=\" 07 \">d</td></tr></table>",
       "<table><tbody><tr><td>a</td><td>b</td><td>c</td><td colspan=\"7\">d</td></tr></tbody></table>"},
      {"unclosed elements", "<ul><li>one<li>two</ul><p>para<em>emph<p>next", "<ul><li>one</li><li>two</li></ul>"
       "<p>para<em>emph</em></p><p><em>next</em></p>"},
      {"comments", "<!-- a comment --><p>t<!-- <script>x</script> --></p>", "<p>t</p>"},
      {"escaped text", "<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp; \"q\"</p>",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp; \"q\"</p>"},
      {"what the text leaves out", "<header><h1>site</h1></header><nav>menu</nav><aside>ad</aside><p>t</p>"
       "<footer>foot</footer>", "<p>t</p>"},
      {"unwrapped blocks keep words apart", "<div>a</div><div><span class=\"x\">b</span></div>", "a\nb"},
      {"the allowed structure", "<h1>H</h1><h6>six</h6><blockquote>q</blockquote><dl><dt>t<dd>d</dl>"
       "<p>x<sub>2</sub><sup>3</sup><br><kbd>k</kbd><samp>s</samp><code>c</code><strong>s</strong><b>b</b>"
       "<i>i</i><em>e</em></p><figure><figcaption>f</figcaption></figure><ol><li>o</li></ol>"
       "<table><caption>c</caption><thead><tr><th>h</th></tr></thead><tfoot><tr><td>f</td></tr></tfoot></table>",
       "<h1>H</h1><h6>six</h6><blockquote>q</blockquote><dl><dt>t</dt><dd>d</dd></dl><p>x<sub>2</sub><sup>3</sup>"
       "<br><kbd>k</kbd><samp>s</samp><code>c</code><strong>s</strong><b>b</b><i>i</i><em>e</em></p><figure>"
       "<figcaption>f</figcaption></figure><ol><li>o</li></ol><table><caption>c</caption><thead><tr><th>h</th>"
       "</tr></thead><tfoot><tr><td>f</td></tr></tfoot></table>"},
      {"code keeps its lines", "<pre><code>  int x;\n\n  return x;</code></pre>",
       "<pre>\n<code>  int x;\n\n  return x;</code></pre>"},
      {"a page without text", "<img src=\"/i.png\" alt=\"\"><script>x</script><div> </div>", ""},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
  for (const auto& c : cases) EXPECT_EQ(copy_of(c.body), c.copy) << c.name;
}

TEST(ReadableCopy, ASpaceBeforeAScriptSchemeDropsTheLink) {
  // A browser follows " javascript:alert(1)" as a script: the copy neither keeps it nor turns it
  // into a path of the page's own site.
  EXPECT_EQ(copy_of("<p><a href=\" javascript:alert(1)\">x</a></p>"), "<p>x</p>");
}

TEST(ReadableCopy, SpacesLeftInsideALinkArePercentEncoded) {
  // "/a b ?#" loses its empty query and fragment: the space before them must not end the link.
  const std::string copy = copy_of("<p><a href=\"/a b ?#\">x</a></p>");
  // The closing quote is part of the searched piece: it shows that the target ends right after the
  // encoded space, with neither "?" nor "#" left behind.
  EXPECT_NE(copy.find("/a%20b%20\""), std::string::npos) << copy;
}

TEST(ReadableCopy, OneTextBlockLargerThanTheBoundKeepsItsFirstPart) {
  // Two-byte characters and escaped ones, so a cut in the middle of either would show.
  std::string block;
  while (block.size() < 3 * MAX_READABLE_COPY_BYTES / 2) block += "\u00e9t\u00e9 & ";
  // One repeated piece takes 8 bytes in the block and 12 in the copy, where "&" grows to "&amp;".
  // The block alone is already half as large again as the bound, so the cut must fall inside this
  // single paragraph.
  const std::string copy = copy_of("<p>" + block + "</p>");
  ASSERT_FALSE(copy.empty());
  EXPECT_LE(copy.size(), MAX_READABLE_COPY_BYTES);
  // The text is filled up to fewer than 16 bytes short of the bound. Dropping the whole oversized
  // block, or stopping at some earlier point, would fail here.
  EXPECT_GT(copy.size(), MAX_READABLE_COPY_BYTES - 16);
  EXPECT_THAT(copy, ::testing::StartsWith("<p>\u00e9t\u00e9 &amp; \u00e9t\u00e9"));
  EXPECT_THAT(copy, EndsWith("</p>" + std::string(READABLE_COPY_CUT_NOTE)));
  EXPECT_TRUE(is_valid_utf8(copy));
  // The last character before the end tag is whole, and no entity is cut.
  const std::string text = copy.substr(0, copy.size() - READABLE_COPY_CUT_NOTE.size() - 4);
  // Looks at the last entity before the cut. If the cut had fallen inside it, the five bytes from
  // its "&" would be something like "&am" and the comparison would fail.
  const std::size_t amp = text.rfind('&');
  EXPECT_EQ(text.substr(amp, 5), "&amp;");
}

// Skip leaves only the readable copy empty; the plain body text is still extracted. That body
// begins with the title, "T text", while the copy holds the paragraph alone.
TEST(ReadableCopy, ExtractionWithoutTheCopySkipsIt) {
  const std::string html = "<title>T</title><p>text</p>";
  EXPECT_EQ(extract_page(html, PAGE_URL).readable, "<p>text</p>");
  const PageContent skipped = extract_page(html, PAGE_URL, ReadableCopy::Skip);
  EXPECT_EQ(skipped.readable, "");
  EXPECT_EQ(skipped.body, "T text");
}

TEST(ReadableCopy, ALongPageIsCutAtAnElementBoundaryWithANote) {
  std::string body;
  const std::string paragraph = "<p>" + std::string(996, 'w') + "</p>";  // 1003 bytes
  // 2500 paragraphs of 1003 bytes make 2,507,500 bytes, which has to stay above the bound for the
  // cut to happen.
  for (int i = 0; i < 2500; ++i) body += paragraph;
  // The wrappers put the cut three elements deep. The div is not in the allowed structure, so only
  // the li and ul have to be closed after the last paragraph.
  body = "<div><ul><li>" + body + "</li></ul></div>";
  const std::string copy = copy_of(body);
  EXPECT_LE(copy.size(), MAX_READABLE_COPY_BYTES);
  // Less than two paragraphs may be missing below the bound, which leaves room for the end tags
  // and the note but not for an early stop.
  EXPECT_GT(copy.size(), MAX_READABLE_COPY_BYTES - 2 * paragraph.size());
  // Every open element is closed after the last whole paragraph, and the note follows.
  EXPECT_THAT(copy, EndsWith("</p></li></ul>" + std::string(READABLE_COPY_CUT_NOTE)));
  EXPECT_EQ(count(copy, "<p"), count(copy, "</p>"));
  // A paragraph cut short would still have its start tag but no run of 996 letters. Each whole one
  // holds exactly one such run, since the run is as long as the text itself.
  EXPECT_EQ(count(copy, std::string(996, 'w')), count(copy, "<p>"));  // only whole paragraphs

  // A page within the bound is whole and has no note.
  EXPECT_EQ(copy_of(paragraph), paragraph);
}

// The writer sets aside room for the end tag and the note before it accepts text, so finish() can
// close what is open without passing the bound.
TEST(ReadableCopy, WriterTakesPiecesWholeWithinTheBound) {
  // "<p>" + "</p>" + the note leave 20 bytes for text in a bound of note + 27.
  const std::size_t limit = READABLE_COPY_CUT_NOTE.size() + 27;
  ReadableCopyWriter writer(limit);
  // The later numbers count on this paragraph being open, so the test stops here if it is refused.
  ASSERT_TRUE(writer.open("<p>", "</p>"));
  // Ten digits plus "&lt;" make 14 bytes. The size after escaping is what counts against the 20
  // available, leaving 6.
  EXPECT_TRUE(writer.text("0123456789<"));  // 14 bytes escaped
  // Seven bytes do not fit into the remaining six, and the piece is refused whole rather than
  // filled up with "abcdef".
  EXPECT_FALSE(writer.text("abcdefg"));      // 7 more would pass the bound
  EXPECT_TRUE(writer.cut());
  // The cut is final. Accepting a later, shorter piece would join text across a gap the reader
  // could not see.
  EXPECT_FALSE(writer.text("a"));  // nothing after the cut, though it would fit
  EXPECT_EQ(writer.finish(), "<p>0123456789&lt;</p>" + std::string(READABLE_COPY_CUT_NOTE));

  // Without an argument the writer takes its default bound. White space alone does not make a
  // copy: finish() gives the empty text, the same result as for a page without text.
  ReadableCopyWriter whitespace_only;
  whitespace_only.text(" \n ");
  EXPECT_EQ(whitespace_only.finish(), "");
}

TEST(ReadableCopy, PdfTextBecomesParagraphs) {
  // Three lines go in and two paragraphs come out: the first two are joined with a space, the
  // third stands alone. Its angle brackets and "&" come from plain text, so they must be escaped
  // and not read as markup.
  const PageContent pdf = extract_pdf(
      murelin::testing::tiny_pdf("Report", {"A first line of the opening paragraph that runs long,", "and ends here.",
                                            "The second <paragraph> & more."}),
      "https://site.test/report.pdf");
  EXPECT_EQ(pdf.readable, "<p>A first line of the opening paragraph that runs long, and ends here.</p>"
                          "<p>The second &lt;paragraph&gt; &amp; more.</p>");
}

class ReadableCopyStore : public murelin::testing::DatabaseTest {
 protected:
  // Adds a page with fixed title and text and returns its id. The url is the only thing that tells
  // the pages apart.
  static std::int64_t insert_page(const std::string& url) {
    PooledConnection db = get_db();
    db->execute("INSERT INTO pages (url, title, body) VALUES (?, 't', 'b')", url);
    // SQLite keeps the last row id per connection, so it has to be read from the one that did the
    // insert.
    return db->last_insert_rowid();
  }
};

TEST_F(ReadableCopyStore, StoresCompressedReplacesAndGoesWithItsPage) {
  const std::int64_t a = insert_page("https://a.test/"), b = insert_page("https://b.test/");
  insert_page("https://c.test/");
  std::string html;
  // Near-identical paragraphs compress well, which the size check further down relies on; a short
  // or random text could miss its limit.
  for (int i = 0; i < 200; ++i) html += "<p>Paragraph " + std::to_string(i) + " of a long &amp; regular page.</p>";
  PooledConnection db = get_db();
  save_readable_copy(*db, a, html);
  save_readable_copy(*db, b, "<p>b</p>");
  EXPECT_EQ(find_readable_copy(*db, a), html);
  // Reads the stored size straight from the table, since find_readable_copy gives back the
  // unpacked text and could not show whether the row is compressed.
  EXPECT_LT(db->query_int("SELECT length(html) FROM readable_copies WHERE page_id = ?", a).value(), html.size() / 4);
  EXPECT_EQ(count_pages_with_readable_copy(*db), 2);
  // Pages a and b have copies by now, so c is the only one left to count and to list.
  EXPECT_EQ(count_pages_without_readable_copy(*db, 0), 1);
  EXPECT_EQ(list_pages_without_readable_copy(*db, 0, 10).at(0).url, "https://c.test/");
  EXPECT_TRUE(list_pages_without_readable_copy(*db, 3, 10).empty());

  save_readable_copy(*db, b, "<p>again</p>");  // replaces
  EXPECT_EQ(find_readable_copy(*db, b), "<p>again</p>");
  // Saving the empty text removes the row, so this page counts as having no copy instead of an
  // empty one.
  save_readable_copy(*db, b, "");  // a page saved again without text keeps none
  EXPECT_EQ(find_readable_copy(*db, b), std::nullopt);
  // No page has the id 99, and a copy cannot exist without its page.
  EXPECT_THROW(save_readable_copy(*db, 99, "<p>x</p>"), SqliteError);

  // The copy of b went with the empty save above, so the row of a is the last one. Deleting its
  // page must bring the count to zero without a separate delete.
  db->execute("DELETE FROM pages WHERE id = ?", a);
  EXPECT_EQ(db->query_int("SELECT count(*) FROM readable_copies"), 0);

  // A damaged row reads as no copy.
  db->execute("INSERT INTO readable_copies (page_id, html) VALUES (?, x'00010203')", b);
  // The four bytes were written past save_readable_copy and are not a compressed text. The reader
  // gets nullopt, as for a missing row, and no exception.
  EXPECT_EQ(find_readable_copy(*db, b), std::nullopt);
}

TEST(CompressedText, RoundTripsAndRefusesWhatItDidNotMake) {
  // The empty text, one too short to gain from compression, and a long run that shrinks to very
  // little.
  for (const std::string& text : {std::string(), std::string("short"), std::string(100000, 'x')}) {
    const std::vector<std::uint8_t> frame = compress_text(text);
    // A view into frame, not a copy: frame has to live as long as bytes is used.
    const std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
    // The second argument is the largest size accepted for the unpacked text; a text of exactly
    // that size still passes.
    EXPECT_EQ(decompress_text(bytes, text.size()), text);
    // The empty text is left out because its size minus one would wrap around to the largest
    // size_t and set no bound at all.
    if (!text.empty()) EXPECT_EQ(decompress_text(bytes, text.size() - 1), std::nullopt);  // over the bound
    // Half a frame is refused for the empty text as well, so a damaged frame is never mistaken for
    // a valid empty one.
    EXPECT_EQ(decompress_text(bytes.substr(0, bytes.size() / 2), text.size()), std::nullopt);
  }
  EXPECT_EQ(decompress_text("not a frame", 100), std::nullopt);
}

}  // namespace
}  // namespace murelin::db
