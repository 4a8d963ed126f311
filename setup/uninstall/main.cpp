// Uninst: the uninstaller. Started by the user it shows its pages and starts
// its worker through pkexec; the worker (kWorkerArgument) runs as root
// without a display, moves itself out of the install folder and removes the
// product. Started as root on a user's behalf, it runs the worker itself and
// its pages as that user.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/KnownFolders.h"
#include "setup/common/SetupProtocol.h"
#include "setup/common/SetupWorkerLink.h"
#include "setup/uninstall/UninstallSplit.h"

int main(int argc, char** argv) {
    std::vector<std::string> commandLine(argv, argv + argc);
    bool worker = commandLine.size() > 1 && commandLine[1] == kWorkerArgument;
    if (worker) commandLine.erase(commandLine.begin() + 1);
    // First thing, while this is the only thread.
    std::optional<PagesChild> pages;
    if (!worker && ::geteuid() == 0 && platform::invokingUser()) {
        pages = ForkPagesAsInvokingUser("Uninst");
        if (!pages) return 1;
        worker = pages->pid > 0;
    }
    if (worker && !PrepareWorkerProcess()) {
        std::fprintf(stderr, "Uninst: its worker cannot protect itself from other programs\n");
        return 1;
    }
    std::setlocale(LC_ALL, "");
    if (!pages) return worker ? RunUninstallWorker(std::move(commandLine)) : RunUninstallPages(commandLine);
    if (pages->pid == 0) return RunUninstallPages(commandLine, WorkerProcess{-1, pages->out, pages->in});
    // The worker's own run (its relocated copy keeps these descriptors as
    // its standard input and output).
    ::dup2(pages->in, 0);
    ::dup2(pages->out, 1);
    ::close(pages->in);
    ::close(pages->out);
    const int code = RunUninstallWorker({commandLine.front()});
    ::close(0);
    ::close(1);
    (void)WaitForWorker(pages->pid);  // the pages close first
    return code;
}
