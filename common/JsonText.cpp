#include "common/JsonText.h"

using nlohmann::json;

namespace {

// "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error
// ... - invalid literal; last read: '<input>'" keeps its reason but loses the
// quoted input.
std::string reasonWithoutInput(const std::string& what) {
    std::string reason = what;
    if (auto colon = reason.find(": "); colon != std::string::npos) reason.erase(0, colon + 2);
    if (auto quoted = reason.find("; last read:"); quoted != std::string::npos) reason.erase(quoted);
    return reason;
}

}  // namespace

json parseJsonText(std::string_view text, int maxDepth) {
    json::parser_callback_t bound = [maxDepth](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= maxDepth) {
            throw json::parse_error::create(101, 0, "nesting deeper than " + std::to_string(maxDepth) + " levels",
                                            nullptr);
        }
        return true;
    };
    // The parser stops at a NUL byte as at the end of input; a valid text never
    // holds one outside an escape, so refuse it instead of dropping what follows.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw json::parse_error::create(101, nul + 1, "syntax error - NUL byte in JSON text", nullptr);
    }
    try {
        return json::parse(text.begin(), text.end(), bound);
    } catch (const json::parse_error& e) {
        throw json::parse_error::create(e.id, e.byte, reasonWithoutInput(e.what()), nullptr);
    }
}

std::string toJsonText(const json& value) { return value.dump(); }

std::string toLogJsonText(const json& value) noexcept {
    try {
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return {};
    }
}
