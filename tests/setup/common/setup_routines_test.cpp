/*
 * Runs the setup routines against a private folder tree. The fixture sets
 * platform::kTestRootVariable to a fresh canonical temporary root, keeps the registry store and
 * the desktop entry folders below it, and gives the setup context an install folder there. Tests
 * then read results back through the same host registry and files: version comparison, the
 * uninstall and link-protocol entries, their deletion part by part and after a failed write,
 * shortcuts, bounded folder deletion, copying, free space and folder lookup. NOTED_PROGRAM is a
 * program carrying a version note and NOTE_FREE_FILE one without; the version tests read and
 * damage copies of the first.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DesktopEntry.h"
#include "platform/Registry.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupRegistry.h"
#include "setup/common/SetupShortcuts.h"
#include "setup/common/SetupSystem.h"
#include "setup/common/SetupVersion.h"
#include "test_support/TempDir.h"
#include "../SetupTestHosts.h"

namespace fs = std::filesystem;
using platform::Hive;
using platform::RegistryKey;
using Access = platform::RegistryKey::Access;

namespace {

// The build's version with a fourth part of 0, as FormatFileVersion reports it when asked for the
// build part. For example, a QUON_VERSION of 1.0.23 gives 1.0.23.0.
const std::string kBuildVersion = std::string(QUON_VERSION) + ".0";

// Parent folders are made first so a file can go anywhere below root. Binary mode writes text byte
// for byte, and the default "x" serves files whose content does not matter.
void writeFile(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every folder of a run below a private test root; the registry store in
// folders of the test's own.
class SetupRoutines : public ::testing::Test {
protected:
    void SetUp() override {
        // fs::canonical resolves links in the temporary path. Folder strings the routines derive
        // from the test-root variable then compare equal to those built here; TearDown clears the
        // variable again.
        root = fs::canonical(dir.path());
        ::setenv(platform::kTestRootVariable, root.c_str(), 1);
        loc.localMachine = root / "registry" / "hklm";
        loc.currentUser = root / "registry" / "hkcu";
        loc.machineAutostart = root / "xdg-autostart";
        loc.userAutostart = root / "home" / ".config" / "autostart";
        loc.applications = root / "usr" / "local" / "share" / "applications";
        // The host's registry is replaced by one storing its hives below root, so values written
        // by a test stay inside it.
        host.Registry() = platform::Registry(loc);

        ctx.Folders.InstallFolder = (root / "opt" / "Ardenta" / "Quon").string();
        // With code 11 CreateShortcuts can succeed; a later test shows that 10 makes it fail
        // because of the taskbar pin.
        ctx.Choices.OsVersionCode = 11;
        install = ctx.Folders.InstallFolder;
    }
    void TearDown() override {
        ::unsetenv(platform::kTestRootVariable);
    }

    // Gives nullopt both when the key cannot be opened and when the value is missing, so one check
    // covers both.
    std::optional<std::string> valueOf(Hive hive, const std::string& key, const std::string& name) {
        auto k = host.Registry().open(hive, key, Access::Read);
        if (!k) return std::nullopt;
        return k->getString(name);
    }

    // The desktop program and the uninstaller in the install folder, the
    // program carrying the build's version note.
    void placePrograms() {
        fs::create_directories(install);
        // Copying NOTED_PROGRAM means the version written to the registry comes from a real
        // version note. Overwriting lets a test call this more than once.
        fs::copy_file(NOTED_PROGRAM, install / "Quon", fs::copy_options::overwrite_existing);
        writeFile(install / "Uninst", "#!/bin/sh\n");
        // Only the owner's bits are set, which makes the uninstaller runnable by its owner.
        fs::permissions(install / "Uninst", fs::perms::owner_all);
    }

    fs::path applications() const { return root / "usr" / "local" / "share" / "applications"; }
    fs::path desktop() const { return root / "home" / "Desktop"; }

    TempDir dir;
    fs::path root;
    fs::path install;
    platform::RegistryLocations loc;
    TestSetupHost host;
    // Built from host, so it must follow host; members are constructed in declaration order.
    SetupContext ctx{host};
};

// The values the two entries consist of, in the order they are written.
struct WrittenValue {
    Hive hive;
    std::string key;
    std::string name;
};

// Gives the eleven values: seven under the uninstall entry in the local machine hive and four
// under the protocol keys in the classes root. The fault test reads the index as the number of
// writes done before a failing one.
std::vector<WrittenValue> entryValuesInWriteOrder() {
    std::string u = UninstallEntryKeyPath();
    return {
        {Hive::LocalMachine, u, "DisplayIcon"},     {Hive::LocalMachine, u, "DisplayName"},
        {Hive::LocalMachine, u, "DisplayVersion"},  {Hive::LocalMachine, u, "InstallLocation"},
        {Hive::LocalMachine, u, "Publisher"},       {Hive::LocalMachine, u, "UninstallString"},
        {Hive::LocalMachine, u, "URLInfoAbout"},    {Hive::ClassesRoot, "Quon", ""},
        {Hive::ClassesRoot, "Quon", "URL Protocol"}, {Hive::ClassesRoot, "Quon\\DefaultIcon", ""},
        {Hive::ClassesRoot, "Quon\\shell\\open\\command", ""},
    };
}

}  // namespace

TEST_F(SetupRoutines, ComparesOwnVersionWithTheInstalledOne) {
    struct Case {
        std::optional<std::string> installed;  // nullopt: no uninstall entry
        std::string own;
        bool newerOrEqual;
        bool majorUpgrade;
    };
    const Case cases[] = {
        {"1.0.17.0", "1.0.23.0", true, false},
        {"1.0.23.0", "1.0.23.0", true, false},
        {"1.0.30.0", "1.0.23.0", false, false},
        {"2.0.0.0", "1.9.9.9", false, false},
        {"", "1.0.23.0", true, true},
        {std::nullopt, "1.0.23.0", true, true},
        {"1.0", "1.0.0.1", true, false},  // missing parts count 0
        // Parts compare unsigned: -1 reads as 4294967295, above any own part.
        {"1.0.-1.0", "1.0.23.0", false, false},
        {"-1.0.0.0", "1.0.23.0", false, false},
        {"1.0.17.0", "1.0.-1.0", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed.value_or("<no entry>") + " against " + c.own);
        // Each case starts with no entry, so no version carries over into the next case.
        host.Registry().deleteTree(Hive::LocalMachine, UninstallEntryKeyPath());
        if (c.installed) {
            auto key = host.Registry().open(Hive::LocalMachine, UninstallEntryKeyPath(), Access::ReadWrite);
            ASSERT_TRUE(key && key->setString("DisplayVersion", *c.installed));
        }
        // The empty string stands both for no entry and for an empty value.
        EXPECT_EQ(ReadInstalledVersion(host.Registry()), c.installed.value_or(""));
        EXPECT_EQ(IsNewerOrEqualVersion(host.Registry(), c.own), c.newerOrEqual);
        EXPECT_EQ(IsMajorUpgrade(host.Registry(), c.own), c.majorUpgrade);
    }
}

TEST_F(SetupRoutines, FindsTheInstalledProductAndStoresTheOwnVersion) {
    std::string location;
    EXPECT_FALSE(IsProductInstalled(ctx.Host().Registry(), ctx.Choices));
    EXPECT_FALSE(ReadInstallLocation(host.Registry(), location));
    EXPECT_EQ(ctx.Choices.OwnVersionText, "");

    auto key = host.Registry().open(Hive::LocalMachine, UninstallEntryKeyPath(), Access::ReadWrite);
    ASSERT_TRUE(key);
    // The bare entry key, without values, counts as installed, and the call also stores the
    // build's own version in the choices.
    EXPECT_TRUE(IsProductInstalled(ctx.Host().Registry(), ctx.Choices));
    EXPECT_EQ(ctx.Choices.OwnVersionText, kBuildVersion);
    EXPECT_FALSE(ReadInstallLocation(host.Registry(), location)) << "no value yet";
    ASSERT_TRUE(key->setString("InstallLocation", "/opt/Ardenta/Quon"));
    EXPECT_TRUE(ReadInstallLocation(host.Registry(), location));
    EXPECT_EQ(location, "/opt/Ardenta/Quon");
}

TEST_F(SetupRoutines, ReadsTheVersionNoteOfAProgram) {
    // With true the build part is appended; with false only the version as built is given.
    EXPECT_EQ(FormatFileVersion(NOTED_PROGRAM, true), kBuildVersion);
    EXPECT_EQ(FormatFileVersion(NOTED_PROGRAM, false), QUON_VERSION);
    EXPECT_EQ(GetOwnFileVersion(true), kBuildVersion);

    // Damaged copies of the noted program.
    std::string program = readWholeFile(NOTED_PROGRAM);
    ASSERT_GT(program.size(), 4096u);
    // The owner name with its zero padding, eight bytes in all, locates the note so copies can be
    // cut before it or renamed.
    auto owner = program.find(std::string("Quon\0\0\0\0", 8));
    ASSERT_NE(owner, std::string::npos);
    std::string renamed = program;
    // Changing one character keeps the note's size but gives it another owner, whose note must not
    // be read as the version.
    renamed[owner + 3] = 'x';
    writeFile(root / "cut-in-headers", program.substr(0, 100));
    // The copy ends eight bytes before the owner name, so the headers point at a note that is not
    // all there.
    writeFile(root / "cut-before-note", program.substr(0, owner - 8));
    writeFile(root / "other-owner", renamed);
    writeFile(root / "text", "1.0.23.0\n");

    const std::string noVersion[] = {
        "", NOTE_FREE_FILE, (root / "missing").string(), (root / "text").string(), (root / "cut-in-headers").string(),
        (root / "cut-before-note").string(), (root / "other-owner").string(), root.string(),
    };
    for (const auto& path : noVersion) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FormatFileVersion(path, true), "0.0.0.0");
        EXPECT_EQ(FormatFileVersion(path, false), "0.0.0.0");
    }
}

TEST_F(SetupRoutines, ReadsDamagedProgramHeadersWithinBounds) {
    // The head of the noted program (headers and notes), each byte in turn set
    // to 0xFF or 0x00: any answer is four numbers, none reads outside the file.
    std::string head = readWholeFile(NOTED_PROGRAM).substr(0, 4096);
    auto owner = head.find(std::string("Quon\0\0\0\0", 8));
    ASSERT_NE(owner, std::string::npos);
    fs::path copy = root / "damaged";
    size_t found = 0;
    // Each byte from the start up to 24 bytes past the owner name's position is damaged on its
    // own, once as 0xFF and once as 0x00, giving two files per position.
    for (size_t at = 0; at < owner + 24; ++at) {
        for (char value : {'\xff', '\0'}) {
            std::string damaged = head;
            damaged[at] = value;
            writeFile(copy, damaged);
            std::string v = FormatFileVersion(copy.string(), true);
            unsigned parts[4];
            // sscanf must find four unsigned numbers, so even a damaged file yields a four-part
            // dotted answer.
            ASSERT_EQ(std::sscanf(v.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]), 4)
                << "byte " << at << ": " << v;
            // A byte whose damage leaves the answer unchanged is counted.
            if (v == kBuildVersion) ++found;
        }
    }
    EXPECT_GT(found, 0u) << "most bytes do not matter";
}

TEST_F(SetupRoutines, WritesBothRegistryEntriesWithTheirExactValues) {
    placePrograms();
    std::string program = (install / "Quon").string();
    ASSERT_TRUE(WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status));
    // Writing the entries also sets the shared status to 64 and its fixed text.
    EXPECT_EQ(ctx.Signals.Status.Progress(), 64);
    EXPECT_EQ(ctx.Signals.Status.Status(), "Create Installation Menu in Control Panel.");

    std::string u = UninstallEntryKeyPath();
    EXPECT_EQ(u, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{3872697D-CC65-4EBA-9FFE-6AE465A36E2C}");
    const std::tuple<Hive, std::string, std::string, std::string> expected[] = {
        {Hive::LocalMachine, u, "DisplayIcon", program},
        {Hive::LocalMachine, u, "DisplayName", "Quon"},
        {Hive::LocalMachine, u, "DisplayVersion", kBuildVersion},
        {Hive::LocalMachine, u, "InstallLocation", install.string()},
        {Hive::LocalMachine, u, "Publisher", "Ardenta Systems Inc."},
        {Hive::LocalMachine, u, "UninstallString", (install / "Uninst").string()},
        {Hive::LocalMachine, u, "URLInfoAbout", "https://www.ardenta.example"},
        {Hive::ClassesRoot, "Quon", "", "QuonProtocol"},
        {Hive::ClassesRoot, "Quon", "URL Protocol", program},
        {Hive::ClassesRoot, "Quon\\DefaultIcon", "", program + ",1"},
        {Hive::ClassesRoot, "Quon\\shell\\open\\command", "", "\"" + program + "\" \"%1\""},
    };
    for (const auto& [hive, key, name, value] : expected) {
        SCOPED_TRACE(key + " " + name);
        EXPECT_EQ(valueOf(hive, key, name), value);
    }
    // A quon: link starts the desktop program with the link.
    std::string handler = readWholeFile(platform::urlHandlerEntryFile(loc.applications));
    EXPECT_NE(handler.find("Exec=" + platform::desktopExecArgument(program) + " %u\n"), std::string::npos) << handler;
    EXPECT_NE(handler.find("x-scheme-handler/quon;"), std::string::npos) << handler;

    std::string location;
    ASSERT_TRUE(ReadInstallLocation(host.Registry(), location));
    EXPECT_EQ(location, install.string());

    // An upgrade rolled back writes the entry again with this program's version.
    ctx.Choices.OwnVersionText = "1.0.17.0";
    // The restore writes DisplayVersion from Choices.OwnVersionText rather than reading the
    // program.
    ASSERT_TRUE(RestoreUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Choices, ctx.Signals.Status));
    EXPECT_EQ(valueOf(Hive::LocalMachine, u, "DisplayVersion"), "1.0.17.0");
    EXPECT_EQ(valueOf(Hive::LocalMachine, u, "InstallLocation"), install.string());

    // Without the program there is no version to write.
    fs::remove(install / "Quon");
    ASSERT_TRUE(WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status));
    EXPECT_EQ(valueOf(Hive::LocalMachine, u, "DisplayVersion"), "0.0.0.0");
}

TEST_F(SetupRoutines, AFailedWriteStopsThereAndDeletingRemovesWhatWasWritten) {
    placePrograms();
    auto values = entryValuesInWriteOrder();
    auto handler = platform::urlHandlerEntryFile(loc.applications);
    for (size_t n = 1; n <= values.size(); ++n) {
        SCOPED_TRACE("fault at write " + std::to_string(n));
        // setWriteFault(n) makes the n-th write fail. Values before it exist, and that one and all
        // later ones do not: n = 3 leaves only DisplayIcon and DisplayName.
        host.Registry().setWriteFault(static_cast<int>(n));
        EXPECT_FALSE(WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status));
        // Turning the fault off before the checks keeps the reads and the deletion below from
        // meeting it.
        host.Registry().setWriteFault(0);
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(valueOf(values[i].hive, values[i].key, values[i].name).has_value(), i + 1 < n)
                << values[i].key << " " << values[i].name;
        EXPECT_FALSE(fs::exists(handler)) << "the handler follows the command value";

        // The deletion must clear whatever part of the set the failed run wrote.
        DeleteProductRegistry(host.Registry());
        for (const auto& v : values) EXPECT_FALSE(valueOf(v.hive, v.key, v.name).has_value()) << v.key << " " << v.name;
    }
    // A fault placed after the last of the eleven writes never fires, so the whole write succeeds.
    host.Registry().setWriteFault(static_cast<int>(values.size()) + 1);
    EXPECT_TRUE(WriteUninstallRegistry(ctx.Host().Registry(), ctx.Folders, ctx.Signals.Status)) << "every value written";
    EXPECT_TRUE(fs::exists(handler));
}

TEST_F(SetupRoutines, DeletesEachRegistryPartOnItsOwn) {
    placePrograms();
    std::string program = (install / "Quon").string();
    auto autostart = platform::autostartEntryFile(loc.machineAutostart, kAutostartValue);
    auto handler = platform::urlHandlerEntryFile(loc.applications);
    struct Part {
        const char* name;
        std::function<bool()> make;
        std::function<bool()> present;
    };
    // Each part is made alone and deleted alone. This shows DeleteProductRegistry removes each
    // part when none of the others exist.
    const Part parts[] = {
        {"per-user key",
         [&] {
             auto k = host.Registry().open(Hive::CurrentUser, "Software\\Ardenta\\ArdWIPC\\State", Access::ReadWrite);
             return k && k->setString("token", "t");
         },
         [&] { return host.Registry().open(Hive::CurrentUser, "Software\\Ardenta\\ArdWIPC", Access::Read).has_value(); }},
        {"autostart value",
         [&] {
             auto k = host.Registry().open(Hive::LocalMachine, kAutostartKey, Access::ReadWrite);
             // Setting the autostart value must also produce the autostart desktop file, and
             // present accepts either one as a sign the part still exists.
             return k && k->setString("ardenta Quon", program) && fs::exists(autostart);
         },
         [&] { return valueOf(Hive::LocalMachine, kAutostartKey, "ardenta Quon") || fs::exists(autostart); }},
        {"uninstall entry",
         [&] {
             auto k = host.Registry().open(Hive::LocalMachine, UninstallEntryKeyPath(), Access::ReadWrite);
             return k && k->setString("DisplayName", "Quon");
         },
         [&] { return host.Registry().open(Hive::LocalMachine, UninstallEntryKeyPath(), Access::Read).has_value(); }},
        {"URL protocol",
         [&] {
             auto k = host.Registry().open(Hive::ClassesRoot, "Quon\\shell\\open\\command", Access::ReadWrite);
             // Setting the command value must also write the handler file, and present then checks
             // the root protocol key, not only the subkey.
             return k && k->setString("", "\"" + program + "\" \"%1\"") && fs::exists(handler);
         },
         [&] { return host.Registry().open(Hive::ClassesRoot, "Quon", Access::Read) || fs::exists(handler); }},
    };
    for (const auto& part : parts) {
        SCOPED_TRACE(part.name);
        ASSERT_TRUE(part.make());
        ASSERT_TRUE(part.present());
        DeleteProductRegistry(host.Registry());
        EXPECT_FALSE(part.present());
    }
    // Other values of the autostart key are not the product's.
    auto run = host.Registry().open(Hive::LocalMachine, kAutostartKey, Access::ReadWrite);
    ASSERT_TRUE(run && run->setString("other", "/usr/bin/other"));
    DeleteProductRegistry(host.Registry());
    EXPECT_EQ(valueOf(Hive::LocalMachine, kAutostartKey, "other"), "/usr/bin/other");
}

TEST_F(SetupRoutines, CreatesShortcutsReplacingAnOldMenuFolderAndDeletesThem) {
    placePrograms();
    std::string program = (install / "Quon").string();
    fs::path menu = applications() / "Quon";
    // An old entry inside the menu folder must be gone after creation, while an entry beside that
    // folder stays.
    writeFile(menu / "Old.desktop", "[Desktop Entry]\n");
    writeFile(applications() / "other.desktop", "[Desktop Entry]\n");

    ASSERT_TRUE(CreateShortcuts(ctx.Folders, ctx.Choices, ctx.Signals.Status));
    EXPECT_EQ(ctx.Signals.Status.Progress(), 63);
    EXPECT_EQ(ctx.Signals.Status.Status(), "Start menu created.");
    EXPECT_FALSE(fs::exists(menu / "Old.desktop"));
    // Each entry carries its Name, an Exec quoted by desktopExecArgument, and a Path set to the
    // install folder.
    const std::tuple<fs::path, std::string, std::string> entries[] = {
        {desktop() / "Quon.desktop", "Name=Quon\n", "Exec=" + platform::desktopExecArgument(program) + "\n"},
        {menu / "Quon.desktop", "Name=Quon\n", "Exec=" + platform::desktopExecArgument(program) + "\n"},
        {menu / "Uninstall-Quon.desktop", "Name=Uninstall Quon\n", "Exec=" + platform::desktopExecArgument((install / "Uninst").string()) + "\n"},
    };
    for (const auto& [file, name, exec] : entries) {
        SCOPED_TRACE(file.string());
        std::string text = readWholeFile(file);
        EXPECT_NE(text.find(name), std::string::npos) << text;
        EXPECT_NE(text.find(exec), std::string::npos) << text;
        EXPECT_NE(text.find("Path=" + install.string() + "\n"), std::string::npos) << text;
    }
    EXPECT_NE(readWholeFile(desktop() / "Quon.desktop").find("Comment=Quon\n"), std::string::npos);
    EXPECT_EQ(fs::status(desktop() / "Quon.desktop").permissions() & fs::perms::owner_exec, fs::perms::owner_exec)
        << "a desktop launcher is executable";

    // InitKnownFolders fills in the folders that DeleteShortcuts removes entries from.
    ASSERT_TRUE(InitKnownFolders(ctx.Folders, ctx.Names));
    DeleteShortcuts(ctx.Folders);
    // The menu folder goes whole, the desktop launcher goes alone, and the desktop folder and
    // other menu entries stay.
    EXPECT_FALSE(fs::exists(menu));
    EXPECT_FALSE(fs::exists(desktop() / "Quon.desktop"));
    EXPECT_TRUE(fs::exists(applications() / "other.desktop"));
    EXPECT_TRUE(fs::is_directory(desktop()));

    // A desktop that cannot hold a link fails the result, the menu is made all the same.
    fs::remove_all(desktop());
    // A file standing where the desktop folder should be makes the desktop link fail.
    writeFile(desktop(), "not a folder");
    EXPECT_FALSE(CreateShortcuts(ctx.Folders, ctx.Choices, ctx.Signals.Status));
    EXPECT_TRUE(fs::exists(menu / "Quon.desktop"));
    EXPECT_TRUE(fs::exists(menu / "Uninstall-Quon.desktop"));
    // So does an older system's taskbar pin, which has no form here.
    fs::remove(desktop());
    ctx.Choices.OsVersionCode = 10;
    EXPECT_FALSE(CreateShortcuts(ctx.Folders, ctx.Choices, ctx.Signals.Status));
    ctx.Choices.OsVersionCode = 11;
    // Only the system code changes between these two runs, so the failure comes from the pin
    // alone.
    EXPECT_TRUE(CreateShortcuts(ctx.Folders, ctx.Choices, ctx.Signals.Status));
}

TEST_F(SetupRoutines, DeletesAFolderTreeFileByFileWithinItsBounds) {
    fs::path outside = root / "outside";
    writeFile(outside / "keep.txt");
    fs::path f = install;
    writeFile(f / "a.txt");
    writeFile(f / "sub" / "b.txt");
    writeFile(f / "sub" / ".hidden" / "c.txt");
    writeFile(f / ".cache" / "d.txt");
    writeFile(f / "Uninst");
    // The link points outside the tree. Deleting must remove the link and leave its target's
    // contents.
    fs::create_directory_symlink(outside, f / "link");

    std::multiset<std::string> texts;
    // Progress is set to 30 first to show that deleting does not move it. Watch records each
    // status text, and a multiset ignores their order.
    ctx.Signals.Status.Set(30, "");
    ctx.Signals.Status.Watch([&](const std::string& t) { texts.insert(t); });

    // Taken from the registry, a folder without the uninstaller is not the product's.
    fs::rename(f / "Uninst", f / "Uninst.moved");
    // With true the folder counts as the product's only if it holds Uninst, so here nothing is
    // deleted and nothing is reported.
    DeleteFolderTree(ctx.Signals.Status, f.string(), true);
    EXPECT_TRUE(fs::exists(f / "a.txt"));
    EXPECT_TRUE(texts.empty());
    fs::rename(f / "Uninst.moved", f / "Uninst");

    DeleteFolderTree(ctx.Signals.Status, f.string(), true);
    EXPECT_FALSE(fs::exists(f));
    // Files in hidden folders, c.txt and d.txt, are deleted without a status line. Every other
    // file, and the link, reports only its name.
    EXPECT_EQ(texts, (std::multiset<std::string>{" Deleting file a.txt", " Deleting file b.txt",
                                                 " Deleting file Uninst", " Deleting file link"}));
    EXPECT_EQ(ctx.Signals.Status.Progress(), 30) << "the progress stays";
    EXPECT_TRUE(fs::exists(outside / "keep.txt")) << "a link is removed as a link";

    // Folders it never deletes, nor anything in them.
    texts.clear();
    writeFile(root / "home" / "note.txt");
    // A home folder and a relative path are refused before any file is touched or reported.
    for (const auto& refused : {root / "home", fs::path("relative/folder")}) {
        DeleteFolderTree(ctx.Signals.Status, refused.string());
        EXPECT_TRUE(texts.empty()) << refused;
    }
    EXPECT_TRUE(fs::exists(root / "home" / "note.txt"));
    // An empty path and a missing folder are passed over without a status line.
    DeleteFolderTree(ctx.Signals.Status, "");
    DeleteFolderTree(ctx.Signals.Status, (root / "missing").string());
    EXPECT_TRUE(texts.empty());
}

TEST_F(SetupRoutines, CopiesAndDeletesFilesAndFolders) {
    writeFile(root / "src" / "one.txt", "1");
    writeFile(root / "src" / "inner" / "two.txt", "2");
    ASSERT_TRUE(CopyFolderShell((root / "src").string() + "/*", (root / "dst").string()));
    EXPECT_EQ(readWholeFile(root / "dst" / "one.txt"), "1");
    EXPECT_EQ(readWholeFile(root / "dst" / "inner" / "two.txt"), "2");
    ASSERT_TRUE(CopyFolderShell((root / "src").string(), (root / "dst").string()));
    EXPECT_EQ(readWholeFile(root / "dst" / "src" / "inner" / "two.txt"), "2");

    EXPECT_TRUE(DeleteFileShell((root / "dst" / "one.txt").string()));
    EXPECT_FALSE(DeleteFileShell((root / "dst" / "one.txt").string())) << "already gone";
    EXPECT_FALSE(DeleteFileShell((root / "dst" / "inner").string())) << "a folder is no file";
    EXPECT_TRUE(DeleteFolderShell((root / "dst").string()));
    EXPECT_FALSE(fs::exists(root / "dst"));
    EXPECT_FALSE(DeleteFolderShell((root / "home").string())) << "a home folder is refused";

    ctx.Folders.TempReleaseFolder = (root / "tmp" / "Ardenta_Quon_Desktop_TEMP").string();
    ASSERT_TRUE(CreateFolderShell(ctx.Folders.TempReleaseFolder + "/SetupFiles/App"));
    // The whole temporary release folder goes, nested subfolders included.
    EXPECT_TRUE(DeleteTempFolder(ctx.Folders));
    EXPECT_FALSE(fs::exists(ctx.Folders.TempReleaseFolder));
}

// A folder a run made goes at its end with the empty folders in it; a file
// keeps the folders holding it, and a link is neither followed nor removed.
TEST_F(SetupRoutines, RemovesTheEmptyFoldersOfAFolderARunMade) {
    const fs::path made = root / "var" / "lib" / "quon";
    fs::create_directories(made / "setup" / "inner");
    fs::create_directories(made / "services");
    writeFile(root / "outside" / "kept.txt", "kept");
    fs::create_directory_symlink(root / "outside", made / "setup" / "link");
    // The setup folder holds only a link, so it stays and the link is kept, while the empty inner
    // and services folders go.
    RemoveEmptyFolders(made.string());
    EXPECT_TRUE(fs::is_symlink(made / "setup" / "link"));
    EXPECT_FALSE(fs::exists(made / "setup" / "inner"));
    EXPECT_FALSE(fs::exists(made / "services"));
    EXPECT_EQ(readWholeFile(root / "outside" / "kept.txt"), "kept");

    fs::remove(made / "setup" / "link");
    writeFile(made / "services" / "QuonVPNService.conf", "x");
    // Once the link is gone setup is empty and goes, while the file keeps services.
    RemoveEmptyFolders(made.string());
    EXPECT_FALSE(fs::exists(made / "setup"));
    EXPECT_TRUE(fs::exists(made / "services" / "QuonVPNService.conf"));
    fs::remove(made / "services" / "QuonVPNService.conf");
    // With the last file gone the folder made goes too, but the folders above it stay.
    RemoveEmptyFolders(made.string());
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::exists(root / "var" / "lib")) << "above the folder made";
}

TEST_F(SetupRoutines, NeedsAHundredMebibytesFree) {
    const std::pair<std::optional<uint64_t>, bool> cases[] = {
        {104857600, true}, {104857599, false}, {0, false}, {std::nullopt, false}, {UINT64_MAX, true}};
    for (const auto& [free, enough] : cases) {
        SCOPED_TRACE(free ? std::to_string(*free) : "query failed");
        std::string asked;
        // The init-capture copies the binding's value into the lambda for the host's free-space
        // query.
        host.freeBytes = [&, free = free](const std::string& folder) {
            asked = folder;
            return free;
        };
        EXPECT_EQ(HasEnoughFreeSpace(ctx.Host(), install.string()), enough);
        // The query must ask about the install folder itself.
        EXPECT_EQ(asked, install.string());
    }
}

TEST_F(SetupRoutines, StripsInstallSubPathsAndTrailingSeparators) {
    const std::pair<std::string, std::string> sub[] = {
        {"/d/Apps/Ardenta/Quon", "/d/Apps"}, {"/Ardenta/Quon", ""}, {"/Quon", ""}, {"Quon", "Quon"}};
    for (const auto& [path, stripped] : sub) EXPECT_EQ(StripInstallSubPath(path), stripped) << path;
    // At most one trailing separator goes, so /d// becomes /d/.
    const std::pair<std::string, std::string> trailing[] = {{"/tmp/", "/tmp"}, {"/tmp", "/tmp"}, {"/d//", "/d/"}};
    for (auto [path, stripped] : trailing) {
        StripTrailingBackslash(path);
        EXPECT_EQ(path, stripped);
    }
}

TEST_F(SetupRoutines, TakesFoldersAndSystemFactsOfThisRun) {
    ASSERT_TRUE(InitKnownFolders(ctx.Folders, ctx.Names));
    EXPECT_EQ(ctx.Folders.CommonProgramsFolder, applications().string());
    EXPECT_EQ(ctx.Folders.CommonStartMenuFolder, applications().string());
    EXPECT_EQ(ctx.Folders.CommonDesktopFolder, desktop().string());
    EXPECT_EQ(ctx.Names.exeName, "Quon");
    EXPECT_EQ(ctx.Names.uninstallLinkName, "Uninstall Quon");
    EXPECT_EQ(ctx.Names.productCode, "{3872697D-CC65-4EBA-9FFE-6AE465A36E2C}");

    // The profile folder is home below root. The per-user data folder lies under its .config and
    // is created when asked for.
    InitUserProfileFolder(ctx.Folders);
    EXPECT_EQ(ctx.Folders.UserProfileFolder, (root / "home").string());
    std::string appData;
    GetAppDataProductFolderA(appData);
    EXPECT_EQ(appData, (root / "home" / ".config" / "Ardenta" / "Quon").string());
    EXPECT_TRUE(fs::is_directory(appData));

    // The installer's code stays at 11, while the uninstall program gets 9.
    ASSERT_TRUE(GetOsVersionCode(ctx.Choices));
    EXPECT_EQ(ctx.Choices.OsVersionCode, 11) << "the installer pins nothing";
    ctx.Choices.Program = SetupProgram::Uninstall;
    ASSERT_TRUE(GetOsVersionCode(ctx.Choices));
    EXPECT_EQ(ctx.Choices.OsVersionCode, 9);
    EXPECT_EQ(IsUserAdmin(), ::geteuid() == 0);
    // Taskbar pinning, unpinning and the network shortcut have no form on this platform and report
    // failure.
    EXPECT_FALSE(PinToTaskbar(install.string() + "/Quon"));
    EXPECT_FALSE(UnpinFromTaskbar(install.string() + "/Quon"));
    EXPECT_FALSE(DeleteNetworkShortcut());
}
