#pragma once
// A private test root for the install worker: registry store, desktop and
// menu folders and temporary folders below it, the service manager's
// registry with the local supervisor, and a staged payload whose service
// program is a stub that runs under the supervisor. Extraction copies the
// staged payload (reporting each file as the extraction library does); the
// web view runtime is reported present; help pages are recorded, not opened.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/ServerCertificate.h"
#include "platform/DesktopEntry.h"
#include "platform/KnownFolders.h"
#include "platform/ProcessTable.h"
#include "platform/Registry.h"
#include "platform/ServiceManager.h"
#include "platform/ServiceSupervisor.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupRegistry.h"
#include "setup/common/SetupShortcuts.h"
#include "setup/install/InstallWorker.h"
#include "setup/install/SetupCommands.h"
#include "setup/install/SetupResources.h"
#include "test_support/OwnProcesses.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"
#include "../InstallTestHost.h"

namespace install_worker_test {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

template <typename P>
bool waitFor(P pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return waitUntil(std::move(pred), limit, std::chrono::milliseconds(5));
}

// (progress, status) as the worker publishes them.
using Step = std::pair<int, std::string>;

class InstallRoot : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(dir.path());
        fs::permissions(root, fs::perms(0755));
        ::setenv(platform::kTestRootVariable, root.c_str(), 1);
        for (const char* d : {"tmp", "home/Desktop", "bin", "services"}) fs::create_directories(root / d);
        loc.localMachine = root / "etc" / "ardenta" / "registry";
        loc.currentUser = root / "home" / ".config" / "ardenta" / "registry";
        loc.machineAutostart = root / "etc" / "xdg" / "autostart";
        loc.userAutostart = root / "home" / ".config" / "autostart";
        loc.applications = root / "usr" / "local" / "share" / "applications";
        host.Registry() = platform::Registry(loc);

        install = root / "opt" / "Ardenta" / "Quon";
        release = root / "tmp" / "Ardenta_Quon_Desktop_TEMPabc123";
        snapshot = root / "tmp" / "Ardenta_Quon_Desktop_SNAPSHOTabc123";
        fs::create_directories(release);
        fs::create_directories(snapshot);
        ctx.Folders.InstallFolder = install.string();
        ctx.Folders.TempReleaseFolder = release.string();
        ctx.Folders.SnapshotFolder = snapshot.string();
        ctx.Choices.OsVersionCode = 11;
        ctx.Choices.OwnVersionText = "1.0.23.0";
        ASSERT_TRUE(InitKnownFolders(ctx.Folders, ctx.Names));

        supervisor = root / "bin" / platform::kSupervisorProgram;
        fs::copy_file(fs::path(QUON_RUN_DIR) / platform::kSupervisorProgram, supervisor);
        fs::permissions(supervisor, fs::perms(0755));
        host.processes = serviceHooks();

