// InstallPages: the installer's pages, run as the user from Install's
// payload (Install hands it its own path, the privacy page and, when it
// runs the worker itself, the pipes to it).
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "setup/common/SetupWorkerLink.h"
#include "setup/install/InstallSplit.h"

int main(int argc, char** argv) {
    std::vector<std::string> commandLine = {argc > 0 ? argv[0] : "Install"};
    PagesStart start;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind(kInstallerOption, 0) == 0) start.installer = a.substr(std::string(kInstallerOption).size());
        else if (a.rfind(kPrivacyOption, 0) == 0) start.privacyPage = a.substr(std::string(kPrivacyOption).size());
        else if (a.rfind(kWorkerFdsOption, 0) == 0) start.worker = WorkerFromFds(a.substr(std::string(kWorkerFdsOption).size()));
        else commandLine.push_back(a);
    }
    if (start.installer.empty() && !start.worker) {
        std::fprintf(stderr, "Install: start Install, not its pages\n");
        return 1;
    }
    std::setlocale(LC_ALL, "");
    return RunInstallPages(commandLine, start);
}
