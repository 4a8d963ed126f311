#include "setup/install/WebView2Runtime.h"

#include <sstream>
#include <string>

#include "setup/install/SetupCommands.h"
#include "setup/install/SetupContext.h"

bool IsWebView2Installed() {
    auto result = RunSetupCommand(
        {"dpkg-query", "-W", "-f=${db:Status-Status} ${Version}\\n", kWebViewPackage}, std::chrono::minutes(1));
    if (!result.started || result.exitCode != 0) return false;
    // One line per architecture of the package.
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string installed = "installed ";
        if (line.compare(0, installed.size(), installed) == 0 && line.size() > installed.size()) return true;
    }
    return false;
}

bool EnsureWebView2Runtime(const PageMessageSender& page) {
    if (IsWebView2Installed()) return true;
    SetInstallProgress(0, "Start to install WebView2 runtime.");

    auto succeeded = [](const platform::RunResult& r) { return r.started && !r.timedOut && r.exitCode == 0; };
    auto fail = [&](int kind) {
        if (page) page(kInstallErrorMessage, static_cast<std::uintptr_t>(kind), 0);
    };

    if (!succeeded(RunSetupCommand({"apt-get", "install", "-y", "--no-install-recommends", "--download-only",
                                    kWebViewPackage},
                                   kPackageCommandTimeout))) {
        fail(kErrorWebViewDownload);
        SetInstallProgress(5, "Failed to download WebView2 installer. Please check your network connection.");
        OpenPageAsUser(kWebViewHelpPage);
        return false;
    }
    SetInstallProgress(8, "WebView2 installer downloaded successfully. Start to install.");

    if (!succeeded(RunSetupCommand({"apt-get", "install", "-y", "--no-install-recommends", kWebViewPackage},
                                   kPackageCommandTimeout))) {
        fail(kErrorWebViewInstall);
        SetInstallProgress(8, "WebView2 installation failed. Please install it manually.");
        OpenPageAsUser(kWebViewHelpPage);
        return false;
    }
    SetInstallProgress(10, "WebView2 installed successfully.");

    if (!IsWebView2Installed()) {
        fail(kErrorWebViewMissing);
        SetInstallProgress(10, "WebView2 installed but not detected. OS version may be incompatible.");
        OpenPageAsUser(kFeedbackPage);
        return false;
    }
    return true;
}
