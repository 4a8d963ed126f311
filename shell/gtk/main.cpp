// Quon: the desktop program. One instance per user; a second start hands its
// command line to the first and ends. The window is undecorated (the page
// draws its own title bar) and hosts the web view of the service's web
// application; the tray item offers open, settings and exit.
#include <cstdio>
#include <string>
#include <vector>

#include "common/Properties.h"
#include "platform/Instance.h"
#include "shell/LocalSettings.h"
#include "shell/MainWindow.h"
#include "shell/gtk/DesktopHost.h"
#include "shell/gtk/DesktopProcess.h"
#include "shell/gtk/DesktopRuntime.h"

namespace {

using namespace desktop;

int secondStart(const platform::InstanceLock& lock, const std::vector<std::string>& arguments) {
    // No answer: the first instance is still starting or already ending; this
    // start has nothing more to do either way.
    static_cast<void>(platform::InstanceChannel::send(kInstanceName, lock.folder(), handOverMessage(arguments)));
    return 0;
}

// One run, made once the single-instance lock is held: the process, then the
// runtime in the program folder; they end in reverse order.
int firstStart(int argc, char** argv, const std::vector<std::string>& arguments, const platform::InstanceLock& lock) {
    try {
        DesktopHost host;
        DesktopProcess process(host, programFolder(), argc, argv, lock);
        // QuonService.properties beside the program; the database's protection comes from it.
        ProgramSettings settings = ProgramSettings::inFolder(programFolder());
        DesktopRuntime runtime(host, process.logger(), settings, programFolder(), arguments);
        return runtime.serve();
    } catch (const DesktopStartEnded& ended) {
        return ended.exitCode;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);

    platform::InstanceLock lock(kInstanceName);
    if (lock.state() == platform::InstanceLock::State::TakenByOther) return secondStart(lock, arguments);
    if (lock.state() == platform::InstanceLock::State::Failed)
        std::fprintf(stderr, "Quon: cannot take the single-instance lock; a second start will not find this one\n");
    return firstStart(argc, argv, arguments, lock);
}
