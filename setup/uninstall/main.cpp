// Uninst: the uninstaller. Without arguments it starts a copy of itself from
// a private temporary folder; that copy asks for confirmation and removes the
// product.
#include <clocale>
#include <string>
#include <utility>
#include <vector>

#include "setup/common/InstallFlow.h"
#include "setup/common/SetupProcesses.h"
#include "setup/uninstall/UninstallApp.h"

int main(int argc, char** argv) {
    // First thing, while this is the only thread: the display handed over is
    // taken, and nothing of the desktop's services is started for a run as root.
    std::vector<std::string> commandLine(argv, argv + argc);
    std::vector<EnvironmentChange> changed = TakeHandOverOptions(commandLine);
    for (auto& change : PrepareElevatedEnvironment()) changed.push_back(std::move(change));
    std::setlocale(LC_ALL, "");

    UninstallMachine host;
    UninstallProgram program(host);
    program.Context().ChangedEnvironment = std::move(changed);
    RealUninstallPages pages(program.Run());
    CUninstallApp app(pages, program);
    app.InitInstance(commandLine);
    app.ExitInstance();
    return app.m_exitCode;
}
