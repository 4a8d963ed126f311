#include "peeragent/AgentArgs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/ardcommon/ArdLog.h"

namespace {

std::optional<int> toInt(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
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
        ++i;
    }
    return out;
}

long long envCount(const char* name, long long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || value <= 0) return fallback;
    return value;
}
