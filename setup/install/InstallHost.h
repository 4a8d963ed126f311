#pragma once
// What the installer reaches of the machine beyond SetupHost: its start as
// root and single-instance rule, the display, its folders, payload and fonts,
// the worker's steps and the questions its pages ask. `InstallMachine` is the
// real one; tests derive from it and replace what they script.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "setup/common/SetupFolders.h"
#include "setup/common/SetupHost.h"
#include "setup/common/SetupProcesses.h"
#include "setup/install/SetupFonts.h"
#include "setup/install/DesktopRuntimePackages.h"

class CArdDialogBase;
class CMainDlg;
class CInstallProgressDlg;
class InstallRun;

class InstallHost : public virtual SetupHost {
public:
    // ---- the run flow ----
    // Takes the installer's single-instance lock for as long as the host
    // lives; a later start then brings this run's pages forward.
    virtual InstallerInstance CheckSingleInstance() = 0;
    // Asks a running installer to bring its pages forward; true when one did.
    // `patience`: how long to keep trying while none answers.
    [[nodiscard]] virtual bool ActivateRunningInstaller(std::chrono::milliseconds patience) = 0;
    // Opens the display the pages are shown on; false (with the reason on
    // standard error) when there is none.
    [[nodiscard]] virtual bool CanShowPages() = 0;
    virtual int DesktopDpi() = 0;
    // The language the pages' texts are looked up in.
    virtual void SetUiLanguage(int langId) = 0;
    virtual void InitSystemFolders(SetupContext& ctx) = 0;  // OS version, known folders, fonts folder
    virtual void InitUserProfileFolder(SetupContext& ctx) = 0;
    // This program's version is the installed one's or newer.
    [[nodiscard]] virtual bool IsNewerOrEqualVersion() = 0;
    [[nodiscard]] virtual bool CreateTempFolders(SetupContext& ctx) = 0;
    [[nodiscard]] virtual bool ReleaseResources(SetupContext& ctx, int langId) = 0;
    [[nodiscard]] virtual bool AreFontsInstalled(const SetupContext& ctx, const FontInstaller& fonts) = 0;
    virtual void DeleteSnapshot(const SetupContext& ctx) = 0;
    virtual void WriteAutoUpgradeSetting(const SetupContext& ctx) = 0;
    virtual void LaunchGui(const SetupContext& ctx) = 0;
    // The release folder, and the snapshot unless `keepSnapshot`.
    virtual void DeleteTempFolders(SetupContext& ctx, bool keepSnapshot) = 0;
    // Notes which levels of the working folder ("/var/lib/quon/setup" as
    // root) exist before the run makes anything; RemoveWorkFolders removes
    // at its end those it made, with the empty folders in them.
    virtual void NoteWorkFolders(MadeWorkFolders& folders) = 0;
    virtual void RemoveWorkFolders(MadeWorkFolders& folders) = 0;

    // ---- the pages ----
    // A message page of the install page's checks.
    virtual void ShowCheckMessage(CMainDlg& page, int stringId) = 0;
    // The folder chooser over `page`; answers the picked folder, empty on Cancel.
    virtual std::string ChooseFolder(CArdDialogBase& page, unsigned language, const std::string& startFolder) = 0;
    // The cancel question of the progress page; answers IDOK to cancel.
    [[nodiscard]] virtual int AskCancel(CInstallProgressDlg& page) = 0;
    // The folder typed on the install page, checked (CheckInstallFolder) and,
    // when it can be used, made the run's InstallFolder with its
    // LanguageSetup.ini in `langId`: 0, else the id of the message to show.
    [[nodiscard]] virtual int TakeInstallFolder(SetupContext& ctx, const std::string& typed, unsigned langId) = 0;

