/*
 * Turns a short host name into a dotted one using only a hosts file. A name that already holds a
 * dot is returned as is. Otherwise the first line that lists the name yields its first
 * "<name>.<suffix>" entry, falling back to the short name.
 */
#include "platform/HostName.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {

std::string qualifyHostName(const std::string& hostName, const std::filesystem::path& hostsFile) {
    if (hostName.empty() || hostName.find('.') != std::string::npos) return hostName;
    std::ifstream in(hostsFile);
    std::string line;
    const std::string prefix = hostName + ".";
    while (std::getline(in, line)) {
        // Everything from '#' on is a comment and dropped.
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream fields(line);
        std::string address, name;
        std::vector<std::string> names;
        if (!(fields >> address)) continue;
        while (fields >> name) names.push_back(name);
        bool listed = false;
        // A line qualifies when any name on it is the short name or starts with "<short>."; the
        // address field is never matched.
        for (const auto& n : names) listed = listed || n == hostName || n.rfind(prefix, 0) == 0;
        if (!listed) continue;
        for (const auto& n : names)
            if (n.size() > prefix.size() && n.rfind(prefix, 0) == 0) return n;
    }
    return hostName;
}

std::optional<std::string> computerFqdn(const std::filesystem::path& hostsFile) {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte stays outside the given size and is already zero, so the name is terminated
    // even when truncated.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
    return qualifyHostName(buf, hostsFile);
}

}  // namespace platform
