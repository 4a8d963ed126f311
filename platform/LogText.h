#pragma once
// Text as the programs' log files take it: one line per statement, whatever
// the values in it hold, and of bounded size.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// CR, LF, tab and the other control characters (DEL included) escaped as \r,
// \n, \t, \xNN, so that no value can start a line of its own.
std::string escapeLogText(std::string_view text);

// Escaped as escapeLogText does, then cut to at most maxBytes (the escapes
// counted, "...(N bytes)" with the size of `text` as it came included), never
// inside an escape or a UTF-8 sequence.
std::string escapeAndCutLogText(std::string_view text, std::size_t maxBytes);

}  // namespace platform
