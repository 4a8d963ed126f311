// Uninst: the uninstaller, without any toolkit. Started by the user it runs
// its pages' program (UninstPages beside it), which starts Uninst again
// through pkexec as the worker (kWorkerArgument): root, no display; it moves
// itself out of the install folder and removes the product. Started as root
// on a user's behalf, it runs the worker itself and its pages as that user.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/KnownFolders.h"
#include "setup/common/SetupProtocol.h"
#include "setup/common/SetupWorkerLink.h"
#include "setup/uninstall/UninstallSplit.h"

namespace fs = std::filesystem;

namespace {

int startPages(const std::vector<std::string>& commandLine, const std::optional<PagesChild>& fds) {
    std::error_code error;
    const auto self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        std::fprintf(stderr, "Uninst: its own program file cannot be found\n");
        return 1;
    }
    std::vector<std::string> args = {std::string(kUninstallerOption) + self.string()};
    args.insert(args.end(), commandLine.begin() + 1, commandLine.end());
    return ExecPages("Uninst", (self.parent_path() / kUninstallPagesName).string(), nullptr, args, fds,
                     kUninstallWorkerFdsOption);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> commandLine(argv, argv + argc);
    // First thing, while this is the only thread.
    auto role = TakeSetupRole(commandLine, "Uninst");
    if (!role) return 1;
    const bool worker = role->worker;
    std::optional<PagesChild>& pages = role->pages;
    std::setlocale(LC_ALL, "");
    if (!worker) return startPages(commandLine, pages);
    if (!pages) return RunUninstallWorker(std::move(commandLine));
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
