#include "setup/common/SetupProcesses.h"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/FileIo.h"
#include "platform/Instance.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/ProcessTable.h"
#include "platform/ProductGroup.h"
#include "setup/common/SetupContext.h"

namespace fs = std::filesystem;

namespace {

SetupProcessHooks& hooks() {
    static SetupProcessHooks h;
    return h;
}

std::unique_ptr<platform::ServiceManager> openManager() {
    if (hooks().serviceManager) return hooks().serviceManager();
    return platform::openServiceManager(TheSetupContext().InstallFolder);
}

void serviceWait(std::chrono::milliseconds d) {
    if (hooks().serviceWait) hooks().serviceWait(d);
    else std::this_thread::sleep_for(d);
}

// The product group exists and holds the user who started the installer, so
// that user's desktop program reads the service's token. Below a test root
// the machine's account database gets no new group: a test brings its own.
void prepareProductGroup() {
    if (geteuid() != 0) return;
    const std::string group = platform::kDefaultProductGroup;
    if (platform::testRoot() ? !platform::groupId(group) : !platform::createGroup(group)) return;
    if (auto user = platform::invokingUser()) platform::addUserToGroup(user->name, group);
}

}  // namespace

void SetSetupProcessHooks(SetupProcessHooks h) { hooks() = std::move(h); }

bool FindProcessIdByName(const std::string& name, pid_t* pid) {
    auto found = platform::findProcessesByName(name);
    if (found.empty()) return false;
    if (pid) *pid = found.front();
    return true;
}

