#pragma once
// The setup programs' process-wide values (one `SetupContext`, reached through
// TheSetupContext()) and the shared progress status.
//
// Threads: the context's fields are set by the user-interface thread before
// the install worker starts and read by it afterwards; the only value written
// by one thread while another reads it is `InstallStatus`, whose members are
// safe to use from any thread.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

struct SetupContext {
    std::string InstallFolder;      // where the product goes (install page, or the installed location)
    std::string TempReleaseFolder;  // "Ardenta_Quon_Desktop_TEMP" in the temporary folder
    std::string SnapshotFolder;     // "Ardenta_Quon_Desktop_SNAPSHOT" in the temporary folder
    std::string FontsFolder;
    std::string UserProfileFolder;  // the (invoking) user's home
    std::string CommonProgramsFolder;   // the system applications folder
    std::string CommonStartMenuFolder;  // the same folder: the menu has no separate root here
    std::string CommonDesktopFolder;    // the (invoking) user's desktop folder
    ProductNames Names;
    int OsVersionCode = 0;
    bool IsUpgrade = false;
    bool IsSilent = false;
    std::string OwnVersionText;  // this program's own version in four parts, once the product is found installed
    int AutoUpgradeChoice = 1;
    std::thread WorkerThread;    // the install worker while it runs
    std::string CreatedFolderTop;  // the topmost folder this run made to hold InstallFolder
    std::string CreatedGroup;      // the product group this run made
    InstallStatus Status;
    SetupProgram Program = SetupProgram::Install;
};

SetupContext& TheSetupContext();

// The fixed product names.
ProductNames DefaultProductNames();

// Stores both in the context's status, the text under its lock; a null text
// stores an empty one.
void SetInstallProgress(int progress, const char* text);
void SetInstallProgress(int progress, const std::string& text);
// The context's status as a progress page shows it: progress and text.
std::pair<int, std::string> ReadInstallProgress();
