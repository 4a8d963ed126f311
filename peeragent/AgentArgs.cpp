/*
 * Turns the agent's argument list into the port text, passing each "-p" value through its int
 * value (so " +0080" becomes "80"), or into an error text.
 */
#include "peeragent/AgentArgs.h"

#include <cctype>
#include <charconv>

#include "platform/ardcommon/ArdLog.h"

namespace {

// Leading blanks and a sign, then digits up to the first other character.
std::optional<int> toInt(const std::string& text) {
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // from_chars takes no '+', so it is skipped here; "+-5" keeps it and fails.
    if (p < end && *p == '+' && p + 1 < end && *(p + 1) != '-') ++p;
    int value = 0;
    auto [stop, error] = std::from_chars(p, end, value);
    // Text after the digits is ignored: "12ab" gives 12.
    if (stop == p || error != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

AgentArgs parseAgentArgs(const std::vector<std::string>& args) {
    AgentArgs out;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-p") continue;
        std::optional<int> port = toInt(args[i + 1]);
        if (!port) {
            out.error = "the port after -p is not a decimal number in the int range: \"" + args[i + 1] + "\"";
            return out;
        }
        ArdWLog(6, 5, "Server wss port %d.\n", *port);
        out.port = std::to_string(*port);
        // Steps over the value just read.
        ++i;
    }
    return out;
}
