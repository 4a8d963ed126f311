// The test build of PeerAgent (PeerAgentTestBuild, never installed or shipped)
// takes shorter limits from "PeerAgentTest.properties" beside the program:
// lines "<key>=<positive count>", keys as in kKeys. A line it cannot use ends
// the program, so a test never runs with a limit it did not get.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "common/Properties.h"
#include "peeragent/P2PManager.h"
#include "peeragent/engine/Session.h"
#include "test_support/AgentTestBuild.h"

namespace {

using Setter = std::function<void(long long)>;

// Each lambda keeps references to o and t, so the returned map must not outlive those two option
// structs.
std::map<std::string, Setter> settersFor(P2PManagerOptions& o, p2p_session_options& t) {
    using ms = std::chrono::milliseconds;
    return {
        {"workers", [&](long long v) { o.workers = static_cast<size_t>(v); }},
        {"retryEveryMs", [&](long long v) { o.retryEvery = ms(v); }},
        {"retryForMs", [&](long long v) { o.retryFor = ms(v); }},
        {"sessionLimitMs", [&](long long v) { o.sessionLimit = ms(v); }},
        {"connectTimeoutMs", [&](long long v) { o.client.connectTimeout = ms(v); }},
        {"detectDeadlineMs", [&](long long v) { t.detectDeadlineMs = static_cast<int>(v); }},
        {"stunTimeoutMs", [&](long long v) { t.stunTimeoutMs = static_cast<int>(v); }},
        {"natTypeWaitMs", [&](long long v) { t.natTypeWaitMs = static_cast<int>(v); }},
        {"pollIntervalMs", [&](long long v) { t.pollIntervalMs = static_cast<int>(v); }},
        {"punchTimeoutMs", [&](long long v) { t.punch.timeoutMs = static_cast<int>(v); }},
    };
}

// The reason goes to standard error and the program exits with status 2, so the caller never gets
// control back.
[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr, "PeerAgent test build: %s\n", why.c_str());
    std::exit(2);
}

}  // namespace

void applyTestTuning(const std::filesystem::path& programFolder, P2PManagerOptions& options,
                     p2p_session_options& timing) {
    const std::filesystem::path file = programFolder / agent_test_build::kTuningFile;
    std::error_code ec;
    // With no tuning file, or when its existence cannot be checked, every default stays as it was.
    if (!std::filesystem::exists(file, ec)) return;
    PropertyMap values;
    // A file that cannot be read or parsed ends the program instead of throwing to the caller.
    try {
        values = readPropertiesFile(file);
    } catch (const std::exception& e) {
        refuse(file.string() + ": " + e.what());
    }
    const std::map<std::string, Setter> setters = settersFor(options, timing);
    for (const auto& [key, text] : values) {
        auto setter = setters.find(key);
        long long value = 0;
        // The whole text must be a number: "300" gives 300, while in "300ms" parsing stops after
        // "300", stop falls short of the end, and the line is refused.
        auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Unknown keys and values of zero, below zero or above 86,400,000 are refused; the cap
        // also keeps every value within int for the setters that narrow it.
        if (setter == setters.end() || error != std::errc() || stop != text.data() + text.size() || value <= 0 ||
            value > 86'400'000)
            refuse("unusable line \"" + key + "=" + text + "\" in " + file.string());
        // Reached only when the key was found, so the setter iterator can be dereferenced here.
        setter->second(value);
    }
}
