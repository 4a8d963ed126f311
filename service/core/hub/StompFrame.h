#pragma once
// STOMP 1.2 frames carried inside one-string JSON arrays on the hub.
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct StompFrame {
    std::string command;
    std::map<std::string, std::string> headers;  // serialised in ascending byte order
    std::string body;
};

// Parsing never fails: whatever command, header lines and body can be found.
StompFrame parseStompFrame(std::string_view text);
// a["<escaped frame text>"], logged at INFO as "Websocket sendMsg: ...".
std::string serializeStompFrame(const StompFrame& frame);
// The frame text alone: command LF, name:value LF per header, LF, body, NUL.
std::string stompFrameText(const StompFrame& frame);
// Escapes a frame text for the inside of a JSON string (NUL as \u0000).
std::string escapeStompText(std::string_view text);
// Client text inside a one-string array: \n \r \t, \u0000 -> NUL, \c -> c.
std::string unescapeJsonText(std::string_view text);
// The inside of a ["..."] message, unescaped; nullopt when the text is no
// one-string JSON array.
std::optional<std::string> unwrapArrayMessage(std::string_view text);
// "msg-<100 ns units since 1970>-<random u32>".
std::string generateMessageId();
// A subscription id: leading white space skipped, decimal digits (with an
// optional sign) up to the first other character; nullopt when there is no
// number or it leaves the int32 range.
std::optional<int32_t> parseStompId(std::string_view text);
