// Install: the installer, without any toolkit. Started by the user it
// releases the privacy page and runs its pages' program from memory, which
// starts Install again through pkexec as the worker (kWorkerArgument): root,
// no display, the single-instance lock and the installation. Started as root
// on a user's behalf, it runs the worker itself and its pages as that user.
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/KnownFolders.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupProtocol.h"
#include "setup/common/SetupWorkerLink.h"
#include "setup/install/InstallSplit.h"
#include "setup/install/SetupResources.h"
#include "setup/payload/GResourceModule.h"

namespace fs = std::filesystem;

namespace {

// The privacy page of the first pass's language in a folder of its own;
// its path, empty when it cannot be released (the page then shows none).
std::string releasePrivacyPage(const ResourceModule& resources) {
    const unsigned language = static_cast<unsigned>(FirstPassLanguage());
    auto page = resources.Find(kPrivacyPageId, ResourceType::Html, language);
    std::string folder = (platform::knownFolder(platform::KnownFolder::Temp) / "quon-pages-XXXXXX").string();
    if (!page || !::mkdtemp(folder.data())) return {};
    const fs::path file = fs::path(folder) / PrivacyFileName(language);
    std::ofstream out(file, std::ios::binary);
    out.write(static_cast<const char*>(page->data), static_cast<std::streamsize>(page->size));
    return out ? file.string() : std::string();
}

int startPages(const std::vector<std::string>& commandLine, const ResourceModule& resources,
               const std::optional<PagesChild>& fds) {
    std::error_code error;
    const auto self = fs::read_symlink("/proc/self/exe", error);
    auto program = resources.Find(kInstallPagesId, ResourceType::SetupFiles, 0);
    if (error || !program) {
        std::fprintf(stderr, "Install: its pages' program cannot be found\n");
        return 1;
    }
    const std::string image(static_cast<const char*>(program->data), program->size);
    std::vector<std::string> args = {std::string(kInstallerOption) + self.string(),
                                     std::string(kPrivacyOption) + releasePrivacyPage(resources)};
    args.insert(args.end(), commandLine.begin() + 1, commandLine.end());
    return ExecPages("Install", "Install", &image, args, fds, kWorkerFdsOption);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> commandLine(argv, argv + argc);
    // First thing, while this is the only thread.
    auto role = TakeSetupRole(commandLine, "Install");
    if (!role) return 1;
    const bool worker = role->worker;
    std::optional<PagesChild>& pages = role->pages;
    std::setlocale(LC_ALL, "");

    auto resources = PayloadResources();
    if (!resources) {
        std::fprintf(stderr, "Install: the resources this program carries cannot be read\n");
        return 1;
    }
    if (!worker) return startPages(commandLine, *resources, pages);
    if (!pages) return RunInstallWorker(commandLine, std::move(resources));
    const int code = RunInstallWorker(commandLine, std::move(resources), pages->in, pages->out);
    ::close(pages->out);
    ::close(pages->in);
    (void)WaitForWorker(pages->pid);  // the pages close first
    return code;
}
