// The text a page shows in place of an HTML document when no web view can be
// made: markup, scripts and styles gone, blocks on lines of their own,
// entities decoded, and any bytes at all accepted.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "setup/skin/HtmlText.h"

namespace {

TEST(HtmlText, KeepsTheReadableTextOfADocument) {
    struct Case {
        const char* name;
        std::string html;
        std::string text;
    };
    const Case cases[] = {
        {"page", "<!DOCTYPE html><html><head><title>Privacy</title><style>p{color:red}</style></head>"
                 "<body><h1>Privacy  policy</h1><p>We keep\n   <b>nothing</b>.</p><p>Ask us.</p></body></html>",
         "Privacy policy\n\nWe keep nothing.\n\nAsk us."},
        // The window's title is not the page's text, whatever it holds.
        {"title", "<TITLE>Terms <b>x</b></Title><h1>Terms</h1>Text", "Terms\n\nText"},
        {"lists and breaks", "<ul><li>one</li><li>two<br>three</li></ul>", "one\ntwo\nthree"},
        {"scripts and comments", "a<script>if (x < 1) { document.write('<p>no</p>') }</script>b<!-- <p>c</p> -->d",
         "abd"},
        {"script in capitals", "x<SCRIPT type=t>hidden</Script>y", "xy"},
        {"entities", "Fish &amp; chips &lt;3&gt; &quot;q&quot; &#39;a&#x27; &nbsp;&copy; &#233;t&#xE9;",
         "Fish & chips <3> \"q\" 'a' \u00A9 \u00E9t\u00E9"},
        {"named letters", "Politique de confidentialit&eacute; &ndash; Stra&szlig;e &Auml;rger &hellip;",
         "Politique de confidentialit\u00E9 \u2013 Stra\u00DFe \u00C4rger \u2026"},
        {"unknown and broken entities stay", "&bogus; &#; &#xZZ; &amp", "&bogus; &#; &#xZZ; &amp"},
        {"out of range references", "&#0;&#xD800;&#x110000;&#9999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"unclosed tag", "text <p unfinished", "text"},
        {"unclosed script", "text<script>never closed", "text"},
        {"unclosed comment", "a<!-- never", "a"},
        {"empty", "", ""},
        {"blanks only", " \n\t <p> </p> ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(HtmlToText(c.html), c.text) << c.name;
}

// The installer's own pages: their title (also their heading) shows once.
TEST(HtmlText, ShippedPagesShowTheirTitleOnce) {
    for (const char* name : {"EnglishPrivacy.html", "softwareLicense.htm"}) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(QUON_SOURCE_DIR) + "/setup/payload/pages/" + name, std::ios::binary);
        const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t open = html.find("<title>"), close = html.find("</title>");
        ASSERT_TRUE(open != std::string::npos && close > open);
        const std::string title = html.substr(open + 7, close - open - 7);
        const std::string text = HtmlToText(html);
        EXPECT_EQ(text.find(title), 0u);
        EXPECT_EQ(text.find(title, 1), std::string::npos) << text;
    }
}

TEST(HtmlText, AcceptsAnyBytes) {
    std::string bytes;
    for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 131 + 7) % 256);
    bytes += "<script";
    const std::string text = HtmlToText(bytes);
    EXPECT_LE(text.size(), bytes.size() * 3);
    EXPECT_EQ(HtmlToText(std::string(1 << 20, '<')), "");
}

}  // namespace
