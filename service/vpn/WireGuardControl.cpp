/*
 * Drives the WireGuard tunnel program and the wg and ip tools for the service. It writes the
 * tunnel's file, installs and uninstalls the tunnel, reads transfer counters and waits for an
 * interface or tunnel to disappear. Every command goes through run, which resolves argv[0] with
 * checkedProgram and hands it to the runner. The runner, clock and sleep come from the options and
 * default to a real process, steady_clock and sleep_until, so pollUntil's waits can be driven
 * without real time. refusals_ logs a program's refusal once, until the program is found without
 * one.
 */
#include "service/vpn/WireGuardControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/Properties.h"
#include "common/SafeFormat.h"
#include "platform/FileIo.h"
#include "platform/Process.h"
#include "platform/wireguard/Tunnel.h"
#include "platform/wireguard/TunnelConfig.h"
#include "service/core/util/SystemUtils.h"
#include "service/core/log/Logging.h"

namespace fs = std::filesystem;
namespace wgp = platform::wireguard;

// Three paths under `dir`, in the order of WireGuardPaths' members.
WireGuardPaths WireGuardPaths::under(const fs::path& dir) {
    return {dir / "wireGuard" / "wireguard", dir / "wireGuard" / "wg", dir / "Config" / "wireguard"};
}

