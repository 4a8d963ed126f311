// The removal worker over a private test root: the step order and progress
// with the real steps and with watched ones, the recorder index from a binary
// fixture, and the per-user folders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/ProcessTable.h"
#include "platform/Registry.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupRegistry.h"
#include "setup/common/SetupShortcuts.h"
#include "setup/uninstall/UninstallWorker.h"
#include "platform/ProductGroup.h"
#include "test_support/ServiceProgram.h"
#include "test_support/OwnProcesses.h"
#include "test_support/TempDir.h"
#include "test_support/TestGroup.h"
#include "../UninstallTestHost.h"

namespace fs = std::filesystem;
using platform::Hive;
using platform::RegistryKey;

namespace {

void writeFile(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

bool uninstallEntryPresent(const platform::Registry& registry) {
    return registry.open(Hive::LocalMachine, UninstallEntryKeyPath(), RegistryKey::Access::Read).has_value();
}

// Gone, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
    if (!platform::processExists(pid)) return true;
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// One record of the recorder index.
struct Record {
    int32_t inUse;
    int32_t total;
    int32_t chunk;
    std::string base;
};

std::string encode(const Record& r) {
    std::string b(kRecorderRecordSize, '\0');
    auto put = [&b](int at, int32_t v) {
        uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    };
    put(0, r.inUse);
    std::memset(&b[4], 0x5A, 12);  // fields the removal does not read
    put(16, r.total);
    put(20, r.chunk);
    put(24, 0x7EADBEEF);
    std::memcpy(&b[kRecorderBasePathOffset], r.base.data(), std::min<size_t>(r.base.size(), kRecorderBasePathSize));
    return b;
}

class UninstallFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(dir.path());
        ::setenv(platform::kTestRootVariable, root.c_str(), 1);
        config = root / "home" / ".config";
        data = root / "home" / ".local" / "share";
        loc.localMachine = root / "etc" / "ardenta" / "registry";
        loc.currentUser = config / "ardenta" / "registry";
        loc.machineAutostart = root / "etc" / "xdg" / "autostart";
        loc.userAutostart = config / "autostart";
        loc.applications = root / "usr" / "local" / "share" / "applications";
        host.Registry() = platform::Registry(loc);
        ctx.Folders.InstallFolder = (root / "opt" / "Ardenta" / "Quon").string();
        ctx.Choices.OsVersionCode = 11;  // no taskbar pin asked for
        install = ctx.Folders.InstallFolder;
        nvr = config / "VeskVPN_UserData" / "nvr";
        fs::create_directories(root / "home" / "Desktop");
        ASSERT_TRUE(InitKnownFolders(ctx.Folders, ctx.Names));
    }
    void TearDown() override {
        host.steps = {};
        ctx.Signals.Status.Watch({});
        endProcessesBelow(root);
        ::unsetenv(platform::kTestRootVariable);
    }

    void writeIndex(const std::vector<Record>& records, const std::string& tail = {}) {
        std::string bytes;
        for (const auto& r : records) bytes += encode(r);
        writeFile(nvr / kRecorderIndexName, bytes + tail);
    }

    TempDir dir;
    fs::path root, config, data, install, nvr;
    TestUninstallHost host;
    SetupContext ctx{host};
    UninstallRun run{ctx, host};
    platform::RegistryLocations loc;
};

}  // namespace

