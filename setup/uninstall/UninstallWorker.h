#pragma once
// The removal worker of the uninstaller and its own steps.
//
// UninstallRun::Start runs the removal on its own thread, for the progress page:
// it ends the desktop program's process tree, deletes the shortcuts, the
// recordings listed in the recorder index, the registry entries (before the
// files, so a folder that cannot be emptied leaves no entry pointing at it),
// the install folder, the per-user data and what the installer made on the
// machine besides (RemoveProductState), publishing progress and text in the
// run's context's InstallStatus. No step looks at the result of another and
// nothing is rolled back. It ends by sending WM_UNINSTALL_FINISHED to the
// page and waiting for the page to handle it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "setup/common/SetupContext.h"

class UninstallHost;

inline constexpr unsigned WM_UNINSTALL_FINISHED = 5162;

inline constexpr const char* kUninstallRunningText = "Uninstallng";
inline constexpr const char* kUninstallCompleteText = "Uninstallation complete.";

// The web view's data (local data folder) and the recorder's (config folder).
inline constexpr const char* kUserDataFolderName = "VeskVPN_UserData";
inline constexpr const char* kRecorderIndexName = "ardwnvr.inf";

// Recorder index: up to 32 records of 328 bytes, little-endian.
inline constexpr int kRecorderRecordSize = 328;
inline constexpr int kRecorderMaxRecords = 32;
inline constexpr int kRecorderBasePathOffset = 28;
inline constexpr int kRecorderBasePathSize = 300;
// Longest file name the recorder forms; longer ones are not touched.
inline constexpr std::size_t kRecorderMaxName = 259;
// Data files tried per record at most (a damaged size cannot mean billions).
inline constexpr long long kRecorderMaxChunks = 100000;

// What the progress page drives: the removal run of this process
// (UninstallRun) or the worker's, reached through its messages.
class RemovalRun {
public:
    virtual ~RemovalRun() = default;
    virtual SetupContext& Context() = 0;
    // Starts the removal; `finished` runs at its end (the page hears of it).
    virtual void Start(std::function<void()> finished) = 0;
    virtual void Wait() = 0;
};

// One removal run: the context it removes by, the host whose steps it runs,
// the worker thread and whether the removal succeeded. The uninstaller's
// program object owns one; the progress page and tests are handed it.
class UninstallRun : public RemovalRun {
public:
    UninstallRun(SetupContext& context, UninstallHost& host);
    // Joins a worker still running.
    ~UninstallRun() override;
    UninstallRun(const UninstallRun&) = delete;
    UninstallRun& operator=(const UninstallRun&) = delete;

    SetupContext& Context() override { return context_; }
    UninstallHost& Host() { return host_; }

    // Every step in order with its progress, ending at 100 with the
    // completion text; then `finished`. The install folder is the context's
    // InstallFolder (the installed location), deleted only when it holds the
    // product.
    void RunSteps(const std::function<void()>& finished);
    // After the last run of the steps: true when neither the install folder
    // nor the uninstall entry is left.
    [[nodiscard]] bool LastRemovalSucceeded() const { return removed_.load(); }

    // Starts the worker thread, after waiting for an earlier one: RunSteps,
    // then `finished` (the page sends itself WM_UNINSTALL_FINISHED).
    void Start(std::function<void()> finished) override;
    // Waits for the worker, if one was started.
    void Wait() override;

private:
    void setProgress(int progress);

    SetupContext& context_;
    UninstallHost& host_;
    std::thread worker_;
    std::atomic<bool> removed_{false};
};

// Deletes the recordings listed in "<config folder>/VeskVPN_UserData/nvr/
// ardwnvr.inf" and the index, as the (invoking) user (platform/AsUser.h). See
// RemoveRecorderFilesIn; -ECHILD when the user's child gave no answer.
[[nodiscard]] int RemoveRecorderFiles();

// The same for the recorder folder `folder`. For each record in use: its
// "<base>.inf" and "<base><n>.dat" for n below ceil(total / chunk) (none for
// a chunk size of 0 or less). Only regular files inside `folder` go: names
// are resolved from the folder level by level, never through a link, and a
// base path outside it deletes nothing. Answers 0 when there is no index,
// a negative errno when it cannot be opened, else 1 when the index was
// deleted and 0 when it was not.
[[nodiscard]] int RemoveRecorderFilesIn(const std::filesystem::path& folder);

// Deletes the user's data of the product, as the (invoking) user, each
// folder when present: the web view's "<data folder>/VeskVPN_UserData",
// "<config folder>/Ardenta/Quon" (language file, settings), the desktop
// program's log fallback "<data folder>/Ardenta/Quon" and the user key store
// "<config folder>/ardenta", each reached from its data folder without
// following a link (one in its place goes as a link); then "Ardenta" in both
// folders when nothing else is left in it, unless it is one of `keep` (the
// user had it before the installation). The recorder's
// "<config folder>/VeskVPN_UserData" stays. True when no present folder was
// left behind.
[[nodiscard]] bool RemoveUserDataFolders(const std::vector<std::string>& keep = {});

// What the installer made on the machine besides the files, the entries and
// the service, as its record in the product's key says: the product group
// it made while no one else uses it, the members it added (TakeBackGroup,
// the reason a group stays on standard error), the machine key of the
// protected values, the product's key, its empty keys and the store's folders
// it made (RemoveMadeKeys), the desktop database's cache and folder it made
// (RemoveMadeMenuCache), the empty folders it made above the install folder
// of `folders` and the service registry's folder when empty. The fonts stay.
void RemoveProductState(SetupHost& host, const RunFolders& folders);
