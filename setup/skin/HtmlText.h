#pragma once
// The readable text of an HTML document, for a page that shows a document
// without a web view: tags dropped (script, style and the window's title
// with their contents),
// block ends and <br> as line breaks, runs of blanks as one, the common
// entities and numeric character references decoded. Any input is accepted;
// malformed markup yields whatever text it holds.
#include <string>
#include <string_view>

std::string HtmlToText(std::string_view html);
