/*
 * Checks web addresses and folders, then hands each one as the single argument of xdg-open.
 * openAddress accepts only http and https addresses and openFolder only absolute paths of existing
 * folders. Both go through startHandler, which calls an injected runner when one is given, and
 * otherwise finds xdg-open along PATH and starts it detached. folderInside resolves a relative
 * name below a base folder by comparing canonical paths.
 */
#include "platform/Opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/Process.h"
#include "platform/TextChecks.h"

namespace platform {
namespace {

bool startHandler(const std::string& target, const OpenRunner& runner) {
    // An injected runner gets the bare name, and no PATH search is made.
    if (runner) return runner("xdg-open", {target});
    auto program = findOpenHandler();
    if (!program) return false;
    // True means the handler started; it is not waited for, so a failure of its own is not seen
    // here.
    return spawnDetached(*program, {target}).has_value();
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

bool isOpenableAddress(const std::string& address) {
    auto colon = address.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = lower(address.substr(0, colon));
    if (scheme != "http" && scheme != "https") return false;
    if (address.size() == colon + 3) return false;
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

bool openAddress(const std::string& address, const OpenRunner& runner) {
    if (!isOpenableAddress(address)) return false;
    return startHandler(address, runner);
}

bool openFolder(const std::filesystem::path& folder, const OpenRunner& runner) {
    if (folder.empty() || !folder.is_absolute()) return false;
    if (hasControlCharacter(folder.native())) return false;
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return startHandler(folder.string(), runner);
}

std::optional<std::filesystem::path> folderInside(const std::filesystem::path& base, const std::string& text) {
    namespace fs = std::filesystem;
    if (text.empty() || base.empty() || hasControlCharacter(text)) return std::nullopt;
    const fs::path relative(text);
    if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
    for (const auto& part : relative)
        if (part == "..") return std::nullopt;
    std::error_code ec;
    const fs::path realBase = fs::canonical(base, ec);
    if (ec) return std::nullopt;
    const fs::path real = fs::canonical(base / relative, ec);
    if (ec || !fs::is_directory(real, ec) || ec) return std::nullopt;
    // Strictly below the base: every part of the base's path, then at least one more.
    auto [baseEnd, realAt] = std::mismatch(realBase.begin(), realBase.end(), real.begin(), real.end());
    if (baseEnd != realBase.end() || realAt == real.end()) return std::nullopt;
    return real;
}

std::optional<std::string> findOpenHandler() {
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // Empty and relative entries of PATH are skipped, and the first candidate that access reports
    // executable is returned.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = dir + "/xdg-open";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace platform
