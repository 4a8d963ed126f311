// What passes for an icon: raster images by their first bytes, SVG without
// script; everything else a hostile or broken cloud answer could hold does not.
#include <gtest/gtest.h>

#include <string>

#include "service/cloud/IconImage.h"

namespace {

// Each integer is cast to char, which keeps its low byte, so values such as 0x89 or 0xFF land as
// raw bytes. The filler tail makes a signature shorter than the whole body; passing an empty tail,
// as "png cut short" does, leaves only the signature.
std::string bytes(std::initializer_list<int> values, std::string tail = "rest") {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out + tail;
}

// The body is "BM", twelve zero bytes, then the header size as its low byte followed by three
// zeros, then 40 zero bytes. The table expects 40 and 124 to pass and 41 to fail, so a "BM" prefix
// alone does not make a bitmap.
std::string bmp(int headerSize) {
    std::string b = "BM" + std::string(12, '\0');
    b += bytes({headerSize, 0, 0, 0}, std::string(40, '\0'));
    return b;
}

// This SVG root start is shared by the SVG cases of both tables and carries the SVG namespace and
// a viewBox.
const char* const kSvgHead = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8">)";

// Each case carries a name so that a failing expectation reports which body broke. The WebP bodies
// are built with explicit lengths of 20 and 16 because they contain zero bytes that a plain C
// string would cut off. "riff not webp" and "webp without chunk" show that the RIFF container and
// the WEBP tag are not enough without a known chunk name after them.
TEST(IconImage, KindTable) {
    struct Case {
        const char* name;
        std::string body;
        IconImageKind kind;
    } cases[] = {
        {"png", bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}), IconImageKind::Png},
        {"jpeg", bytes({0xFF, 0xD8, 0xFF, 0xE0}), IconImageKind::Jpeg},
        {"gif87", "GIF87a....", IconImageKind::Gif},
        {"gif89", "GIF89a....", IconImageKind::Gif},
        {"bmp", bmp(40), IconImageKind::Bmp},
        {"bmp v5", bmp(124), IconImageKind::Bmp},
        {"webp lossy", std::string("RIFF\x10\0\0\0WEBPVP8 rest", 20), IconImageKind::Webp},
        {"webp lossless", std::string("RIFF\x10\0\0\0WEBPVP8Lrest", 20), IconImageKind::Webp},
        {"svg", std::string(kSvgHead) + "<rect width=\"8\" height=\"8\"/></svg>", IconImageKind::Svg},
        // Not images.
        {"empty", "", IconImageKind::None},
        {"html", "<!DOCTYPE html><html><script>alert(1)</script></html>", IconImageKind::None},
        {"json error page", R"({"error":"not found"})", IconImageKind::None},
        {"text", "hello", IconImageKind::None},
        {"png cut short", bytes({0x89, 'P', 'N', 'G'}, ""), IconImageKind::None},
        {"BM text", "BMW dealership price list", IconImageKind::None},
        {"bmp unknown header", bmp(41), IconImageKind::None},
        {"riff not webp", std::string("RIFF\x10\0\0\0WAVEfmt rest", 20), IconImageKind::None},
        {"webp without chunk", std::string("RIFF\x10\0\0\0WEBPxxxx", 16), IconImageKind::None},
    };
    for (const auto& c : cases) EXPECT_EQ(iconImageKind(c.body), c.kind) << c.name;
}

// The cases under "What the scan cannot judge" hold nothing executable by themselves, such as
// entity declarations, UTF-16, unterminated or unquoted markup, a foreign root, or text or a
// DOCTYPE in the wrong place. They are rejected because the scan cannot be sure of them.
TEST(IconImage, SvgTable) {
    const std::string head = kSvgHead;
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"plain", head + "<circle cx=\"4\" cy=\"4\" r=\"3\" fill='red'/></svg>", true},
        {"prolog", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n"
                   "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n" +
                       head + "</svg>",
         true},
        {"style and text", head + "<style><![CDATA[ .a { fill: #123; } ]]></style><text>one = 1, on it</text></svg>",
         true},
        {"namespaced root", "<svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\"><svg:rect/></svg:svg>", true},
        {"link to a web address", head + "<a href=\"https://example.test/x\"><rect/></a></svg>", true},
        // Script in its forms.
        {"script element", head + "<script>alert(1)</script></svg>", false},
        {"script in capitals", head + "<SCRIPT>alert(1)</SCRIPT></svg>", false},
        {"prefixed script", head + "<h:script xmlns:h=\"http://www.w3.org/1999/xhtml\">alert(1)</h:script></svg>", false},
        {"foreignObject", head + "<foreignObject><iframe src=\"x\"/></foreignObject></svg>", false},
        {"event attribute", head + "<rect onclick=\"alert(1)\"/></svg>", false},
        {"event attribute on the root", "<svg onload=\"alert(1)\"></svg>", false},
        {"event attribute spaced", head + "<rect\n\tONMOUSEOVER = 'alert(1)'/></svg>", false},
        {"prefixed event attribute", head + "<rect x:onbegin=\"alert(1)\"/></svg>", false},
        {"javascript address", head + "<a href=\"javascript:alert(1)\"><rect/></a></svg>", false},
        {"javascript in references", head + "<a href=\"&#106;ava&#x53;cript&#58;alert(1)\"><rect/></a></svg>", false},
        {"javascript with zeros and blanks", head + "<a href=\"java&#x09;script&#0000058;x\"><rect/></a></svg>", false},
        {"javascript by named colon", head + "<a href=\"javascript&colon;x\"><rect/></a></svg>", false},
        {"animated to javascript", head + "<a><set attributeName=\"href\" to=\"javascript:alert(1)\"/></a></svg>",
         false},
        {"vbscript address", head + "<a href=\"VBScript:x\"/></svg>", false},
        {"stylesheet instruction", "<?xml-stylesheet href=\"javascript:x\"?>" + head + "</svg>", false},
        // What the scan cannot judge.
        {"entity declarations", "<!DOCTYPE svg [<!ENTITY a \"&#60;scr\">]>" + head + "</svg>", false},
        {"utf-16", std::string("<\0s\0v\0g\0>\0", 10), false},
        {"unterminated tag", head + "<rect width=\"8", false},
        {"unterminated comment", head + "<!-- </svg>", false},
        {"unquoted attribute", head + "<rect width=8/></svg>", false},
        {"another root", "<html><svg/></html>", false},
        {"text before the root", "x" + head + "</svg>", false},
        {"no element", "<!-- nothing -->", false},
        {"end tag first", "</svg>", false},
        {"document type after the root", head + "<!DOCTYPE x></svg>", false},
    };
    // Each text is checked twice: once by the script scan directly and once through the kind
    // detection. iconImageKind must therefore answer Svg exactly when isScriptFreeSvg accepts, so
    // a rejected SVG is never classed as an SVG icon.
    for (const auto& c : cases) {
        EXPECT_EQ(isScriptFreeSvg(c.text), c.accepted) << c.name;
        EXPECT_EQ(iconImageKind(c.text) == IconImageKind::Svg, c.accepted) << c.name;
    }
}

}  // namespace
