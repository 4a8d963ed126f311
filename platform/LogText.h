#pragma once
// Text as the programs' log files take it: one line per statement, whatever
// the values in it hold, and of bounded size.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// CR, LF, tab and the other control characters (DEL included) escaped as \r,
// \n, \t, \xNN, so that no value can start a line of its own; so is each byte
// that is not part of well-formed UTF-8 (a stray continuation byte, a cut,
// overlong or surrogate sequence, 0xF5 to 0xFF), so that the file stays
// readable text. Well-formed characters stay as they are, and escaping the
// result again changes nothing.
std::string escapeLogText(std::string_view text);

// Escaped as escapeLogText does, then cut to at most maxBytes (the escapes
// counted, "...(N bytes)" with the size of `text` as it came included), never
// inside an escape or a UTF-8 sequence.
std::string escapeAndCutLogText(std::string_view text, std::size_t maxBytes);

}  // namespace platform
