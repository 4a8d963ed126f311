#include "service/core/util/SystemUtils.h"

#include <cstdio>

#include "common/SafeFormat.h"
#include "platform/SafeFiles.h"
#include "platform/System.h"
#include "service/core/log/Logging.h"

std::filesystem::path getModulePath() {
    static const std::filesystem::path path = platform::executablePath();
    return path;
}

std::filesystem::path getExeDirectory() {
    static const std::filesystem::path dir = getModulePath().parent_path();
    return dir;
}

std::string getWindowsVersionText() {
    auto release = platform::kernelRelease();
    if (!release) return "Unknown";
    return "Linux Version: " + *release;
}

std::string getFileVersionText() {
    unsigned parts[4] = {0, 0, 0, 0};
    int n = std::sscanf(QUON_VERSION, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    if (n < 1) return "Unknown Version";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
    return buf;
}

std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.c_str());
    while (*s) {
        unsigned char c = *s;
        char32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return {};
        }
        ++s;
        for (int i = 0; i < extra; ++i, ++s) {
            if ((*s & 0xC0) != 0x80) return {};
            cp = (cp << 6) | (*s & 0x3F);
        }
        static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

bool ProgramRefusals::firstTime(const std::string& program, const std::string& problem) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = told_.try_emplace(program, problem);
    if (added) return true;
    if (it->second == problem) return false;
    it->second = problem;
    return true;
}

void ProgramRefusals::cleared(const std::string& program) {
    std::lock_guard<std::mutex> lock(mutex_);
    told_.erase(program);
}

std::optional<std::filesystem::path> trustedProgramPath(const std::filesystem::path& program, const std::string& what,
                                                        bool* missing, ProgramRefusals* told) {
    const platform::ProgramTrust trust = platform::checkProgramTrust(program);
    if (missing) *missing = trust.missing;
    if (trust.missing) return std::nullopt;
    if (!trust.trusted()) {
        if (!told || told->firstTime(program.string(), trust.problem))
            QLOG_CRITICAL << safeFormat("[VPN] {} not started: {}", what, trust.problem);
        return std::nullopt;
    }
    if (told) told->cleared(program.string());
    return trust.resolved;
}

bool isPortInUse(int port) { return platform::isTcpPortTaken(port); }
