// UninstPages: the uninstaller's pages, run as the user by Uninst (which
// hands it its own path and, when it runs the worker itself, the pipes to it).
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "setup/common/SetupWorkerLink.h"
#include "setup/uninstall/UninstallSplit.h"

int main(int argc, char** argv) {
    std::vector<std::string> commandLine = {argc > 0 ? argv[0] : "Uninst"};
    std::string uninstaller;
    std::optional<WorkerProcess> worker;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind(kUninstallerOption, 0) == 0) uninstaller = a.substr(std::string(kUninstallerOption).size());
        else if (a.rfind(kUninstallWorkerFdsOption, 0) == 0)
            worker = WorkerFromFds(a.substr(std::string(kUninstallWorkerFdsOption).size()));
        else commandLine.push_back(a);
    }
    if (uninstaller.empty() && !worker) {
        std::fprintf(stderr, "Uninst: start Uninst, not its pages\n");
        return 1;
    }
    std::setlocale(LC_ALL, "");
    return RunUninstallPages(uninstaller, worker);
}
