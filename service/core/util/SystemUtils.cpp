/*
 * Gives the service its own executable path and folder, two version texts, and the gate for the
 * programs it starts. The two path helpers keep their answer in function-local statics, so the
 * first call fixes it for the whole process. ProgramRefusals is a map from program to the last
 * refusal told, guarded by a mutex. trustedProgramPath uses it to log each refusal reason once,
 * and to forget the refusal once a start is allowed.
 */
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

bool ProgramRefusals::firstTime(const std::string& program, const std::string& problem) {
    std::lock_guard<std::mutex> lock(mutex_);
    // try_emplace inserts only when the program is new. For a known program, the same problem
    // stays silent, while a different one replaces the stored one and is told.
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
    // Written before any return, so callers also get false for a program that exists but is
    // refused.
    if (missing) *missing = trust.missing;
    if (trust.missing) return std::nullopt;
    if (!trust.trusted()) {
        if (!told || told->firstTime(program.string(), trust.problem))
            QLOG_CRITICAL << safeFormat("[VPN] {} not started: {}", what, trust.problem);
        return std::nullopt;
    }
    // Forgets any past refusal, so a later refusal of this program is logged again even when the
    // reason is the same.
    if (told) told->cleared(program.string());
    return trust.resolved;
}

bool isPortInUse(int port) { return platform::isTcpPortTaken(port); }