namespace {

// Starts the program at the path the trust check gave, in a fixed environment.
CommandOutput runReal(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    // A timeout reports exit code -1, which no success check accepts. Standard output comes before
    // standard error in `output`, so the "does not exist" checks see either stream.
    platform::SpawnOptions options;
    options.environment = platform::ChildEnvironment::Fixed;
    platform::RunResult r = platform::runProcess(argv, timeout, options);
    CommandOutput out;
    out.started = r.started;
    out.exitCode = r.timedOut ? -1 : r.exitCode;
    out.output = r.out + r.err;
    return out;
}

// Used only for the log. An argument that is empty or holds a space, tab or quote is wrapped in
// quotes: {"wg","show","my conf"} gives wg show "my conf".
std::string commandLine(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a.find_first_of(" \t\"") == std::string::npos && !a.empty() ? a : "\"" + a + "\"";
    }
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The helper's last line, which says why the tunnel's DNS servers were not applied.
std::string dnsNotAppliedLine(const std::string& output) {
    // Trailing newlines, carriage returns and spaces are dropped first, so a final "\n" does not
    // make the last line empty.
    std::string text = output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    const auto nl = text.rfind('\n');
    std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
    if (line.rfind(wgp::kDnsNotApplied, 0) != 0) line = wgp::kDnsNotApplied + std::string("the tunnel program gave no reason");
    return line;
}

bool parseU64(const std::string& s, uint64_t& v) {
    // Digits only, so "-1", "+5" and "1e3" are refused. A value above 2^64-1 makes from_chars
    // report out of range and returns false.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

WireGuardControl::WireGuardControl(WireGuardPaths paths, WireGuardControlOptions options)
    : paths_(std::move(paths)), options_(std::move(options)) {
    // Each unset hook gets its real counterpart, so tests can set only the ones they need.
    if (!options_.runner) options_.runner = runReal;
    if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
    if (!options_.sleepUntil)
        options_.sleepUntil = [](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); };
}

std::optional<std::string> WireGuardControl::checkedProgram(const std::string& program) {
    // The program folder's wireguard and wg are named by their path; the
    // system's programs by their name, looked for in the system's folders.
    if (program.find('/') != std::string::npos) {
        // A name with a '/' is checked as a path, and the checked path replaces it in the command.
        auto trusted = trustedProgramPath(program, program, nullptr, &refusals_);
        if (!trusted) return std::nullopt;
        return trusted->string();
    }
    std::string refused;
    std::string found = wgp::findProgram(program, &refused);
    // A refusal is logged only the first time for its program and reason. A path found despite a
    // refusal is still returned, but the refusal is not cleared.
    if (!refused.empty() && refusals_.firstTime(program, refused))
        QLOG_CRITICAL << safeFormat("[VPN] {} not started: {}", program, refused);
    if (found.empty()) return std::nullopt;
    if (refused.empty()) refusals_.cleared(program);
    return found;
}

CommandOutput WireGuardControl::run(const std::vector<std::string>& argv) {
    // Every program passes the trust check and starts at its resolved path,
    // whoever runs it.
    if (argv.empty()) return {};
    auto program = checkedProgram(argv[0]);
    if (!program) return {};
    std::vector<std::string> checked = argv;
    checked[0] = *program;
    return options_.runner(checked, options_.commandTimeout);
}

// Polls `gone` until it is true or the limit passes; `gone` gets the poll's number.
template <typename Poll>
std::optional<std::chrono::milliseconds> WireGuardControl::pollUntil(Poll gone) {
    const auto& h = options_;
    auto start = h.now();
    // The time taken is measured to the start of the successful poll. After each failed poll, the
    // wait is pollInterval counted from its end. Example: interval 100 ms, success on poll 2,
    // about 200 ms plus the polls' own time. A waitLimit of zero or less runs no poll.
    for (int i = 0; h.now() - start < h.waitLimit; ++i) {
        auto pollStart = h.now();
        if (gone(i)) return std::chrono::duration_cast<std::chrono::milliseconds>(pollStart - start);
        h.sleepUntil(h.now() + h.pollInterval);
    }
    return std::nullopt;
}

std::string WireGuardControl::wireGuardTunnelName() {
    const std::string& name = options_.tunnelName;
    // An empty name silently uses the default. A bad name uses it too, with one error logged per
    // object.
    if (name.empty()) return kWireGuardTunnelName;
    if (wgp::isInterfaceName(name)) return name;
    if (!warnedName_.exchange(true))
        QLOG_ERROR << "[VPN] wireguard.tunnelName is no interface name (1 to 15 of letters, digits, _=+.-); using "
                   << kWireGuardTunnelName;
    return kWireGuardTunnelName;
}

// A program that did not start gives "", the same as empty output. parseTransferOutput treats ""
// as no reading.
std::string WireGuardControl::runHiddenCommand(const std::vector<std::string>& argv) {
    CommandOutput r = run(argv);
    return r.started ? r.output : std::string();
}

bool WireGuardControl::writeWireGuardConfigFile(const std::string& tunnelName, const wgp::TunnelConfig& config) {
    try {
        // Checked here because the name becomes the file name under configDir.
        if (!wgp::isInterfaceName(tunnelName)) {
            QLOG_ERROR << "[VPN] Refused WireGuard tunnel name (1 to 15 of letters, digits, _=+.-)";
            return false;
        }
        std::error_code ec;
        // chmod runs even on an existing folder, so looser rights left there are narrowed.
        fs::create_directories(paths_.configDir, ec);
        if (ec || !fs::is_directory(paths_.configDir)) return false;
        // The folder holds private keys: owner only.
        if (chmod(paths_.configDir.c_str(), 0700) != 0) return false;

        // A failed write never leaves a half file behind. Written anew before
        // each install, it need not outlast a crash: the connect does not wait
        // for the disk.
        return platform::replaceFile(paths_.configDir / (tunnelName + ".conf"), wgp::writeTunnelConfig(config), 0600);
    } catch (const std::exception&) {
        return false;
    }
}

bool WireGuardControl::installTunnelService(const std::string& tunnelName, std::string* dnsWarning) {
    if (dnsWarning) dnsWarning->clear();
    if (!wgp::isInterfaceName(tunnelName)) return false;
    std::vector<std::string> argv = {paths_.wireGuardExe.string(), "/installtunnelservice",
                                     (paths_.configDir / (tunnelName + ".conf")).string()};
    QLOG_INFO << safeFormat("[VPN] installTunnelService cmd: {}", commandLine(argv));
    CommandOutput r = run(argv);
    QLOG_INFO << safeFormat("[VPN] installTunnelService cmd result : {}", r.output);
    if (!r.started) return false;
    // The tunnel runs but its DNS servers were not applied. This counts as installed, and the
    // reason is handed back.
    if (r.exitCode == wgp::kExitDnsNotApplied) {
        if (dnsWarning) *dnsWarning = dnsNotAppliedLine(r.output);
        return true;
    }
    return r.exitCode == 0;
}

bool WireGuardControl::uninstallTunnelService(const std::string& tunnelName) {
    if (!wgp::isInterfaceName(tunnelName)) return false;
    std::vector<std::string> argv = {paths_.wireGuardExe.string(), "/uninstalltunnelservice", tunnelName};
    QLOG_INFO << safeFormat("[VPN] uninstallTunnelService cmd: {}", commandLine(argv));
    CommandOutput r = run(argv);
    QLOG_INFO << safeFormat("[VPN] uninstallTunnelService cmd result : {}", r.output);
    return r.started && r.exitCode == 0;
}

std::string WireGuardControl::wgShow() { return runHiddenCommand({paths_.wgExe.string(), "show"}); }

std::string WireGuardControl::wgShowTransfer(const std::string& interfaceName) {
    return runHiddenCommand({paths_.wgExe.string(), "show", interfaceName, "transfer"});
}

// The first line with at least three words whose second and third are unsigned decimals wins. For
// "<key> 1024 2048", rx is 1024 and tx is 2048. On false, rx and tx are left untouched.
bool parseTransferOutput(const std::string& output, uint64_t& rx, uint64_t& tx) {
    if (output.empty() || output.find("Unable to access interface") != std::string::npos) return false;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        auto w = words(line);
        uint64_t r = 0, t = 0;
        if (w.size() >= 3 && parseU64(w[1], r) && parseU64(w[2], t)) {
            rx = r;
            tx = t;
            return true;
        }
    }
    return false;
}