// Every step for real: the desktop program's tree ends, the entry goes before
// the first file, and the progress ends complete.
TEST_F(UninstallFixture, UninstallWorkerRemovesTheProductInOrderAndEndsComplete) {
    // The desktop program (a shell named Quon) with a child of its own.
    fs::create_directories(install);
    fs::copy_file("/bin/sh", install / "Quon");
    fs::copy_file("/usr/bin/sleep", install / "helper");
    writeFile(install / "Uninst", "#!/bin/sh\n");
    writeFile(install / "static" / "index.html");
    auto gui = platform::spawnDetached((install / "Quon").string(), {"-c", "'" + (install / "helper").string() + "' 300 & wait"});
    ASSERT_TRUE(gui.has_value());
    ASSERT_TRUE(eventually([&] { return platform::descendantProcesses(*gui).size() == 1; }));
    const pid_t child = platform::descendantProcesses(*gui).front();

    ASSERT_TRUE(WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status));
    ASSERT_TRUE(CreateShortcuts(ctx.Folders, ctx.Choices, ctx.Signals.Status));
    ASSERT_TRUE(uninstallEntryPresent(host.Registry()));
    writeIndex({{1, 10, 10, (nvr / "r").string()}});
    writeFile(nvr / "r.inf");
    writeFile(nvr / "r0.dat");
    writeFile(data / "VeskVPN_UserData" / "WebKit" / "cookies");
    writeFile(config / "Ardenta" / "Quon" / "Language.ini", "0x0409");

    std::vector<std::string> texts;
    bool entryGoneBeforeFiles = true;
    ctx.Signals.Status.Watch([&](const std::string& t) {
        texts.push_back(t);
        if (t.rfind(" Deleting file ", 0) == 0 && uninstallEntryPresent(host.Registry())) entryGoneBeforeFiles = false;
    });
    std::vector<std::chrono::milliseconds> pauses;
    UninstallSteps steps;
    steps.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
    host.steps = steps;

    int finishedAt = -1;
    run.RunSteps([&] { finishedAt = ctx.Signals.Status.Progress(); });

    EXPECT_TRUE(eventually([&] { return gone(*gui) && gone(child); }));
    EXPECT_FALSE(fs::exists(install));
    EXPECT_FALSE(uninstallEntryPresent(host.Registry()));
    EXPECT_FALSE(fs::exists(loc.applications / "Quon"));
    EXPECT_FALSE(fs::exists(root / "home" / "Desktop" / "Quon.desktop"));
    EXPECT_FALSE(fs::exists(nvr / "r.inf"));
    EXPECT_FALSE(fs::exists(nvr / "r0.dat"));
    EXPECT_FALSE(fs::exists(data / "VeskVPN_UserData"));
    EXPECT_FALSE(fs::exists(config / "Ardenta" / "Quon"));
    EXPECT_TRUE(fs::is_directory(nvr)) << "the recorder's folder stays";

    EXPECT_TRUE(entryGoneBeforeFiles);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Uninstallng");
    EXPECT_NE(std::find(texts.begin(), texts.end(), " Deleting file Uninst"), texts.end());
    EXPECT_EQ(texts.back(), "Uninstallation complete.");
    EXPECT_EQ(finishedAt, 100);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                             std::chrono::milliseconds(500)}));
}

// Steps watched: each starts at its progress, none looks at another's
// result, and a failed one leaves its part in place with nothing undone.
TEST_F(UninstallFixture, UninstallWorkerRunsEveryStepAfterAFailedOneAndRollsNothingBack) {
    struct Seen {
        std::string step;
        int progress;
        std::string status;
    };
    std::vector<Seen> seen;
    auto note = [this, &seen](const std::string& step) {
        seen.push_back({step, ctx.Signals.Status.Progress(), ctx.Signals.Status.Status()});
    };
    UninstallSteps steps;
    steps.killGui = [&] { note("kill"); };
    steps.deleteShortcuts = [&] { note("shortcuts"); };
    steps.removeRecorderFiles = [&] {
        note("recorder");
        return -13;
    };
    steps.deleteRegistry = [&] { note("registry"); };
    std::string folderSeen;
    bool fromRegistry = false;
    steps.deleteFolderTree = [&](const std::string& f, bool reg) {
        note("folder");
        folderSeen = f;
        fromRegistry = reg;
        ctx.Signals.Status.SetStatus(" Deleting file Quon");
    };
    steps.removeUserData = [&] {
        note("userdata");
        return false;
    };
    steps.pause = [&](std::chrono::milliseconds) { note("pause"); };
    host.steps = steps;
    run.RunSteps([&] { note("finished"); });

    const std::vector<std::tuple<std::string, int, std::string>> expected = {
        {"kill", 1, "Uninstallng"},         {"shortcuts", 5, "Uninstallng"},
        {"recorder", 20, "Uninstallng"},    {"registry", 25, "Uninstallng"},
        {"folder", 30, "Uninstallng"},      {"userdata", 60, " Deleting file Quon"},
        {"pause", 90, " Deleting file Quon"}, {"pause", 100, "Uninstallation complete."},
        {"finished", 100, "Uninstallation complete."},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].step, std::get<0>(expected[i]));
        EXPECT_EQ(seen[i].progress, std::get<1>(expected[i]));
        EXPECT_EQ(seen[i].status, std::get<2>(expected[i]));
    }
    EXPECT_EQ(folderSeen, install.string());
    EXPECT_TRUE(fromRegistry) << "the folder named by the entry is deleted only when it holds the product";

    // The real steps with an install folder that is not the product's: the
    // entry and the shortcuts are gone, the folder stays, the rest still runs.
    host.steps = {[] {}, {}, {}, {}, {}, {}, [](std::chrono::milliseconds) {}};
    writeFile(install / "keep.txt");  // no "Uninst": not removed
    ASSERT_TRUE(WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status));
    ASSERT_TRUE(CreateShortcuts(ctx.Folders, ctx.Choices, ctx.Signals.Status));
    writeFile(config / "Ardenta" / "Quon" / "Language.ini");
    run.RunSteps({});
    EXPECT_TRUE(fs::exists(install / "keep.txt"));
    EXPECT_FALSE(uninstallEntryPresent(host.Registry()));
    EXPECT_FALSE(fs::exists(loc.applications / "Quon"));
    EXPECT_FALSE(fs::exists(config / "Ardenta" / "Quon"));
    EXPECT_EQ(ctx.Signals.Status.Progress(), 100);
    EXPECT_EQ(ctx.Signals.Status.Status(), "Uninstallation complete.");
}

