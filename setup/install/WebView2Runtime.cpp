/*
 * Finds which runtime packages from the installer's embedded list are missing by asking
 * dpkg-query, and installs them through apt-get in two passes, a download-only pass and then an
 * install pass, each turning apt's status lines into progress. RuntimePackages feeds
 * MissingRuntimePackages, which IsWebView2Installed and EnsureWebView2Runtime both call;
 * EnsureWebView2Runtime calls it once more after installing to confirm the result. A failing step
 * is reported three ways: to the progress page through the PageMessageSender, in the progress
 * text, and by opening a help page.
 */
#include "setup/install/WebView2Runtime.h"

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "setup/common/SetupContext.h"
#include "setup/install/SetupCommands.h"
#include "setup/install/SetupResources.h"

namespace {

// Debian package names: lower-case letters, digits, '+', '-', '.'; at least
// two characters, beginning with a letter or digit.
bool validPackageName(const std::string& name) {
    // A name must begin with a letter or digit, so no listed name can start with '-' and be taken
    // by apt-get or dpkg-query as an option; blank lines and "#" lines fail here too.
    if (name.size() < 2 || !(std::islower(static_cast<unsigned char>(name[0])) ||
                             std::isdigit(static_cast<unsigned char>(name[0]))))
        return false;
    for (char c : name)
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
              c == '-' || c == '.'))
            return false;
    return true;
}

// A command counts as successful only when it started, did not time out and exited with 0.
bool succeeded(const platform::RunResult& r) { return r.started && !r.timedOut && r.exitCode == 0; }

// A whole field that is a number.
bool number(const std::string& field, double& value) {
    if (field.empty()) return false;
    char* end = nullptr;
    value = std::strtod(field.c_str(), &end);
    // strtod stops at the first character it cannot use, and the whole field must be used: "40.5"
    // passes, but "40%" or "amd64" fail.
    return end && *end == '\0';
}

// apt's machine-readable status ("dlstatus:" or "pmstatus:", the item (a
// package may carry ":<arch>"), the percentage and a text) shown as the
// step's progress between `from` and `to`.
std::function<void(const std::string&)> showAptStatus(const char* kind, int from, int to) {
    // The kind is copied into the lambda with its colon added, so "dlstatus" matches only lines
    // that begin with "dlstatus:".
    return [kind = std::string(kind) + ":", from, to](const std::string& line) {
        if (line.compare(0, kind.size(), kind) != 0) return;
        size_t at = line.find(':', kind.size());  // after the item
        double value = 0;
        // The percentage is taken from the first numeric field after the item; when the field
        // after the item is not a number, it is treated as the architecture and the next field is
        // tried, at most two fields in all.
        for (int field = 0; field < 2 && at != std::string::npos; ++field) {
            const size_t next = line.find(':', at + 1);
            if (next == std::string::npos) return;
            if (number(line.substr(at + 1, next - at - 1), value)) {
                // The negated test also rejects NaN, which strtod returns for "nan".
                if (!(value >= 0 && value <= 100)) return;
                // Example: "dlstatus:libfoo:40:Downloading" with from 0 and to 8 gives 0 + int(40
                // * 8 / 100) = 3; at 100 the result is 8, which the next line holds at 7.
                const int progress = from + static_cast<int>(value * (to - from) / 100);
                SetInstallProgress(progress < to ? progress : to - 1, line.substr(next + 1));
                return;
            }
            at = next;  // the package's architecture
        }
    };
}

std::vector<std::string> aptInstall(const std::vector<std::string>& packages, bool downloadOnly) {
    // "--no-upgrade" leaves packages that are already present as they are; APT::Status-Fd=1 puts
    // the machine-readable status on standard output, where showAptStatus reads it line by line;
    // the lock timeout lets apt-get wait up to 300 seconds for another package manager instead of
    // failing at once.
    std::vector<std::string> argv = {"apt-get", "install", "-y", "-q", "--no-install-recommends", "--no-upgrade",
                                     "-o", "APT::Status-Fd=1", "-o", "DPkg::Lock::Timeout=300"};
    if (downloadOnly) {
        argv.push_back("--download-only");
    } else {
        // Configuration files the user changed stay as they are, unasked.
        argv.insert(argv.end(), {"-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"});
    }
    // "--" ends the options, so everything after it is read only as a package name.
    argv.push_back("--");
    argv.insert(argv.end(), packages.begin(), packages.end());
    return argv;
}

}  // namespace

