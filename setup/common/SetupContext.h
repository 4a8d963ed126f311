#pragma once
// One run of a setup program, in named parts: its folders, the product
// names, what the run is and the user chose, the signals between its
// threads, and the record of what it made; with the installer's resources
// and the host (SetupHost.h) it acts on, given at construction. Each program
// object owns one `SetupContext`; the pages, the worker and the program
// objects are handed the whole of it, the routines the parts they use.
// Nothing of it is process-wide. The run's language is the user-interface
// thread's (StringTable.h): the run flow sets it there, and the install
// worker is handed it by its page.
//
// Threads: the context's fields are set by the user-interface thread before
// the install worker starts and read by it afterwards; the only values
// written by one thread while another reads them are the `RunSignals`:
// `Status`, whose members are safe to use from any thread, `CommandStop`,
// raised from any thread, and `CommandFinishing`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "setup/common/ResourceModule.h"
#include "setup/common/SetupHost.h"

// The shared progress of the install steps: the worker writes it, the progress
// page reads it on its timer. The text is replaced and copied under one lock;
// the progress is a single atomic number read without it.
class InstallStatus {
public:
    void Set(int progress, const std::string& status);
    // Replaces the text only; the progress stays.
    void SetStatus(const std::string& status);
    int Progress() const { return progress_.load(std::memory_order_relaxed); }
    std::string Status() const;
    // Tests: called with every new text, under the lock; empty: none.
    void Watch(std::function<void(const std::string&)> watcher);

private:
    std::atomic<int> progress_{0};
    mutable std::mutex mutex_;
    std::string status_;
    std::function<void(const std::string&)> watcher_;
};

// Fixed names of the product.
struct ProductNames {
    std::string exeName;            // "Quon": the desktop program in the install folder
    std::string shortcutName;       // "Quon": desktop link and its description
    std::string displayName;        // "Quon": uninstall entry, start-menu folder
    std::string programLinkName;    // "Quon": start-menu link to the desktop program
    std::string uninstallLinkName;  // "Uninstall Quon": start-menu link to "Uninst"
    std::string productCode;        // key name of the uninstall entry
};

// Which of the two setup programs runs; the uninstaller sets it first thing.
enum class SetupProgram { Install, Uninstall };

// An environment value PrepareElevatedEnvironment (SetupProcesses.h)
// replaced: its name and the value before (nullopt: unset).
struct EnvironmentChange {
    std::string name;
    std::optional<std::string> before;
    bool operator==(const EnvironmentChange&) const = default;
};

// What an installation made on the machine besides its files, entries and
// service, so that the undo of a fresh install and the uninstaller remove
// that and no more (SetupRegistry.h).
struct MadeRecord {
    std::vector<std::string> keys;               // per key path of the product, the topmost key it made
    std::string storeFolder;                     // the topmost folder it made to hold the key store
    std::string menuFolder;                      // the topmost folder it made to hold the applications folder
    std::string menuCache;                       // the desktop database cache it made in that folder
    std::string memberGroup;                     // the group it added users to
    std::vector<std::string> addedMembers;       // the users it added there
    std::vector<std::string> userFoldersBefore;  // the user's maker folders that were there before it
    bool operator==(const MadeRecord&) const = default;
};

// Where the run works: the install folder, its own working folders and the
// system's folders it writes links into.
struct RunFolders {
    std::string InstallFolder;          // where the product goes (install page, or the installed location)
    std::string TempReleaseFolder;      // "Ardenta_Quon_Desktop_TEMP" in the temporary folder
    std::string SnapshotFolder;         // "Ardenta_Quon_Desktop_SNAPSHOT" in the temporary folder
    std::string FontsFolder;
    std::string UserProfileFolder;      // the (invoking) user's home
    std::string CommonProgramsFolder;   // the system applications folder
    std::string CommonStartMenuFolder;  // the same folder: the menu has no separate root here
    std::string CommonDesktopFolder;    // the (invoking) user's desktop folder
};

// What the run is and what the user chose.
struct RunChoices {
    SetupProgram Program = SetupProgram::Install;
    int OsVersionCode = 0;
    bool IsUpgrade = false;
    bool IsSilent = false;
    std::string OwnVersionText;  // this program's own version in four parts, once the product is found installed
    int AutoUpgradeChoice = 1;
};

// What the threads of a run signal each other: the progress status the
// worker writes and the page reads, and the stop of running commands.
struct RunSignals {
    InstallStatus Status;
    // Raised by a confirmed cancel: the running command ends at once (its
    // result says `stopped`) and no later command starts. Lowered when a
    // worker starts.
    platform::StopSignal CommandStop;
    // Set while a command that had started to change the system (dpkg run
    // by apt) goes on to its end after CommandStop or its time-out; the
    // progress page then says why the cancel waits.
    std::atomic<bool> CommandFinishing{false};
};

// What this run made on the machine, so that its undo removes that and no
// more.
struct RunMade {
    std::string FolderTop;  // the topmost folder this run made to hold InstallFolder
    std::string Group;      // the product group this run made
    MadeRecord Record;      // what else this run made (fresh install)
};

// One run's data, owned in its parts; the routines take the parts they use.
struct SetupContext {
    explicit SetupContext(SetupHost& host) : host_(host) {}
    SetupContext(const SetupContext&) = delete;
    SetupContext& operator=(const SetupContext&) = delete;

    RunFolders Folders;
    ProductNames Names;
    RunChoices Choices;
    RunSignals Signals;
    RunMade Made;
    // The installer's own resources (pages, archives, package lists); null
    // until the program sets them.
    std::shared_ptr<const ResourceModule> Resources;
    // What PrepareElevatedEnvironment changed before the run began: the
    // user's programs are started with those values as they were.
    std::vector<EnvironmentChange> ChangedEnvironment;

    // The machine this run acts on, given at construction.
    SetupHost& Host() const { return host_; }

private:
    SetupHost& host_;
};

// The fixed product names.
ProductNames DefaultProductNames();
