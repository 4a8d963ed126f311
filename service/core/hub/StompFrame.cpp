/*
 * Builds and reads STOMP frames and their wrapping in a one-string JSON array for the hub.
 * Outgoing frames go from stompFrameText through escapeStompText to serializeStompFrame; incoming
 * text is unwrapped and unescaped by unwrapArrayMessage and unescapeJsonText, then split by
 * parseStompFrame. Message ids and subscription ids are made and read here too.
 */
#include "service/core/hub/StompFrame.h"

#include <chrono>
#include <random>

#include "common/Integers.h"
#include "service/core/log/Logging.h"

StompFrame parseStompFrame(std::string_view text) {
    StompFrame f;
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
        // Without any LF the whole text up to the first NUL is the command.
        f.command = std::string(text.substr(0, text.find('\0')));
        return f;
    }
    f.command = std::string(text.substr(0, lf));
    size_t pos = lf + 1;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        // An empty or lone "\r" line ends the headers; a line without a colon is skipped, and a
        // repeated name keeps its last value.
        if (line.empty() || line == "\r") break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        f.headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
    }
    if (pos < text.size()) {
        std::string_view rest = text.substr(pos);
        // The body runs to the first NUL or the end; content-length is not consulted.
        f.body = std::string(rest.substr(0, rest.find('\0')));
    }
    return f;
}

std::string stompFrameText(const StompFrame& frame) {
    std::string t = frame.command + "\n";
    // Headers come out in the map's ascending key order.
    for (const auto& [name, value] : frame.headers) t += name + ":" + value + "\n";
    t += "\n";
    t += frame.body;
    t.push_back('\0');
    return t;
}

std::string escapeStompText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            // Only these six characters are escaped; other control bytes pass through unchanged.
            case '\0': out += "\\u0000"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string serializeStompFrame(const StompFrame& frame) {
    std::string out = "a[\"" + escapeStompText(stompFrameText(frame)) + "\"]";
    QLOG_INFO << "Websocket sendMsg: " << out;
    return out;
}

std::string unescapeJsonText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash at the very end is kept as it is.
        if (c != '\\' || i + 1 >= text.size()) {
            out.push_back(c);
            continue;
        }
        char n = text[i + 1];
        if (n == 'n') {
            out.push_back('\n');
            ++i;
        } else if (n == 'r') {
            out.push_back('\r');
            ++i;
        } else if (n == 't') {
            out.push_back('\t');
            ++i;
        } else if (n == 'u' && text.size() - i >= 6 && text.substr(i + 2, 4) == "0000") {
            out.push_back('\0');
            i += 5;
        } else {
            out.push_back(n);
            ++i;
        }
    }
    return out;
}

std::optional<std::string> unwrapArrayMessage(std::string_view text) {
    // The shortest accepted text is four characters, which unwraps to an empty string.
    if (text.size() < 4 || text.substr(0, 2) != "[\"" || text.substr(text.size() - 2) != "\"]") return std::nullopt;
    return unescapeJsonText(text.substr(2, text.size() - 4));
}

std::string generateMessageId() {
    // Nanoseconds divided by 100 give 100 ns units since the epoch.
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count() / 100;
    // One random_device per thread, so threads do not share it.
    static thread_local std::random_device rd;
    uint32_t r = rd();
    return "msg-" + std::to_string(static_cast<int64_t>(ticks)) + "-" + std::to_string(r);
}

std::optional<int32_t> parseStompId(std::string_view text) {
    return parseLeadingInteger<int32_t>(text, " \t\n\r\f\v");
}