std::vector<std::string> RuntimePackages() {
    std::vector<std::string> packages;
    if (auto module = ProgramResources()) {
        if (auto bytes = module->Find(kRuntimePackagesId, ResourceType::SetupFiles, 0); bytes && bytes->data) {
            std::istringstream lines(std::string(static_cast<const char*>(bytes->data), bytes->size));
            std::string line;
            std::set<std::string> seen;
            while (std::getline(lines, line)) {
                while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
                if (validPackageName(line) && seen.insert(line).second) packages.push_back(line);
            }
        }
    }
    // With no module, no list resource or no valid line, the web view package alone is needed.
    if (packages.empty()) packages.push_back(kWebViewPackage);
    return packages;
}

std::vector<std::string> MissingRuntimePackages() {
    const std::vector<std::string> packages = RuntimePackages();
    // The escaped backslash reaches dpkg-query as "\n", which it turns into one line per package,
    // such as "libfoo:amd64 installed".
    std::vector<std::string> argv = {"dpkg-query", "-W", "-f=${binary:Package} ${db:Status-Status}\\n", "--"};
    argv.insert(argv.end(), packages.begin(), packages.end());
    // dpkg-query ends with 1 when a name is unknown to it; its lines still count.
    auto result = RunSetupCommand(argv, std::chrono::minutes(1));
    std::set<std::string> installed;
    // A command that does not start gives no lines, so every package is reported missing.
    std::istringstream lines(result.started ? result.out : std::string());
    std::string line;
    while (std::getline(lines, line)) {
        const size_t blank = line.find(' ');
        // Only the exact status "installed" counts; a package left as "config-files" or
        // "half-installed" stays on the missing list.
        if (blank == std::string::npos || line.compare(blank + 1, std::string::npos, "installed") != 0) continue;
        std::string name = line.substr(0, blank);
        name = name.substr(0, name.find(':'));  // "libfoo:amd64"
        installed.insert(name);
    }
    std::vector<std::string> missing;
    // The missing packages keep the order of the list.
    for (const auto& p : packages)
        if (!installed.count(p)) missing.push_back(p);
    return missing;
}

bool IsWebView2Installed() { return MissingRuntimePackages().empty(); }

bool EnsureWebView2Runtime(const PageMessageSender& page) {
    const std::vector<std::string> missing = MissingRuntimePackages();
    if (missing.empty()) return true;
    SetInstallProgress(0, "Start to install WebView2 runtime.");

    auto fail = [&](int kind) {
        // The kind goes as wParam with lParam 0; nothing is sent when no sender was given.
        if (page) page(kInstallErrorMessage, static_cast<std::uintptr_t>(kind), 0);
    };

    // Current package lists first; without a network the cached ones may still do.
    RunSetupCommand({"apt-get", "update", "-q", "-o", "DPkg::Lock::Timeout=300"}, kPackageCommandTimeout);
    // The download pass fetches every archive before anything on the system changes, and maps
    // apt's download percentage onto 0 to 8; the install pass then maps dpkg's status onto 8 to
    // 10.
    if (!succeeded(RunSetupCommandLines(aptInstall(missing, true), kPackageCommandTimeout,
                                        showAptStatus("dlstatus", 0, 8)))) {
        fail(kErrorWebViewDownload);
        SetInstallProgress(5, "Failed to download WebView2 installer. Please check your network connection.");
        OpenPageAsUser(kWebViewHelpPage);
        return false;
    }
    SetInstallProgress(8, "WebView2 installer downloaded successfully. Start to install.");

    if (!succeeded(RunSetupCommandLines(aptInstall(missing, false), kPackageCommandTimeout,
                                        showAptStatus("pmstatus", 8, 10)))) {
        fail(kErrorWebViewInstall);
        SetInstallProgress(8, "WebView2 installation failed. Please install it manually.");
        OpenPageAsUser(kWebViewHelpPage);
        return false;
    }
    SetInstallProgress(10, "WebView2 installed successfully.");

    // The package state is queried again rather than relying on apt-get's exit code, so a package
    // that dpkg does not list as installed still fails the step.
    if (!IsWebView2Installed()) {
        fail(kErrorWebViewMissing);
        SetInstallProgress(10, "WebView2 installed but not detected. OS version may be incompatible.");
        OpenPageAsUser(kFeedbackPage);
        return false;
    }
    return true;
}