bool KillProcessByName(const std::string& name) {
    for (int ended = 0; ended < 100; ++ended) {
        pid_t pid = 0;
        if (!FindProcessIdByName(name, &pid)) break;
        platform::killPidGuarded(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool IsGuiNotRunning() {
    pid_t pid = 0;
    return !FindProcessIdByName(kGuiProgramName, &pid) || pid == 0;
}

bool StopAllProcesses() {
    KillProcessByName(kGuiProgramName);
    KillProcessByName(kPeerAgentProgramName);
    StopAndDeleteVpnService();
    KillProcessByName(kServiceProgramName);
    return true;
}

void KillGuiProcessTree() {
    for (pid_t pid : platform::findProcessesByName(kGuiProgramName)) platform::killProcessTree(pid);
}

bool RegisterVpnService(const std::string& programPath) {
    auto manager = openManager();
    if (!manager) return false;
    prepareProductGroup();
    platform::ServiceConfig config;
    config.name = kVpnServiceName;
    config.displayName = kVpnServiceDisplayName;
    config.program = programPath;
    config.arguments = {"--service"};
    config.workingDirectory = fs::path(programPath).parent_path().string();
    config.restartDelay = std::chrono::milliseconds(1000);
    config.maxRestarts = 3;
    config.restartWindow = std::chrono::seconds(86400);
    switch (manager->create(config)) {
        case platform::CreateResult::Created: break;
        case platform::CreateResult::Exists:
            if (!manager->reconfigure(config)) return false;
            break;
        case platform::CreateResult::Failed: return false;
    }
    const std::string folder = config.workingDirectory;
    platform::StartCheck check;
    check.answered = [folder] {
        if (hooks().serviceAnswered) return hooks().serviceAnswered(folder);
        return platform::httpsServiceAnswers(fs::path(folder) / "service.port", fs::path(folder) / "QuonService.crt");
    };
    if (hooks().serviceStartWait.count() > 0) check.wait = hooks().serviceStartWait;
    return manager->start(kVpnServiceName, check) != platform::StartResult::Failed;
}

void InstallVpnService() {
    fs::path program = fs::path(TheSetupContext().InstallFolder) / kServiceProgramName;
    std::error_code ec;
    if (fs::is_regular_file(program, ec)) RegisterVpnService(program.string());
}

bool StopAndDeleteVpnService() {
    auto manager = openManager();
    if (!manager) return false;
    if (!manager->exists(kVpnServiceName)) return true;
    manager->stop(kVpnServiceName);
    for (int waits = 0; waits < 30; ++waits) {
        auto state = manager->query(kVpnServiceName);
        if (state && *state == platform::ServiceStatus::Stopped) break;
        serviceWait(std::chrono::milliseconds(1000));
    }
    bool deleted = manager->remove(kVpnServiceName);
    KillProcessByName(kServiceProgramName);
    return deleted;
}

bool CheckSingleInstance(const std::string& name) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<platform::InstanceLock>> held;  // until the process ends
    auto lock = std::make_unique<platform::InstanceLock>(name);
    if (lock->state() != platform::InstanceLock::State::Held) return false;
    std::lock_guard<std::mutex> guard(mutex);
    held.push_back(std::move(lock));
    return true;
}

fs::path InstallerInstanceFolder() { return platform::systemPath("/run/lock"); }

InstallerInstance TakeInstallerInstance(std::function<void()> onActivate) {
    static std::mutex mutex;
    static std::unique_ptr<platform::InstanceLock> lock;  // both until the process ends
    static std::unique_ptr<platform::InstanceChannel> channel;
    std::lock_guard<std::mutex> guard(mutex);
    const fs::path folder = InstallerInstanceFolder();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) platform::makeFolders(folder);
    auto taken = std::make_unique<platform::InstanceLock>(kInstallerInstanceName, folder);
    if (taken->state() == platform::InstanceLock::State::TakenByOther) return InstallerInstance::OtherRunning;
    if (taken->state() != platform::InstanceLock::State::Held) return InstallerInstance::Failed;
    std::optional<uid_t> starter;
    if (auto user = platform::invokingUser()) starter = user->uid;
    // Without the channel the run still goes on; a later start then says so.
    channel = platform::InstanceChannel::listen(
        kInstallerInstanceName, folder,
        [onActivate = std::move(onActivate)](const platform::InstanceMessage&) {
            if (onActivate) onActivate();
        },
        starter);
    lock = std::move(taken);
    return InstallerInstance::Held;
}

bool ActivateRunningInstaller(std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (platform::InstanceChannel::send(kInstallerInstanceName, InstallerInstanceFolder(), {})) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

platform::SpawnOptions InvokingUserSpawnOptions() {
    platform::SpawnOptions options;
    if (geteuid() == 0) {
        if (auto user = platform::invokingUser()) {
            platform::RunAsUser as;
            as.uid = user->uid;
            as.gid = user->gid;
            int count = 64;
            std::vector<gid_t> groups(static_cast<size_t>(count));
            if (getgrouplist(user->name.c_str(), user->gid, groups.data(), &count) < 0) {
                groups.resize(static_cast<size_t>(count));
                getgrouplist(user->name.c_str(), user->gid, groups.data(), &count);
            }
            groups.resize(static_cast<size_t>(count));
            as.groups = std::move(groups);
            options.user = std::move(as);
            const std::string home = user->home.string();
            options.extraEnv = {"HOME=" + home, "USER=" + user->name, "LOGNAME=" + user->name,
                                "XDG_RUNTIME_DIR=/run/user/" + std::to_string(user->uid)};
            if (const char* display = std::getenv("DISPLAY")) options.extraEnv.push_back(std::string("DISPLAY=") + display);
            std::error_code ec;
            if (const char* xauth = std::getenv("XAUTHORITY"))
                options.extraEnv.push_back(std::string("XAUTHORITY=") + xauth);
            else if (fs::exists(user->home / ".Xauthority", ec))
                options.extraEnv.push_back("XAUTHORITY=" + (user->home / ".Xauthority").string());
        }
    }
    return options;
}

void LaunchGui() {
    const std::string folder = TheSetupContext().InstallFolder;
    const std::string program = (fs::path(folder) / kGuiProgramName).string();
    platform::SpawnOptions options = InvokingUserSpawnOptions();
    options.workingDirectory = folder;
    platform::spawnDetached(program, {}, options);
}