        host.commandRunner = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
            std::lock_guard<std::mutex> lock(mutex);
            commands.push_back(argv.front());
            platform::RunResult r;
            r.started = true;
            r.exitCode = 0;
            if (argv.front() == "dpkg-query")
                r.out = runtimePresent ? "libwebkit2gtk-4.1-0:amd64 installed\n" : "libwebkit2gtk-4.1-0:amd64 not-installed\n";
            if (argv.front() == "apt-get") r.exitCode = 100;  // no download here
            return r;
        };
        host.openRunner = [this](const std::string&, const std::vector<std::string>& args) {
            std::lock_guard<std::mutex> lock(mutex);
            opened.insert(opened.end(), args.begin(), args.end());
            return true;
        };

        stagePayload(true);
        steps.extractPayload = [this] { return unpackStagedPayload(); };
        steps.makeBackupCertificate = [](const fs::path& crt, const fs::path& key) {
            CertificateParams quick;
            quick.keyBits = 1024;  // the real pair is 4096 bits: slow in a checked build
            return generateCertificate(crt, key, quick);
        };
        host.steps = steps;
        ctx.Signals.Status.Watch([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(ctx.Signals.Status.Progress(), text);
        });
    }

    void TearDown() override {
        ctx.Signals.Status.Watch({});
        host.steps = {};
        (void)StopAndDeleteVpnService(ctx.Host(), ctx.Folders);  // whatever a failed test left
        endProcessesBelow(root);
        ::unsetenv(platform::kTestRootVariable);
    }

    // The payload as the extraction leaves it: SetupFiles/App with the
    // programs (the service a stub run by the supervisor) and a backup pair
    // that must not reach the machine, SetupFiles/Uninst with the uninstaller.
    // The test's service registry and supervisor, short waits for a stop.
    TestInstallHost::ProcessHooks serviceHooks() {
        TestInstallHost::ProcessHooks hooks;
        hooks.serviceManager = [this] { return platform::makeLocalServiceManager(root / "services", supervisor); };
        hooks.serviceWait = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
        return hooks;
    }

    void stagePayload(bool withService) {
        const fs::path app = root / "payload" / "SetupFiles" / "App";
        fs::remove_all(root / "payload");
        writeFile(app / "Quon", "#!/bin/sh\nexec sleep 300\n");
        writeFile(app / "static" / "index.html", "<html>new</html>");
        writeFile(app / "mainLog.properties", "new\n");
        writeFile(app / "backup" / "QuonService.key", "PACKED KEY\n");
        writeFile(app / "backup" / "QuonService.crt", "PACKED CERT\n");
        if (withService) {
            fs::copy_file(STUB_SERVICE, app / "QuonService");
            writeFile(app / "stub.mode", "run\n");
        }
        writeFile(root / "payload" / "SetupFiles" / "Uninst" / "Uninst", "#!/bin/sh\n");
        for (auto& e : fs::recursive_directory_iterator(root / "payload"))
            if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0755));
    }
    // Copies the staged payload into the release folder, one report per file.
    bool unpackStagedPayload() {
        std::vector<fs::path> files;
        for (auto& e : fs::recursive_directory_iterator(root / "payload"))
            if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root / "payload"));
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            fs::create_directories((release / f).parent_path());
            fs::copy_file(root / "payload" / f, release / f, fs::copy_options::overwrite_existing);
            OnPayloadFileExtracted(ctx.Signals.Status, f.filename().c_str());
        }
        return true;
    }

    // An installation of an older build in the install folder, as the worker
    // finds it on an upgrade: files, uninstall entry, shortcuts and its
    // service running under the supervisor.
    void makeOldInstallation() {
        writeFile(install / "Quon", "#!/bin/sh\nexec sleep 300\n");
        writeFile(install / "Uninst", "#!/bin/sh\n");
        writeFile(install / "static" / "index.html", "<html>old</html>");
        writeFile(install / "vpn_client.db", "user data");
        writeFile(install / "old-only.txt", "old");
        fs::copy_file(STUB_SERVICE, install / "QuonService");
        writeFile(install / "stub.mode", "run\n");
        fs::permissions(install / "QuonService", fs::perms(0755));
        fs::permissions(install / "Quon", fs::perms(0755));
        ASSERT_TRUE(WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status));
        setDisplayVersion("0.9.0.0");
        ASSERT_TRUE(CreateShortcuts(ctx.Folders, ctx.Choices, ctx.Signals.Status));
        ASSERT_TRUE(RegisterVpnService(ctx, (install / "QuonService").string()));
        ASSERT_TRUE(waitFor([&] { return serviceState() == platform::ServiceStatus::Running; }));
        ctx.Choices.IsUpgrade = true;
        ctx.Signals.Status.Set(0, "");
        clearSeen();
    }

    void setDisplayVersion(const std::string& version) {
        auto key = host.Registry().open(platform::Hive::LocalMachine, UninstallEntryKeyPath(), platform::RegistryKey::Access::ReadWrite);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->setString("DisplayVersion", version));
    }
    // The uninstall entry's DisplayVersion; nullopt without an entry.
    std::optional<std::string> displayVersion() {
        auto key = host.Registry().open(platform::Hive::LocalMachine, UninstallEntryKeyPath(), platform::RegistryKey::Access::Read);
        if (!key) return std::nullopt;
        return key->getString("DisplayVersion").value_or("");
    }
    bool urlProtocolPresent() {
        return host.Registry().open(platform::Hive::ClassesRoot, kUrlProtocolKey, platform::RegistryKey::Access::Read)
            .has_value();
    }
    fs::path desktopLink() const { return root / "home" / "Desktop" / "Quon.desktop"; }
    fs::path menuFolder() const { return loc.applications / "Quon"; }

    std::optional<platform::ServiceStatus> serviceState() {
        return platform::makeLocalServiceManager(root / "services", supervisor)->query(kVpnServiceName);
    }
    // The program the registered service runs.
    std::string serviceProgram() {
        auto config = platform::readServiceConfig(root / "services", kVpnServiceName);
        return config ? config->program : std::string();
    }

    std::vector<Step> seenSteps() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    void clearSeen() {
        std::lock_guard<std::mutex> lock(mutex);
        seen.clear();
    }
    // The texts from the first one equal to `from` on.
    std::vector<Step> stepsFrom(const std::string& from) {
        auto all = seenSteps();
        auto it = std::find_if(all.begin(), all.end(), [&](const Step& s) { return s.second == from; });
        return {it, all.end()};
    }
    bool sawText(const std::string& text) {
        auto all = seenSteps();
        return std::any_of(all.begin(), all.end(), [&](const Step& s) { return s.second == text; });
    }

    TempDir dir;
    fs::path root, install, release, snapshot, supervisor;
    platform::RegistryLocations loc;
    InstallSteps steps;
    TestInstallHost host;
    SetupContext ctx{host};
    InstallRun run{ctx, host};
    std::mutex mutex;
    std::vector<Step> seen;
    std::vector<std::string> commands;
    std::vector<std::string> opened;
    std::atomic<bool> runtimePresent{true};
};

}  // namespace install_worker_test