std::vector<std::string> WireGuardControl::listTunnelAdapters() {
    const std::string tunnelName = wireGuardTunnelName();
    std::vector<std::string> names;
    std::error_code ec;
    // A substring match: with "wg0", both "wg0" and "wg01" are listed. A missing folder ends the
    // loop with an empty list, and sorting fixes the removal order.
    for (fs::directory_iterator it(options_.netClassDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.find(tunnelName) != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void WireGuardControl::removeResidualAdapters() {
    auto names = listTunnelAdapters();
    // Left-overs, each tried once: its command and answer are in the log.
    for (const auto& name : names)
        if (!uninstallTunnelService(name)) static_cast<void>(removeTunnelDirectly(name));
    QLOG_INFO << safeFormat("[VPN] Removed {} WireGuard adapters", names.size());
}

bool WireGuardControl::removeTunnelDirectly(const std::string& tunnelName) {
    QLOG_WARNING << safeFormat("[VPN] Removing WireGuard tunnel {} without the tunnel program", tunnelName);
    wgp::TunnelSystem sys = wgp::TunnelSystem::real();
    // The system's programs go through the same checks and runner as the
    // service's other commands; the removal starts no other.
    sys.run = [this](const std::vector<std::string>& argv, const std::vector<std::string>&) {
        CommandOutput r = run(argv);
        platform::RunResult result;
        result.started = r.started;
        result.exitCode = r.exitCode;
        result.out = r.output;
        return result;
    };
    sys.runWithStdin = [](const std::vector<std::string>&, const std::string&) { return platform::RunResult{}; };
    sys.findProgram = [this](const std::string& name) { return checkedProgram(name).value_or(""); };
    sys.say = [](const std::string& line) { QLOG_INFO << safeFormat("[VPN] {}", line); };
    sys.error = [](const std::string& line) { QLOG_CRITICAL << safeFormat("[VPN] {}", line); };
    // The link and its rules are asked of `ip` too, as interfaceExists asks
    // afterwards: one source decides whether the tunnel is gone.
    sys.linkExists = nullptr;
    sys.rulesToTable = nullptr;
    const bool removed = wgp::uninstallTunnel(tunnelName, sys);
    if (!removed) QLOG_CRITICAL << safeFormat("[VPN] WireGuard tunnel {} could not be removed", tunnelName);
    return removed;
}

bool WireGuardControl::interfaceExists(const std::string& interfaceName) {
    CommandOutput r = run({"ip", "link", "show", "dev", interfaceName});
    // Unknown (ip not started, another error) counts as there: nothing is
    // taken for gone that was not seen gone.
    return !(r.started && r.exitCode != 0 && r.output.find("does not exist") != std::string::npos);
}

bool WireGuardControl::waitForInterfaceDown(const std::string& interfaceName) {
    // Only our interface counts; other WireGuard interfaces may stay.
    auto took = pollUntil([&](int) {
        CommandOutput r = run({paths_.wgExe.string(), "show", "interfaces"});
        if (!r.started) return true;
        auto names = words(r.output);
        return std::find(names.begin(), names.end(), interfaceName) == names.end();
    });
    if (took) {
        QLOG_CRITICAL << safeFormat("[VPN] Duration of `waitForInterfaceDown()` : {}", took->count());
        return true;
    }
    QLOG_CRITICAL << safeFormat("[VPN] Timeout waiting for WireGuard interface {} down", interfaceName);
    return false;
}

bool WireGuardControl::waitForServiceDeleted(const std::string& tunnelName) {
    bool noAccess = false;
    auto took = pollUntil([&](int poll) {
        CommandOutput r = run({"ip", "link", "show", "dev", tunnelName});
        // Only a first poll whose ip does not start ends the wait as failed. Later unstarted polls
        // just count as not yet gone.
        if (!r.started && poll == 0) {
            noAccess = true;
            return true;
        }
        return r.started && r.exitCode != 0 && r.output.find("does not exist") != std::string::npos;
    });
    if (noAccess) {
        QLOG_CRITICAL << "[VPN] Failed to open Service Control Manager";
        return false;
    }
    if (took) return true;
    QLOG_CRITICAL << safeFormat("[VPN] Timeout waiting for service {} to be deleted", tunnelName);
    return false;
}