    // ---- the worker's steps, in their order ----
    [[nodiscard]] virtual bool EnsureRuntime(SetupContext& ctx, const PageMessageSender& page) = 0;
    [[nodiscard]] virtual bool BackupInstallFolder(const SetupContext& ctx) = 0;
    [[nodiscard]] virtual bool ExtractPayload(SetupContext& ctx) = 0;
    [[nodiscard]] virtual bool CopyPayload(InstallRun& run) = 0;
    [[nodiscard]] virtual bool CreateShortcuts(SetupContext& ctx) = 0;
    [[nodiscard]] virtual bool WriteUninstallRegistry(SetupContext& ctx) = 0;
    [[nodiscard]] virtual bool RegisterInstalledService(SetupContext& ctx) = 0;
    // Writes the backup certificate pair.
    [[nodiscard]] virtual bool MakeBackupCertificate(const std::filesystem::path& crt, const std::filesystem::path& key) = 0;
    // For each runtime item (a library or a program), whether it loads.
    [[nodiscard]] virtual std::vector<bool> RuntimeItemsLoad(SetupContext& ctx, const std::vector<std::string>& items) = 0;

    // ---- the font thread's steps, in their order ----
    [[nodiscard]] virtual bool ReleaseFontArchive(SetupContext& ctx, FontInstaller& fonts) = 0;
    [[nodiscard]] virtual bool ExtractFontArchive(SetupContext& ctx) = 0;
    virtual bool InstallMissingFonts(SetupContext& ctx, const FontInstaller& fonts) = 0;
};

// The installer's machine without its pages: all but the display, the
// pages' language and the pages' questions, which the program that shows
// the pages adds (InstallMachine) and the worker answers for its own run.
class HeadlessInstallMachine : public InstallHost, public MachineHost {
public:
    [[nodiscard]] bool ActivateRunningInstaller(std::chrono::milliseconds patience) override;
    void InitSystemFolders(SetupContext& ctx) override;
    void InitUserProfileFolder(SetupContext& ctx) override;
    [[nodiscard]] bool IsNewerOrEqualVersion() override;
    [[nodiscard]] bool CreateTempFolders(SetupContext& ctx) override;
    [[nodiscard]] bool ReleaseResources(SetupContext& ctx, int langId) override;
    [[nodiscard]] bool AreFontsInstalled(const SetupContext& ctx, const FontInstaller& fonts) override;
    void DeleteSnapshot(const SetupContext& ctx) override;
    void WriteAutoUpgradeSetting(const SetupContext& ctx) override;
    void LaunchGui(const SetupContext& ctx) override;
    void DeleteTempFolders(SetupContext& ctx, bool keepSnapshot) override;
    void NoteWorkFolders(MadeWorkFolders& folders) override;
    void RemoveWorkFolders(MadeWorkFolders& folders) override;
    [[nodiscard]] int TakeInstallFolder(SetupContext& ctx, const std::string& typed, unsigned langId) override;

    [[nodiscard]] bool EnsureRuntime(SetupContext& ctx, const PageMessageSender& page) override;
    [[nodiscard]] bool BackupInstallFolder(const SetupContext& ctx) override;
    [[nodiscard]] bool ExtractPayload(SetupContext& ctx) override;
    [[nodiscard]] bool CopyPayload(InstallRun& run) override;
    [[nodiscard]] bool CreateShortcuts(SetupContext& ctx) override;
    [[nodiscard]] bool WriteUninstallRegistry(SetupContext& ctx) override;
    [[nodiscard]] bool RegisterInstalledService(SetupContext& ctx) override;
    [[nodiscard]] bool MakeBackupCertificate(const std::filesystem::path& crt, const std::filesystem::path& key) override;
    [[nodiscard]] std::vector<bool> RuntimeItemsLoad(SetupContext& ctx, const std::vector<std::string>& items) override;

    [[nodiscard]] bool ReleaseFontArchive(SetupContext& ctx, FontInstaller& fonts) override;
    [[nodiscard]] bool ExtractFontArchive(SetupContext& ctx) override;
    bool InstallMissingFonts(SetupContext& ctx, const FontInstaller& fonts) override;
};

// The real installer's machine, with its pages.
class InstallMachine : public HeadlessInstallMachine {
public:
    void MessageBox(const SetupContext& ctx, const std::string& text) override;
    InstallerInstance CheckSingleInstance() override;
    [[nodiscard]] bool CanShowPages() override;
    int DesktopDpi() override;
    void SetUiLanguage(int langId) override;
    void ShowCheckMessage(CMainDlg& page, int stringId) override;
    std::string ChooseFolder(CArdDialogBase& page, unsigned language, const std::string& startFolder) override;
    [[nodiscard]] int AskCancel(CInstallProgressDlg& page) override;

private:
    InstallerInstanceHold instance_;
};
