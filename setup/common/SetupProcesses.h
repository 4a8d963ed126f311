#pragma once
// Ending the product's processes, the service's registration with the
// service manager (platform/ServiceManager.h), the single-instance lock and
// starting the desktop program.
//
// The product's processes are those whose program is one of its files in its
// program folders (ProductProgramFolders), found in the process table by
// path and ended with SIGKILL; a program elsewhere that merely shares a name
// is never touched, and no command is run for it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Instance.h"
#include "platform/ServiceManager.h"
#include "setup/common/SetupContext.h"

inline constexpr const char* kVpnServiceName = "QuonVPNService";
inline constexpr const char* kVpnServiceDisplayName = "Quon VPN Service";
inline constexpr const char* kServiceProgramName = "QuonService";
inline constexpr const char* kGuiProgramName = "Quon";
inline constexpr const char* kPeerAgentProgramName = "PeerAgent";
inline constexpr const char* kInstallerInstanceName = "Ardenta-HELVO-TORVANE-INSTALL-V1";
inline constexpr const char* kUninstallerInstanceName = "Ardenta-HELVO-TORVANE-UNINSTALL-V1";

// The routines that reach the service manager take it from the host
// (SetupHost.h), where tests put their own.

// The folders the product's programs run from: the run's InstallFolder and
// the installed product's (InstallLocation of its uninstall entry), each once.
std::vector<std::string> ProductProgramFolders(SetupHost& host, const RunFolders& folders);
// The first process (lowest pid) whose program is the product's file `name`.
[[nodiscard]] bool FindProcessIdByName(SetupHost& host, const RunFolders& folders, const std::string& name, pid_t* pid);
// Ends every such process: one at a time, 100 ms apart, at most 100.
// Always true.
bool KillProcessByName(SetupHost& host, const RunFolders& folders, const std::string& name);
// True when no "Quon" of the product runs.
[[nodiscard]] bool IsGuiNotRunning(SetupHost& host, const RunFolders& folders);
// Ends "Quon", then "PeerAgent", stops and deletes the service, then ends
// "QuonService" (the product's own). False, with the reason in `why`, when
// a service is left registered or running (StopAndDeleteVpnService).
bool StopAllProcesses(SetupHost& host, const RunFolders& folders, std::string* why = nullptr);
// Ends every "Quon" of the product with all its descendants (the web view's
// processes).
void KillGuiProcessTree(SetupHost& host, const RunFolders& folders);

// Registers (or reconfigures) the service running `programPath --service`
// and starts it. Started means: its program still runs and has answered on
// the port it wrote into service.port beside it, within 30 seconds; a service
// already running counts once it answers. As root it also makes the product
// group (ProductGroupFor the program's folder) when missing, records that in
// the product's key (and the run's made group), and adds the invoking
// user, recording that too when the user was no member yet.
[[nodiscard]] bool RegisterVpnService(SetupContext& ctx, const std::string& programPath);
// Takes back what the installer did to the groups: the group it made
// (`created`) goes while no one else uses it (no member but those it added,
// no account with it as primary group, no file carrying it where files of
// the machine and of those members lie), and the members it added (`made`)
// leave the group they were added to when that group stays. Answers why a
// made group stayed, empty otherwise.
std::string TakeBackGroup(const std::string& created, const MadeRecord& made);
// The product group of an installation in `folder`: "files.group" of its
// QuonService.properties when that is a valid group name, else
// platform::kDefaultProductGroup. Under a test root the environment value
// QUON_TEST_PRODUCT_GROUP names it instead; only a group named that way is
// ever made below a test root.
std::string ProductGroupFor(const std::string& folder);
inline constexpr const char* kTestProductGroupVariable = "QUON_TEST_PRODUCT_GROUP";
// RegisterVpnService of InstallFolder/QuonService when that file exists.
void InstallVpnService(SetupContext& ctx);
// Stops the service (at most 30 one-second waits), deletes it and ends
// "QuonService". True when there is no service left; false, with the reason
// in `why` and on standard error, when the service manager cannot be had or
// the deletion fails (one that did not stop is deleted and ended anyway).
[[nodiscard]] bool StopAndDeleteVpnService(SetupHost& host, const RunFolders& folders, std::string* why = nullptr);

// Takes the single-instance lock `name`, held as long as the answer lives;
// null when another process holds it (or it cannot be taken).
std::unique_ptr<platform::InstanceLock> CheckSingleInstance(const std::string& name);

// The installer's single instance. Its lock and its channel live in root's
// own folder (platform::rootLockFolder, "/run/quon", below a test root
// there), which every user may look into but nobody else may write, so that
// a later start finds the running installer before it asks for a password
// and no other user can plant a lock there. An elevated installer also
// serves the user who started it (the socket is that user's, mode 0600).
enum class InstallerInstance { Held, OtherRunning, Failed };
std::filesystem::path InstallerInstanceFolder();
// The installer's lock and its channel, held as long as this lives.
struct InstallerInstanceHold {
    InstallerInstance state = InstallerInstance::Failed;
    std::unique_ptr<platform::InstanceLock> lock;
    std::unique_ptr<platform::InstanceChannel> channel;
};
// Takes the lock and listens for later starts while the answer lives; each
// later start runs `onActivate` on the channel's thread. Failed when the
// folder is not root's alone (or this is not root).
InstallerInstanceHold TakeInstallerInstance(std::function<void()> onActivate);
// Asks the running installer to bring its pages forward, trying again for
// `patience` while none answers; true when one took the request.
[[nodiscard]] bool ActivateRunningInstaller(std::chrono::milliseconds patience = std::chrono::milliseconds(0));

// Starts InstallFolder/Quon without arguments in the install folder; in an
// elevated run as the invoking user (InvokingUserSpawnOptions). Reports
// nothing.
void LaunchGui(const RunFolders& folders, const std::vector<EnvironmentChange>& changed);
// Start options that run a program as the user who started an elevated run:
// the user's ids and groups, the home as working folder ("/" when it is no
// folder), HOME, USER, the
// user's PATH (kUserPath), the display, the user's own cookie file, and the
// environment values `changed` at the start (PrepareElevatedEnvironment) as they were; none of root's own values
// (PKEXEC_UID, SUDO_*, root's XAUTHORITY). This process's own account
// otherwise, with only the `changed` values restored.
platform::SpawnOptions InvokingUserSpawnOptions(const std::vector<EnvironmentChange>& changed);
// The search path of a user's session on this system.
inline constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";

// For a setup program running as root, before GTK starts and before any
// thread: no session bus of its own (DBUS_SESSION_BUS_ADDRESS "disabled:",
// so none is autolaunched), no accessibility bridge (NO_AT_BRIDGE), settings
// kept in memory (GSETTINGS_BACKEND) and local files only (GIO_USE_VFS), so
// no bus, accessibility or settings daemon is started that would outlive the
// program. Does nothing when not root. Answers what it changed, for the
// run's context (ChangedEnvironment).
std::vector<EnvironmentChange> PrepareElevatedEnvironment();
