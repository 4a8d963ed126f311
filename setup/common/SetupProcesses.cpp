/*
 * Finds, stops and starts the product's processes and its service, manages the file group that the
 * service shares with the invoking user, holds the single-installer lock, and builds spawn options
 * for programs that a root run starts as that user. Processes are looked for only inside the
 * product's program folders (the run's install folder and the location recorded in the key store),
 * so same-named programs elsewhere are left alone. Service work goes through the ServiceManager
 * that the host opens for the install folder. PrepareElevatedEnvironment records what it changes,
 * and InvokingUserSpawnOptions takes that record to give the user's values back.
 */
#include "setup/common/SetupProcesses.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Properties.h"
#include "common/ProtectedValue.h"
#include "platform/AsUser.h"
#include "platform/FileIo.h"
#include "platform/Instance.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/ProcessTable.h"
#include "platform/ProductGroup.h"
#include "platform/SafeFiles.h"
#include "setup/common/SetupRegistry.h"
#include "setup/common/SetupVersion.h"

namespace fs = std::filesystem;

namespace {

std::unique_ptr<platform::ServiceManager> openManager(SetupHost& host, const RunFolders& folders) {
    return host.OpenServiceManager(folders.InstallFolder);
}

std::optional<std::string> testGroup() {
    // Honoured only below a test root, and only when the variable holds a valid account name.
    if (!platform::testRoot()) return std::nullopt;
    const char* name = std::getenv(kTestProductGroupVariable);
    if (!name || !platform::isValidAccountName(name)) return std::nullopt;
    return std::string(name);
}

// The product group exists and holds the user who started the installer, so
// that user's desktop program reads the service's token. Below a test root
// the machine's account database gets no new group unless the test names
// one of its own.
void prepareProductGroup(SetupContext& ctx, const std::string& folder) {
    // Only root changes groups.
    if (geteuid() != 0) return;
    const std::string group = ProductGroupFor(folder);
    if (!platform::groupId(group)) {
        // Below a test root without a test group, a missing group is neither made nor given the
        // user.
        if (platform::testRoot() && !testGroup()) return;
        if (!platform::createGroup(group)) return;
        // Made here: the uninstaller removes it again.
        ctx.Made.Group = group;
        // A failed record is reported, but the new group stays.
        if (!RecordProductState(ctx.Host().Registry(), kCreatedGroupValue, group))
            std::fprintf(stderr, "Install: the group \"%s\" it made cannot be recorded\n", group.c_str());
    }
    auto user = platform::invokingUser();
    // Nothing is added when no invoking user is known or the user is already a member, so only a
    // membership this run made gets recorded. A failed add records and prints nothing.
    if (!user || platform::groupHasMember(group, user->name)) return;
    // Recorded as the installer's doing: the uninstaller takes it back.
    if (platform::addUserToGroup(user->name, group) &&
        !RecordAddedMember(ctx.Host().Registry(), ctx.Made.Record, group, user->name))
        std::fprintf(stderr, "Install: the user added to the group \"%s\" cannot be recorded\n", group.c_str());
}

}  // namespace

std::vector<std::string> ProductProgramFolders(SetupHost& host, const RunFolders& run) {
    std::vector<std::string> found;
    auto add = [&found](const std::string& folder) {
        if (folder.empty()) return;
        // Duplicates are judged on the lexically normal text, so "/opt/a/../b" and "/opt/b" count
        // once; the run's folder comes first.
        const std::string normal = fs::path(folder).lexically_normal().string();
        if (std::find(found.begin(), found.end(), normal) == found.end()) found.push_back(normal);
    };
    add(run.InstallFolder);
    std::string installed;
    // The recorded location is added only when it can be read.
    if (ReadInstallLocation(host.Registry(), installed)) add(installed);
    return found;
}

