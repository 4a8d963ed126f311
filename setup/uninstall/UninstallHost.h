#pragma once
// What the uninstaller reaches of the machine beyond SetupHost: its start as
// root, its single-instance lock and relocated copy, the display, and the
// removal worker's steps. `UninstallMachine` is the real one; tests derive
// from it and replace what they script.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "setup/common/SetupFolders.h"
#include "setup/common/SetupHost.h"

namespace platform {
class InstanceLock;
}

class UninstallHost : public virtual SetupHost {
public:
    // ---- the run flow ----
    // Reads the OS version into the context and answers its code.
    virtual int OsVersionCode(SetupContext& ctx) = 0;
    [[nodiscard]] virtual bool CheckSingleInstance() = 0;
    virtual void ReleaseSingleInstance() = 0;
    // Copies this program into the private temporary folder and starts the
    // copy; the lock is released just before. False when that failed.
    [[nodiscard]] virtual bool Relocate() = 0;
    // Waits for the copy Relocate started and answers its exit code (0 when
    // there is none to wait for).
    [[nodiscard]] virtual int WaitForRelocatedCopy() = 0;
    // Opens the display the pages are shown on; false (with the reason on
    // standard error) when there is none.
    [[nodiscard]] virtual bool CanShowPages() = 0;
    virtual int DesktopDpi() = 0;
    // The language the pages' texts are looked up in.
    virtual void SetUiLanguage(int langId) = 0;
    virtual void InitSystemFolders(SetupContext& ctx) = 0;
    // After a removal: the setup programs' working folder and the product's
    // state folder above it, each when empty.
    virtual void RemoveStateFolders() = 0;
    // Notes which levels of the working folder exist before the run makes
    // anything; RemoveWorkFolders removes those it made, when empty.
    virtual void NoteWorkFolders(MadeWorkFolders& folders) = 0;
    virtual void RemoveWorkFolders(MadeWorkFolders& folders) = 0;

    // ---- the removal worker's steps, in their order ----
    virtual void KillGuiProcessTree(const SetupContext& ctx) = 0;
    virtual void DeleteShortcuts(const SetupContext& ctx) = 0;
    [[nodiscard]] virtual int RemoveRecorderFiles() = 0;
    virtual void DeleteProductRegistry() = 0;
    virtual void DeleteFolderTree(SetupContext& ctx, const std::string& folder, bool fromRegistry) = 0;
    // `keep`: the user's maker folders that were there before the installation.
    [[nodiscard]] virtual bool RemoveUserDataFolders(const std::vector<std::string>& keep) = 0;
    virtual void RemoveProductState(const SetupContext& ctx) = 0;
};

// The uninstaller's machine without its pages (the display and the pages'
// language), which the program that shows the pages adds (UninstallMachine)
// and the worker answers for its own run.
class HeadlessUninstallMachine : public UninstallHost, public MachineHost {
public:
    HeadlessUninstallMachine();
    ~HeadlessUninstallMachine() override;

    int OsVersionCode(SetupContext& ctx) override;
    [[nodiscard]] bool CheckSingleInstance() override;
    void ReleaseSingleInstance() override;
    [[nodiscard]] bool Relocate() override;
    [[nodiscard]] int WaitForRelocatedCopy() override;
    void InitSystemFolders(SetupContext& ctx) override;
    void RemoveStateFolders() override;
    void NoteWorkFolders(MadeWorkFolders& folders) override;
    void RemoveWorkFolders(MadeWorkFolders& folders) override;

    void KillGuiProcessTree(const SetupContext& ctx) override;
    void DeleteShortcuts(const SetupContext& ctx) override;
    [[nodiscard]] int RemoveRecorderFiles() override;
    void DeleteProductRegistry() override;
    void DeleteFolderTree(SetupContext& ctx, const std::string& folder, bool fromRegistry) override;
    [[nodiscard]] bool RemoveUserDataFolders(const std::vector<std::string>& keep) override;
    void RemoveProductState(const SetupContext& ctx) override;

protected:
    // Relocate with the copy started by `spawn`, whose pid it sets in copy_.
    [[nodiscard]] bool RelocateWith(const std::function<bool(const std::string&, const std::vector<std::string>&)>& spawn);
    pid_t copy_ = -1;

private:
    std::unique_ptr<platform::InstanceLock> lock_;
};

// The real uninstaller's machine, with its pages.
class UninstallMachine : public HeadlessUninstallMachine {
public:
    [[nodiscard]] bool CanShowPages() override;
    int DesktopDpi() override;
    void SetUiLanguage(int langId) override;
};
