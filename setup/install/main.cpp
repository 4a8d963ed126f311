// Install: the installer. Started by the user it shows its pages and starts
// its worker through pkexec; the worker (kWorkerArgument) runs as root
// without a display, takes the single-instance lock and installs. Started
// as root on a user's behalf, it runs the worker itself and its pages as
// that user.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/KnownFolders.h"
#include "setup/common/SetupProtocol.h"
#include "setup/common/SetupWorkerLink.h"
#include "setup/install/InstallSplit.h"
#include "setup/payload/GResourceModule.h"

int main(int argc, char** argv) {
    std::vector<std::string> commandLine(argv, argv + argc);
    bool worker = commandLine.size() > 1 && commandLine[1] == kWorkerArgument;
    if (worker) commandLine.erase(commandLine.begin() + 1);
    // First thing, while this is the only thread.
    std::optional<PagesChild> pages;
    if (!worker && ::geteuid() == 0 && platform::invokingUser()) {
        pages = ForkPagesAsInvokingUser("Install");
        if (!pages) return 1;
        worker = pages->pid > 0;
    }
    if (worker && !PrepareWorkerProcess()) {
        std::fprintf(stderr, "Install: its worker cannot protect itself from other programs\n");
        return 1;
    }
    std::setlocale(LC_ALL, "");

    auto resources = PayloadResources();
    if (!resources) {
        std::fprintf(stderr, "Install: the resources this program carries cannot be read\n");
        return 1;
    }
    if (!pages) return worker ? RunInstallWorker(commandLine, std::move(resources))
                              : RunInstallPages(commandLine, std::move(resources));
    if (pages->pid == 0)
        return RunInstallPages(commandLine, std::move(resources), WorkerProcess{-1, pages->out, pages->in});
    const int code = RunInstallWorker(commandLine, std::move(resources), pages->in, pages->out);
    ::close(pages->out);
    ::close(pages->in);
    (void)WaitForWorker(pages->pid);  // the pages close first
    return code;
}