namespace {

std::vector<pid_t> productProcesses(SetupHost& host, const RunFolders& folders, const std::string& name) {
    std::vector<pid_t> found;
    for (const std::string& folder : ProductProgramFolders(host, folders))
        for (pid_t pid : platform::findProcessesIn(folder, name))
            if (std::find(found.begin(), found.end(), pid) == found.end()) found.push_back(pid);
    // Sorted ascending, so FindProcessIdByName reports the lowest pid found in any product folder.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

bool FindProcessIdByName(SetupHost& host, const RunFolders& folders, const std::string& name, pid_t* pid) {
    auto found = productProcesses(host, folders, name);
    if (found.empty()) return false;
    if (pid) *pid = found.front();
    return true;
}

bool KillProcessByName(SetupHost& host, const RunFolders& folders, const std::string& name) {
    // At most 100 rounds, each ending the lowest matching pid and then pausing 100 ms, so the
    // rounds hold about ten seconds of pauses; the answer is true whether or not any process
    // stays.
    for (int ended = 0; ended < 100; ++ended) {
        pid_t pid = 0;
        if (!FindProcessIdByName(host, folders, name, &pid)) break;
        platform::killPidGuarded(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool IsGuiNotRunning(SetupHost& host, const RunFolders& folders) {
    pid_t pid = 0;
    // False once a process of the desktop program is found in a product folder.
    return !FindProcessIdByName(host, folders, kGuiProgramName, &pid) || pid == 0;
}

bool StopAllProcesses(SetupHost& host, const RunFolders& folders, std::string* why) {
    // The desktop program and the peer agent end before the service stops; afterwards any service
    // program still running in the product folders is ended, and only the removal of the service
    // decides the answer.
    KillProcessByName(host, folders, kGuiProgramName);
    KillProcessByName(host, folders, kPeerAgentProgramName);
    // Install registers the service again (a service that stayed is then
    // reconfigured); Uninst must not go on with it: the answer says so.
    const bool serviceGone = StopAndDeleteVpnService(host, folders, why);
    KillProcessByName(host, folders, kServiceProgramName);
    return serviceGone;
}

void KillGuiProcessTree(SetupHost& host, const RunFolders& folders) {
    for (pid_t pid : productProcesses(host, folders, kGuiProgramName)) platform::killProcessTree(pid);
}

bool RegisterVpnService(SetupContext& ctx, const std::string& programPath) {
    auto manager = openManager(ctx.Host(), ctx.Folders);
    if (!manager) return false;
    // The group is settled for the program's folder before the service is created or started.
    prepareProductGroup(ctx, fs::path(programPath).parent_path().string());
    platform::ServiceConfig config;
    config.name = kVpnServiceName;
    config.displayName = kVpnServiceDisplayName;
    config.program = programPath;
    config.arguments = {"--service"};
    config.workingDirectory = fs::path(programPath).parent_path().string();
    // Restarts come after 1 s, at most 3 of them within 86400 s, which is one day.
    config.restartDelay = std::chrono::milliseconds(1000);
    config.maxRestarts = 3;
    config.restartWindow = std::chrono::seconds(86400);
    switch (manager->create(config)) {
        case platform::CreateResult::Created: break;
        // A service of that name that is already present is rewritten with this config rather than
        // counted as a failure.
        case platform::CreateResult::Exists:
            if (!manager->reconfigure(config)) return false;
            break;
        case platform::CreateResult::Failed: return false;
    }
    const std::string folder = config.workingDirectory;
    platform::StartCheck check;
    SetupHost& host = ctx.Host();
    // The check holds `host` by reference; it is used only by the start below, while `ctx` still
    // holds that host.
    check.answered = [folder, &host] { return host.ServiceAnswered(folder); };
    check.wait = host.ServiceStartWait();
    // Any start result other than Failed counts as success.
    return manager->start(kVpnServiceName, check) != platform::StartResult::Failed;
}

namespace {

// Where a file may have been given the group: the machine's own folders
// (not the packages' /usr), the shared temporary ones, and the homes of the
// members the installer added; below a test root, all of it.
std::vector<fs::path> groupFilePlaces(const MadeRecord& made) {
    const fs::path top = platform::systemPath("/");
    // Below a test root the whole root is searched.
    if (top != "/") return {top};
    std::vector<fs::path> places = {"/etc", "/var", "/opt", "/srv", "/usr/local", "/tmp", "/dev/shm"};
    for (const auto& member : made.addedMembers)
        if (const passwd* pw = ::getpwnam(member.c_str()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
            places.emplace_back(pw->pw_dir);
    return places;
}

// The bound passed to filesCarryGroup.
constexpr std::size_t kGroupFileLookLimit = 2000000;

}  // namespace

std::string TakeBackGroup(const std::string& created, const MadeRecord& made) {
    std::string why;
    // When the run added members to this same group, those members do not count as others using
    // it.
    const bool addedToMade = made.memberGroup == created;
    if (!created.empty() && platform::isValidAccountName(created) && platform::groupId(created)) {
        const gid_t gid = *platform::groupId(created);
        std::vector<std::string> users;
        for (const auto& member : platform::groupMembers(created))
            if (!addedToMade || std::find(made.addedMembers.begin(), made.addedMembers.end(), member) ==
                                    made.addedMembers.end())
                users.push_back(member);
        // Accounts whose primary group has this gid keep the group too.
        for (const auto& account : platform::accountsWithPrimaryGroup(gid))
            users.push_back(account + " (primary group)");
        // Files that keep the group would keep a bare number another group may take.
        const auto files = users.empty() ? platform::filesCarryGroup(gid, groupFilePlaces(made), kGroupFileLookLimit)
                                         : std::optional<bool>(false);
        // The reasons are tried in order: others using it, a file search that could not finish
        // (nullopt), files found, then a failed delete; the file search runs only when no user
        // keeps the group. Example: created "g", made.memberGroup "g" and "u1" as its only member,
        // whom the run added: users stays empty, and when no file is found the group is deleted.
        if (!users.empty()) {
            why = "the group " + created + " stays: others use it:";
            for (const auto& user : users) why += " " + user;
        } else if (!files) {
            why = "the group " + created + " stays: not every file that may carry it could be looked at";
        } else if (*files) {
            why = "the group " + created + " stays: files carry it";
        } else if (std::string error; !platform::deleteGroup(created, &error)) {
            why = "the group " + created + " cannot be deleted: " + error;
        }
    }
    // Added members are taken out only while the member group still exists, so after the created
    // group was deleted this step does nothing for it.
    if (!made.memberGroup.empty() && platform::isValidAccountName(made.memberGroup) &&
        platform::groupId(made.memberGroup))
        for (const auto& user : made.addedMembers) platform::removeUserFromGroup(user, made.memberGroup);
    // Empty when the group went, when nothing was created, or when the created name is not a
    // valid, existing group.
    return why;
}

std::string ProductGroupFor(const std::string& folder) {
    // A test group takes precedence over the settings file.
    if (auto test = testGroup()) return *test;
    try {
        const PropertyMap settings = readPropertiesFile(fs::path(folder) / "QuonService.properties");
        auto it = settings.find(kFilesGroupSetting);
        // The setting is used only when it is a valid account name.
        if (it != settings.end() && platform::isValidAccountName(it->second)) return it->second;
    } catch (const std::exception&) {
        // No settings file: the default group.
    }
    // Also the answer when the setting is missing or not a valid name.
    return platform::kDefaultProductGroup;
}

void InstallVpnService(SetupContext& ctx) {
    fs::path program = fs::path(ctx.Folders.InstallFolder) / kServiceProgramName;
    std::error_code ec;
    // Without a regular service program in the install folder, nothing is registered and nothing
    // is printed.
    if (fs::is_regular_file(program, ec) && !RegisterVpnService(ctx, program.string()))
        std::fprintf(stderr, "Install: the service \"%s\" cannot be registered and started\n", program.c_str());
}

bool StopAndDeleteVpnService(SetupHost& host, const RunFolders& folders, std::string* why) {
    // Prints the reason, stores it in `why` when that is given, and gives the caller's answer
    // false.
    auto fault = [&](std::string text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        if (why) *why = std::move(text);
        return false;
    };
    auto manager = openManager(host, folders);
    if (!manager) return fault("the service manager cannot be opened");
    // No service of that name: nothing to stop, and the answer is true.
    if (!manager->exists(kVpnServiceName)) return true;
    // A refused stop still gets the wait: the service may be ending already.
    const bool asked = manager->stop(kVpnServiceName);
    if (!asked) std::fprintf(stderr, "the service \"%s\" could not be asked to stop\n", kVpnServiceName);
    bool stopped = false;
    // Up to 30 looks, each followed by a 1000 ms pause through the host until the state is
    // Stopped; a failed query counts as not stopped.
    for (int waits = 0; waits < 30; ++waits) {
        auto state = manager->query(kVpnServiceName);
        if (state && *state == platform::ServiceStatus::Stopped) {
            stopped = true;
            break;
        }
        host.Pause(std::chrono::milliseconds(1000));
    }
    // One that did not stop is forgotten and its program ended below.
    const bool deleted = manager->remove(kVpnServiceName);
    // The service program is ended even when the removal failed.
    KillProcessByName(host, folders, kServiceProgramName);
    // The end of the reason tells a stop that timed out from one that was refused: a refused stop
    // with a failed removal ends in "(it could not be asked to stop)", and a service that stopped
    // adds nothing.
    if (!deleted)
        return fault(std::string("the service \"") + kVpnServiceName + "\" cannot be unregistered" +
                     (stopped ? "" : asked ? " (it did not stop within 30 seconds)" : " (it could not be asked to stop)"));
    return true;
}

std::unique_ptr<platform::InstanceLock> CheckSingleInstance(const std::string& name) {
    auto lock = std::make_unique<platform::InstanceLock>(name);
    // Null both when another process holds the lock and when it could not be taken.
    if (lock->state() != platform::InstanceLock::State::Held) return nullptr;
    return lock;
}

fs::path InstallerInstanceFolder() { return platform::rootLockFolderPath(); }

InstallerInstanceHold TakeInstallerInstance(std::function<void()> onActivate) {
    InstallerInstanceHold hold;
    // Root's own folder, where nobody else can plant a lock.
    const auto made = platform::rootLockFolder();
    if (!made) {
        // When not root, that is given as the reason; as root the folder's fault text is printed,
        // and nothing is printed when that text is empty.
        const std::string fault = ::geteuid() != 0 ? std::string("this program does not run as root")
                                                   : platform::rootOnlyFolderFault(InstallerInstanceFolder());
        if (!fault.empty()) std::fprintf(stderr, "the installers' lock cannot be taken: %s\n", fault.c_str());
        // The hold goes back without a lock, its state as constructed.
        return hold;
    }
    const fs::path folder = *made;
    auto taken = std::make_unique<platform::InstanceLock>(kInstallerInstanceName, folder);
    // Another process holds the lock: the hold says OtherRunning and carries no lock.
    if (taken->state() == platform::InstanceLock::State::TakenByOther) {
        hold.state = InstallerInstance::OtherRunning;
        return hold;
    }
    // Any other state that is not Held returns the hold without a lock.
    if (taken->state() != platform::InstanceLock::State::Held) return hold;
    std::optional<uid_t> starter;
    // The invoking user's uid is handed to the channel when one is known.
    if (auto user = platform::invokingUser()) starter = user->uid;
    // Without the channel the run still goes on; a later start then says so.
    hold.channel = platform::InstanceChannel::listen(
        kInstallerInstanceName, folder,
        [onActivate = std::move(onActivate)](const platform::InstanceMessage&) {
            if (onActivate) onActivate();
        },
        starter);
    // The lock goes into the hold only after the channel is set up, and the state then says Held.
    hold.lock = std::move(taken);
    hold.state = InstallerInstance::Held;
    return hold;
}

bool ActivateRunningInstaller(std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // Sends an empty message every 50 ms until one is taken, and at least one send is tried
        // even with zero patience; a patience of 200 ms gives about five tries.
        if (platform::InstanceChannel::send(kInstallerInstanceName, InstallerInstanceFolder(), {})) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::vector<EnvironmentChange> PrepareElevatedEnvironment() {
    std::vector<EnvironmentChange> changed;
    // When not root, nothing is changed and the list is empty.
    if (::geteuid() != 0) return changed;
    static const std::pair<const char*, const char*> kQuiet[] = {
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"NO_AT_BRIDGE", "1"},
        {"GSETTINGS_BACKEND", "memory"},
        {"GIO_USE_VFS", "local"},
    };
    for (const auto& [name, value] : kQuiet) {
        const char* before = std::getenv(name);
        // A variable already holding the quiet value is not recorded, so undoing the changes never
        // touches it.
        if (before && std::string(before) == value) continue;
        // The old value is kept, or nullopt when the variable was unset, so
        // InvokingUserSpawnOptions can restore it or remove it.
        changed.push_back({name, before ? std::optional<std::string>(before) : std::nullopt});
        ::setenv(name, value, 1);
    }
    return changed;
}

platform::SpawnOptions InvokingUserSpawnOptions(const std::vector<EnvironmentChange>& changed) {
    platform::SpawnOptions options;
    // Without root, or without the invoking user's credentials, the options only undo `changed`
    // and the program runs as this process's user.
    const auto user = geteuid() == 0 ? platform::invokingUser() : std::nullopt;
    const auto credentials = user ? platform::invokingUserCredentials() : std::nullopt;
    // Values of root's run that are not the user's.
    if (credentials)
        options.removeEnv = {"PKEXEC_UID", "SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND", "SUDO_HOME",
                             "XAUTHORITY", "MAIL", "PWD", "OLDPWD"};
    // The user's programs get the user's desktop services (and cookie file) back.
    bool userCookie = false;
    for (const auto& [name, before] : changed) {
        // A value that existed is put back and one that was unset is removed again; for example, a
        // DBUS_SESSION_BUS_ADDRESS that was unset before becomes a removeEnv entry.
        if (before) {
            options.extraEnv.push_back(name + "=" + *before);
            userCookie = userCookie || name == "XAUTHORITY";
        } else {
            options.removeEnv.push_back(name);
        }
    }
    if (!credentials) return options;
    options.user = *credentials;
    const std::string home = user->home.string();
    struct stat st {};
    // The home when it is a folder, otherwise "/".
    options.workingDirectory = ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? home : "/";
    // XDG_RUNTIME_DIR follows the uid: uid 1000 gives "/run/user/1000".
    options.extraEnv.insert(options.extraEnv.end(),
                            {"HOME=" + home, "USER=" + user->name, "LOGNAME=" + user->name,
                             std::string("PATH=") + kUserPath, "XDG_RUNTIME_DIR=/run/user/" + std::to_string(user->uid)});
    // DISPLAY is carried over from this process's environment when it is set.
    if (const char* display = std::getenv("DISPLAY")) options.extraEnv.push_back(std::string("DISPLAY=") + display);
    const fs::path xauthority = user->home / ".Xauthority";
    // The home's .Xauthority is given only when no XAUTHORITY was restored and it is a regular
    // file, not a link, owned by the user.
    if (!userCookie && ::lstat(xauthority.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user->uid)
        options.extraEnv.push_back("XAUTHORITY=" + xauthority.string());
    return options;
}

void LaunchGui(const RunFolders& folders, const std::vector<EnvironmentChange>& changed) {
    const std::string folder = folders.InstallFolder;
    const std::string program = (fs::path(folder) / kGuiProgramName).string();
    platform::SpawnOptions options = InvokingUserSpawnOptions(changed);
    // The install folder replaces the home that InvokingUserSpawnOptions chose as the working
    // folder.
    options.workingDirectory = folder;
    // The result of the spawn is not looked at.
    platform::spawnDetached(program, {}, options);
}
