// Install: the installer. It starts itself again as root when needed, takes
// the single-instance lock and runs the installation pages in order.
#include <clocale>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "setup/common/InstallFlow.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupContext.h"
#include "setup/install/InstallApp.h"
#include "setup/payload/GResourceModule.h"

int main(int argc, char** argv) {
    // First thing, while this is the only thread: the display handed over is
    // taken, and nothing of the desktop's services is started for a run as root.
    std::vector<std::string> commandLine(argv, argv + argc);
    std::vector<EnvironmentChange> changed = TakeHandOverOptions(commandLine);
    for (auto& change : PrepareElevatedEnvironment()) changed.push_back(std::move(change));
    std::setlocale(LC_ALL, "");

    auto resources = PayloadResources();
    if (!resources) {
        std::fprintf(stderr, "Install: the resources this program carries cannot be read\n");
        return 1;
    }

    InstallMachine host;
    InstallProgram program(host);
    SetupContext& ctx = program.Context();
    ctx.ChangedEnvironment = std::move(changed);
    ctx.Resources = std::move(resources);
    RealInstallPages pages(program.Run());
    CInstallApp app(pages, program);
    app.InitInstance(commandLine);
    app.ExitInstance();
    return app.m_exitCode;
}