TEST_F(UninstallFixture, UninstallRecorderRemovesWhatTheIndexListsInsideItsFolder) {
    const fs::path outside = root / "elsewhere";
    fs::create_directories(outside);
    fs::create_directories(nvr / "sub");
    fs::create_directory_symlink(outside, nvr / "link");

    struct Case {
        Record record;
        std::vector<std::string> files;  // made before, relative to the root
        std::set<std::string> removed;   // of those
    };
    const std::string n = (nvr).string();
    const std::vector<Case> cases = {
        // In use, 1000 bytes in chunks of 300: .inf and four chunks.
        {{1, 1000, 300, n + "/a"},
         {"a.inf", "a0.dat", "a1.dat", "a2.dat", "a3.dat", "a4.dat"},
         {"a.inf", "a0.dat", "a1.dat", "a2.dat", "a3.dat"}},
        {{1, 0, 300, n + "/b"}, {"b.inf", "b0.dat"}, {"b.inf"}},
        {{0, 1000, 300, n + "/c"}, {"c.inf", "c0.dat"}, {}},
        {{1, 1000, 0, n + "/d"}, {"d.inf", "d0.dat"}, {"d.inf"}},
        {{1, 1000, -5, n + "/e"}, {"e.inf", "e0.dat"}, {"e.inf"}},
        {{1, 1, 1, n + "/sub/f"}, {"sub/f.inf", "sub/f0.dat"}, {"sub/f.inf", "sub/f0.dat"}},
        // Negative in use counts as in use.
        {{-1, 1, 1, n + "/g"}, {"g.inf", "g0.dat"}, {"g.inf", "g0.dat"}},
        // A huge size does not overflow the count.
        {{1, 0x7FFFFFFF, 0x7FFFFFFF, n + "/h"}, {"h.inf", "h0.dat", "h1.dat"}, {"h.inf", "h0.dat"}},
    };
    std::vector<Record> records;
    for (const auto& c : cases) {
        records.push_back(c.record);
        for (const auto& f : c.files) writeFile(nvr / f);
    }
    // Ways out of the folder: nothing there is touched.
    writeFile(outside / "x.inf");
    writeFile(outside / "x0.dat");
    writeFile(nvr.parent_path() / "y.inf");
    writeFile(nvr / "z.inf.target");
    fs::create_symlink(nvr / "z.inf.target", nvr / "z.inf");
    writeFile(nvr.parent_path() / "nvr.inf");
    fs::create_directories(nvr / "dir.inf");
    for (const Record& r : std::vector<Record>{
             {1, 1, 1, outside.string() + "/x"},
             {1, 1, 1, n + "/link/x"},
             {1, 1, 1, n + "/../y"},
             {1, 1, 1, n + "/sub/../../../elsewhere/x"},
             {1, 1, 1, "elsewhere/x"},
             {1, 1, 1, n + "/z"},    // a link is no regular file
             {1, 1, 1, n + "/dir"},  // nor is a folder
             {1, 1, 1, n},           // the folder itself plus ".inf" is a file beside it
         })
        records.push_back(r);
    ASSERT_LE(records.size(), size_t(kRecorderMaxRecords));
    writeIndex(records);

    EXPECT_EQ(RemoveRecorderFiles(), 1);
    EXPECT_FALSE(fs::exists(nvr / kRecorderIndexName)) << "the index goes too";
    for (const auto& c : cases)
        for (const auto& f : c.files) EXPECT_EQ(fs::exists(nvr / f), c.removed.count(f) == 0) << f;
    for (const fs::path& kept : {outside / "x.inf", outside / "x0.dat", nvr.parent_path() / "y.inf",
                                 nvr / "z.inf.target", nvr / "dir.inf", nvr.parent_path() / "nvr.inf"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(nvr / "z.inf"));
}

TEST_F(UninstallFixture, UninstallRecorderStopsAtAShortIndexAndNeedsOne) {
    EXPECT_EQ(RemoveRecorderFiles(), 0) << "no recorder folder";
    fs::create_directories(nvr);
    EXPECT_EQ(RemoveRecorderFiles(), 0) << "no index";

    writeFile(nvr / "a.inf");
    writeFile(nvr / "b.inf");
    // The second record is cut short: the scan ends there.
    writeIndex({{1, 0, 1, (nvr / "a").string()}}, encode({1, 0, 1, (nvr / "b").string()}).substr(0, 200));
    EXPECT_EQ(RemoveRecorderFiles(), 1);
    EXPECT_FALSE(fs::exists(nvr / "a.inf"));
    EXPECT_TRUE(fs::exists(nvr / "b.inf"));

    // Only the first 32 records are read.
    std::vector<Record> many(kRecorderMaxRecords, Record{0, 0, 0, ""});
    many.push_back({1, 0, 1, (nvr / "b").string()});
    writeIndex(many);
    EXPECT_EQ(RemoveRecorderFiles(), 1);
    EXPECT_TRUE(fs::exists(nvr / "b.inf"));

    // An index that is a link is not opened, and stays.
    writeFile(root / "other.inf", encode({1, 0, 1, (nvr / "b").string()}));
    fs::create_symlink(root / "other.inf", nvr / kRecorderIndexName);
    EXPECT_LT(RemoveRecorderFiles(), 0);
    EXPECT_TRUE(fs::exists(nvr / "b.inf"));
    EXPECT_TRUE(fs::exists(root / "other.inf"));
}

TEST_F(UninstallFixture, UninstallUserDataWithBothOneOrNeitherFolder) {
    const fs::path web = data / "VeskVPN_UserData", product = config / "Ardenta" / "Quon";
    const fs::path logs = data / "Ardenta" / "Quon", keys = config / "ardenta";
    struct Case {
        bool web, product;
    };
    for (Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(std::to_string(c.web) + std::to_string(c.product));
        if (c.web) writeFile(web / "WebKit" / "LocalStorage" / "a.db");
        if (c.product) {
            writeFile(product / "Language.ini", "0x0409");
            writeFile(product / "appconfig.db");
            writeFile(logs / "logs" / "quon.log");
            writeFile(keys / "registry" / "hkcu" / "key");
        }
        writeFile(nvr / "keep.dat");
        writeFile(config / "Ardenta" / "Other" / "keep");
        writeFile(data / "other" / "keep");

        EXPECT_TRUE(RemoveUserDataFolders());
        for (const fs::path& goneFolder : {web, product, logs, keys}) EXPECT_FALSE(fs::exists(goneFolder)) << goneFolder;
        for (const fs::path& kept : {nvr / "keep.dat", config / "Ardenta" / "Other" / "keep", data / "other" / "keep"})
            EXPECT_TRUE(fs::exists(kept)) << kept;
    }
}

TEST_F(UninstallFixture, UninstallUserDataKeepsTheRecorderWhenBothRootsAreOne) {
    // The data folder pointing at the config folder: the web view's folder is
    // then the recorder's, which stays.
    fs::create_directories(config);
    fs::remove_all(data);
    fs::create_directories(data.parent_path());
    fs::create_directory_symlink(config, data);
    writeFile(nvr / "keep.dat");
    writeFile(config / "Ardenta" / "Quon" / "Language.ini");
    EXPECT_TRUE(RemoveUserDataFolders());
    EXPECT_TRUE(fs::exists(nvr / "keep.dat"));
    EXPECT_FALSE(fs::exists(config / "Ardenta" / "Quon"));
}

// What the installer made besides the files goes with the removal, as its
// record says: the group it made (and only one it made), the machine key, the
// product's key and the empty keys and store folders it made, the empty
// folders above the install folder that it made, the service registry's
// folder, and the empty maker folders of the user's data. What is not the
// product's stays.
TEST_F(UninstallFixture, RemovalLeavesNothingTheInstallerMade) {
    if (geteuid() != 0) GTEST_SKIP() << "only root makes and removes groups";
    TestGroup made;  // made "by the installer" below
    ASSERT_TRUE(made.ok()) << made.error;
    // Another group of the same machine, not recorded as the installer's.
    struct OtherGroup {
        std::string name = "quonkeep" + std::to_string(getpid());
        OtherGroup() { (void)platform::createGroup(name); }  // checked below
        ~OtherGroup() { platform::deleteGroup(name); }
    } theirs;
    ASSERT_NE(platform::groupId(theirs.name), std::nullopt);

    // An installation as the installer leaves it.
    fs::create_directories(install);
    writeFile(install / "Uninst", "#!/bin/sh\n");
    writeFile(install / "QuonService");
    NoteMenuBefore(ctx.Host().Registry(), ctx.Made.Record);
    ASSERT_TRUE(CreateShortcuts(ctx.Folders, ctx.Choices, ctx.Signals.Status));
    NoteStoreBefore(ctx.Host().Registry(), ctx.Made.Record);
    ASSERT_TRUE(WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status));
    ASSERT_TRUE(RecordMade(ctx.Host().Registry(), ctx.Made.Record));
    ASSERT_TRUE(RecordProductState(host.Registry(), kCreatedGroupValue, made.name));
    ASSERT_TRUE(RecordProductState(host.Registry(), kCreatedFolderValue, (root / "opt" / "Ardenta").string()));
    writeFile(root / "etc" / "ardenta" / "machine.key", std::string(32, 'k'));
    fs::create_directories(root / "var" / "lib" / "quon" / "services");
    writeFile(config / "Ardenta" / "Quon" / "Language.ini", "0x0409");
    writeFile(data / "Ardenta" / "Quon" / "logs" / "client.log");
    // Not the product's: they stay.
    writeFile(root / "opt" / "other" / "keep");
    writeFile(config / "Ardenta" / "Other" / "keep");
    auto other = host.Registry().open(Hive::LocalMachine, "SOFTWARE\\Other", RegistryKey::Access::ReadWrite);
    ASSERT_TRUE(other && other->setString("Kept", "1"));

    host.steps = {[] {}, {}, {}, {}, {}, {}, [](std::chrono::milliseconds) {}};
    run.RunSteps({});
    EXPECT_TRUE(run.LastRemovalSucceeded());

    for (const fs::path& gone : {install, root / "opt" / "Ardenta", root / "etc" / "ardenta" / "machine.key",
                                 root / "var" / "lib" / "quon" / "services", config / "Ardenta" / "Quon",
                                 data / "Ardenta"})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_EQ(platform::groupId(made.name), std::nullopt) << "the group the installer made";
    EXPECT_NE(platform::groupId(theirs.name), std::nullopt) << "a group it did not make";
    EXPECT_FALSE(host.Registry().open(Hive::LocalMachine, kProductKey, RegistryKey::Access::Read));
    EXPECT_FALSE(fs::exists(loc.localMachine / "SOFTWARE" / "Microsoft")) << "empty key folders";
    EXPECT_EQ(host.Registry().open(Hive::LocalMachine, "SOFTWARE\\Other", RegistryKey::Access::Read)
                  ->getString("Kept")
                  .value_or(""),
              "1");
    EXPECT_TRUE(fs::exists(root / "opt" / "other" / "keep"));
    EXPECT_TRUE(fs::exists(config / "Ardenta" / "Other" / "keep"));

    // Installed where the store was not: its folder and the one above go
    // too. Without a record of a folder made, nothing above the install
    // folder is touched.
    fs::remove_all(root / "etc" / "ardenta");
    fs::create_directories(install);
    writeFile(install / "Uninst", "#!/bin/sh\n");
    NoteStoreBefore(ctx.Host().Registry(), ctx.Made.Record);
    ASSERT_TRUE(WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status));
    ASSERT_TRUE(RecordMade(ctx.Host().Registry(), ctx.Made.Record));
    run.RunSteps({});
    EXPECT_FALSE(fs::exists(root / "etc" / "ardenta"));
    EXPECT_TRUE(fs::is_directory(root / "opt" / "Ardenta"));
}

// A removal that could not take the install folder away is no success.
TEST_F(UninstallFixture, ARemovalThatLeavesTheFolderIsAFailure) {
    fs::create_directories(install);
    writeFile(install / "Uninst", "#!/bin/sh\n");
    ASSERT_TRUE(WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status));
    host.steps = {[] {}, {}, {}, {}, [](const std::string&, bool) {}, {}, [](std::chrono::milliseconds) {}};
    run.RunSteps({});
    EXPECT_FALSE(run.LastRemovalSucceeded());
    EXPECT_FALSE(uninstallEntryPresent(host.Registry()));
}
