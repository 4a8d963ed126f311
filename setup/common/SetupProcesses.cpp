#include "setup/common/SetupProcesses.h"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/Properties.h"
#include "common/ProtectedValue.h"
#include "platform/FileIo.h"
#include "platform/Instance.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/ProcessTable.h"
#include "platform/ProductGroup.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupRegistry.h"

namespace fs = std::filesystem;

namespace {

// The environment values PrepareElevatedEnvironment replaced: name and the
// value before (nullopt: unset).
std::vector<std::pair<std::string, std::optional<std::string>>>& changedEnvironment() {
    static std::vector<std::pair<std::string, std::optional<std::string>>> changed;
    return changed;
}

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

std::optional<std::string> testGroup() {
    if (!platform::testRoot()) return std::nullopt;
    const char* name = std::getenv(kTestProductGroupVariable);
    if (!name || !platform::isValidAccountName(name)) return std::nullopt;
    return std::string(name);
}

// The product group exists and holds the user who started the installer, so
// that user's desktop program reads the service's token. Below a test root
// the machine's account database gets no new group unless the test names
// one of its own.
void prepareProductGroup(const std::string& folder) {
    if (geteuid() != 0) return;
    const std::string group = ProductGroupFor(folder);
    if (!platform::groupId(group)) {
        if (platform::testRoot() && !testGroup()) return;
        if (!platform::createGroup(group)) return;
        // Made here: the uninstaller removes it again.
        TheSetupContext().CreatedGroup = group;
        RecordProductState(kCreatedGroupValue, group);
    }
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
    prepareProductGroup(fs::path(programPath).parent_path().string());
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

std::string ProductGroupFor(const std::string& folder) {
    if (auto test = testGroup()) return *test;
    try {
        const PropertyMap settings = readPropertiesFile(fs::path(folder) / "QuonService.properties");
        auto it = settings.find(kFilesGroupSetting);
        if (it != settings.end() && platform::isValidAccountName(it->second)) return it->second;
    } catch (const std::exception&) {
        // No settings file: the default group.
    }
    return platform::kDefaultProductGroup;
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

std::vector<std::string> PrepareElevatedEnvironment() {
    std::vector<std::string> names;
    if (::geteuid() != 0) return names;
    static const std::pair<const char*, const char*> kQuiet[] = {
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"NO_AT_BRIDGE", "1"},
        {"GSETTINGS_BACKEND", "memory"},
        {"GIO_USE_VFS", "local"},
    };
    auto& changed = changedEnvironment();
    for (const auto& [name, value] : kQuiet) {
        const char* before = std::getenv(name);
        if (before && std::string(before) == value) continue;
        bool known = false;
        for (const auto& c : changed) known = known || c.first == name;
        if (!known) changed.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
        ::setenv(name, value, 1);
        names.emplace_back(name);
    }
    return names;
}

platform::SpawnOptions InvokingUserSpawnOptions() {
    platform::SpawnOptions options;
    // The user's programs get the user's desktop services back.
    for (const auto& [name, before] : changedEnvironment()) {
        if (before)
            options.extraEnv.push_back(name + "=" + *before);
        else
            options.removeEnv.push_back(name);
    }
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
            options.extraEnv.insert(options.extraEnv.end(),
                                    {"HOME=" + home, "USER=" + user->name, "LOGNAME=" + user->name,
                                     "XDG_RUNTIME_DIR=/run/user/" + std::to_string(user->uid)});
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
