#pragma once
// The installer's host for tests: the real one with the worker's and the font
// thread's steps and the cancel question scriptable (SetupTestHosts.h). Its
// message box is one line on standard error unless a test sets one.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "SetupTestHosts.h"
#include "setup/install/InstallHost.h"
#include "setup/install/InstallWorker.h"

// The install worker's steps; every empty member keeps the real step.
struct InstallSteps {
    std::function<bool()> stopAllProcesses;
    // Gets the page sender the worker passed, so a script can send the progress page messages as
    // the real runtime step would.
    std::function<bool(const PageMessageSender&)> ensureRuntime;
    std::function<bool()> backupInstallFolder;
    std::function<bool()> extractPayload;
    std::function<bool()> copyPayload;
    std::function<bool()> createShortcuts;
    std::function<bool()> writeRegistry;
    std::function<bool()> registerService;
    // Gets the same certificate and key paths the real step is given, so a script can create or
    // inspect those files.
    std::function<bool(const std::filesystem::path& crt, const std::filesystem::path& key)> makeBackupCertificate;
};

// The font thread's steps; every empty member keeps the real step.
struct FontInstallSteps {
    // Gets the worker's FontInstaller by reference, so a script may change it before install reads
    // it as const.
    std::function<bool(FontInstaller&)> release;
    std::function<bool()> extract;
    std::function<bool(const FontInstaller&)> install;
};

class TestInstallHost : public StandInHost<InstallMachine> {
public:
    InstallSteps steps;
    FontInstallSteps fontSteps;
    // The progress page's cancel question; empty: the real page asks.
    std::function<int()> askCancel;

    // A scripted stop never writes to `why`, so after a scripted failure a caller reads whatever
    // `why` already held.
    bool StopAllProcesses(SetupContext& ctx, std::string* why = nullptr) override {
        return steps.stopAllProcesses ? steps.stopAllProcesses() : InstallMachine::StopAllProcesses(ctx, why);
    }
    bool EnsureRuntime(SetupContext& ctx, const PageMessageSender& page) override {
        return steps.ensureRuntime ? steps.ensureRuntime(page) : InstallMachine::EnsureRuntime(ctx, page);
    }
    bool BackupInstallFolder(const SetupContext& ctx) override {
        return steps.backupInstallFolder ? steps.backupInstallFolder() : InstallMachine::BackupInstallFolder(ctx);
    }
    bool ExtractPayload(SetupContext& ctx) override {
        return steps.extractPayload ? steps.extractPayload() : InstallMachine::ExtractPayload(ctx);
    }
    bool CopyPayload(InstallRun& run) override {
        return steps.copyPayload ? steps.copyPayload() : InstallMachine::CopyPayload(run);
    }
    bool CreateShortcuts(SetupContext& ctx) override {
        return steps.createShortcuts ? steps.createShortcuts() : InstallMachine::CreateShortcuts(ctx);
    }
    bool WriteUninstallRegistry(SetupContext& ctx) override {
        return steps.writeRegistry ? steps.writeRegistry() : InstallMachine::WriteUninstallRegistry(ctx);
    }
    bool RegisterInstalledService(SetupContext& ctx) override {
        return steps.registerService ? steps.registerService() : InstallMachine::RegisterInstalledService(ctx);
    }
    bool MakeBackupCertificate(const std::filesystem::path& crt, const std::filesystem::path& key) override {
        return steps.makeBackupCertificate ? steps.makeBackupCertificate(crt, key)
                                           : InstallMachine::MakeBackupCertificate(crt, key);
    }
    std::vector<bool> RuntimeItemsLoad(SetupContext& ctx, const std::vector<std::string>& items) override {
        // With itemLoads set, the real check is skipped for the whole list. itemLoads is called
        // once per item, in order, and the answers line up with `items`: for {"a","b"} and a
        // script that answers true only for "b", the result is {false, true}. An empty list gives
        // an empty vector.
        if (!runtime.itemLoads) return InstallMachine::RuntimeItemsLoad(ctx, items);
        std::vector<bool> loads;
        for (const auto& item : items) loads.push_back(runtime.itemLoads(item));
        return loads;
    }
    bool ReleaseFontArchive(SetupContext& ctx, FontInstaller& fonts) override {
        return fontSteps.release ? fontSteps.release(fonts) : InstallMachine::ReleaseFontArchive(ctx, fonts);
    }
    bool ExtractFontArchive(SetupContext& ctx) override {
        return fontSteps.extract ? fontSteps.extract() : InstallMachine::ExtractFontArchive(ctx);
    }
    bool InstallMissingFonts(SetupContext& ctx, const FontInstaller& fonts) override {
        return fontSteps.install ? fontSteps.install(fonts) : InstallMachine::InstallMissingFonts(ctx, fonts);
    }
    int AskCancel(CInstallProgressDlg& page) override {
        return askCancel ? askCancel() : InstallMachine::AskCancel(page);
    }
};

