/*
 * Drives platform::Registry, a store of registry-style keys and string values kept as folders and
 * files under per-test locations. The classes hive is stored inside the machine hive. Writes to
 * the protocol's open command also keep a desktop URL-handler entry in the applications folder.
 * The entry exists only while a valid command value does. The fixture fills every location before
 * building the registry. writeProtocol replays the installer's writes in a fixed order, so tests
 * can count writes against an injected fault and check what survives a partial install.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "platform/Registry.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"

namespace fs = std::filesystem;
using platform::Hive;
using platform::RegistryKey;
using Access = platform::RegistryKey::Access;

namespace {

// Each test gets its own folders for both hives, both autostart places and the applications
// folder.
class PlatformRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        loc.localMachine = dir.path() / "hklm";
        loc.currentUser = dir.path() / "hkcu";
        loc.machineAutostart = dir.path() / "xdg-machine";
        loc.userAutostart = dir.path() / "xdg-user";
        loc.applications = dir.path() / "applications";
        // The registry is built only after every location is set, which is why it is an optional
        // emplaced here rather than a plain member.
        registry.emplace(loc);
    }
    // The handler entry's presence tells whether the registry currently considers the protocol
    // command complete.
    fs::path handler() const { return platform::urlHandlerEntryFile(loc.applications); }

    // The installer's writes for the "quon:" protocol, stopping at the first failure.
    bool writeProtocol(const std::string& program) {
        auto key = registry->open(Hive::ClassesRoot, "Quon", Access::ReadWrite);
        auto icon = registry->open(Hive::ClassesRoot, "Quon\\DefaultIcon", Access::ReadWrite);
        auto command = registry->open(Hive::ClassesRoot, "Quon\\shell\\open\\command", Access::ReadWrite);
        // Three keys are opened, then four writes run in order: key default, URL Protocol, icon
        // default, command default. The && chain stops at the first false, so writes after a
        // failing one are never attempted.
        return key && icon && command && key->setString("", "QuonProtocol") && key->setString("URL Protocol", program) &&
               icon->setString("", program + ",1") && command->setString("", "\"" + program + "\" \"%1\"");
    }

    TempDir dir;
    platform::RegistryLocations loc;
    std::optional<platform::Registry> registry;
};

// Uses a fresh read-only key per lookup and maps a missing key and a missing value to different
// markers, so expectations can tell them apart.
std::string valueOf(const platform::Registry& registry, Hive hive, const std::string& key, const std::string& name) {
    auto k = registry.open(hive, key, Access::Read);
    if (!k) return "<no key>";
    return k->getString(name).value_or("<no value>");
}

// Polls because the launched program runs apart from the test and may finish after the launcher
// returns.
bool waitForFile(const fs::path& p, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return waitUntil([&] { return fs::exists(p); }, limit);
}

}  // namespace

TEST_F(PlatformRegistry, ValuesRoundTripInEachHiveWithTheDefaultValue) {
    const std::pair<Hive, const char*> hives[] = {
        {Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{3872697D-CC65-4EBA-9FFE-6AE465A36E2C}"},
        {Hive::CurrentUser, "Software\\Ardenta\\ArdWIPC"},
        {Hive::ClassesRoot, "QuonTest\\DefaultIcon"},
    };
    // For each hive, the default value (name "") and a named value must read back, and an absent
    // name must give no value.
    for (const auto& [hive, path] : hives) {
        SCOPED_TRACE(path);
        auto key = registry->open(hive, path, Access::ReadWrite);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->setString("", "default of " + std::string(path)));
        ASSERT_TRUE(key->setString("DisplayName", "Quon"));
        EXPECT_EQ(valueOf(*registry, hive, path, ""), "default of " + std::string(path));
        EXPECT_EQ(valueOf(*registry, hive, path, "DisplayName"), "Quon");
        EXPECT_EQ(valueOf(*registry, hive, path, "Missing"), "<no value>");
    }
    // The classes hive is the machine hive's SOFTWARE\Classes, and nothing else.
    EXPECT_EQ(valueOf(*registry, Hive::LocalMachine, "SOFTWARE\\Classes\\QuonTest\\DefaultIcon", ""),
              "default of QuonTest\\DefaultIcon");
    // The classes key is not visible in the user hive, and the user key is not visible in the
    // machine hive: hives do not share keys.
    EXPECT_EQ(valueOf(*registry, Hive::CurrentUser, "QuonTest\\DefaultIcon", ""), "<no key>");
    EXPECT_EQ(valueOf(*registry, Hive::LocalMachine, "Software\\Ardenta\\ArdWIPC", ""), "<no key>");
    // Key path parts become nested folders on disk.
    EXPECT_TRUE(fs::is_directory(loc.localMachine / "SOFTWARE" / "Classes" / "QuonTest"));
}

TEST_F(PlatformRegistry, DeleteTreeRemovesSubKeysAndLinksButNothingTheyPointAt) {
    auto leaf = registry->open(Hive::CurrentUser, "Software\\Ardenta\\ArdWIPC\\a\\b", Access::ReadWrite);
    auto mid = registry->open(Hive::CurrentUser, "Software\\Ardenta\\ArdWIPC", Access::ReadWrite);
    auto sibling = registry->open(Hive::CurrentUser, "Software\\Ardenta\\Other", Access::ReadWrite);
    ASSERT_TRUE(leaf && mid && sibling);
    ASSERT_TRUE(leaf->setString("v", "1") && mid->setString("", "2") && sibling->setString("keep", "3"));
    // Links planted inside the key: to a folder and to a file outside the store.
    fs::create_directory(dir.path() / "outside");
    std::ofstream(dir.path() / "outside" / "precious") << "data";
    // Links planted inside key folders: deleteTree must remove the links themselves and never
    // follow them.
    fs::create_directory_symlink(dir.path() / "outside", mid->folder() / "link");
    fs::create_symlink(dir.path() / "outside" / "precious", leaf->folder() / "=file-link");

    EXPECT_TRUE(registry->deleteTree(Hive::CurrentUser, "Software\\Ardenta\\ArdWIPC"));
    EXPECT_FALSE(registry->open(Hive::CurrentUser, "Software\\Ardenta\\ArdWIPC", Access::Read));
    EXPECT_FALSE(fs::exists(mid->folder()));
    // The file a link named keeps its content after the delete.
    EXPECT_EQ(readWholeFile(dir.path() / "outside" / "precious"), "data");
    EXPECT_EQ(valueOf(*registry, Hive::CurrentUser, "Software\\Ardenta\\Other", "keep"), "3");

    // Deleting an absent key still succeeds. An empty name or a name made only of separators,
    // either of which would name the hive itself, is refused and deletes nothing.
    EXPECT_TRUE(registry->deleteTree(Hive::CurrentUser, "Software\\Ardenta\\ArdWIPC"));  // already gone
    EXPECT_FALSE(registry->deleteTree(Hive::CurrentUser, ""));                            // never a hive
    EXPECT_FALSE(registry->deleteTree(Hive::CurrentUser, "\\\\"));
    EXPECT_EQ(valueOf(*registry, Hive::CurrentUser, "Software\\Ardenta\\Other", "keep"), "3");
    // A key name cannot lead out of its hive.
    EXPECT_TRUE(registry->deleteTree(Hive::LocalMachine, "..\\hkcu"));
    EXPECT_EQ(valueOf(*registry, Hive::CurrentUser, "Software\\Ardenta\\Other", "keep"), "3");
}

TEST_F(PlatformRegistry, FaultAtTheNthWriteKeepsTheEarlierValues) {
    auto key = registry->open(Hive::LocalMachine, "SOFTWARE\\Ardenta\\Fault", Access::ReadWrite);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->setString("third", "old"));
    // Writes are counted from this call. "first" is write 1, "second" is 2, "third" is 3 and
    // fails, leaving the earlier "old", and "fourth" succeeds again.
    registry->setWriteFault(3);
    EXPECT_TRUE(key->setString("first", "1"));
    EXPECT_TRUE(key->setString("second", "2"));
    EXPECT_FALSE(key->setString("third", "3"));
    EXPECT_TRUE(key->setString("fourth", "4"));  // one write fails, not every later one
    EXPECT_EQ(key->getString("first"), "1");
    EXPECT_EQ(key->getString("second"), "2");
    EXPECT_EQ(key->getString("third"), "old");
    EXPECT_EQ(key->getString("fourth"), "4");

    // The installer's protocol writes failing at the last one leave no handler behind.
    registry->setWriteFault(4);
    EXPECT_FALSE(writeProtocol("/opt/Ardenta/Quon/Quon"));
    EXPECT_EQ(valueOf(*registry, Hive::ClassesRoot, "Quon\\DefaultIcon", ""), "/opt/Ardenta/Quon/Quon,1");
    EXPECT_EQ(valueOf(*registry, Hive::ClassesRoot, "Quon\\shell\\open\\command", ""), "<no value>");
    EXPECT_FALSE(fs::exists(handler()));
}

TEST_F(PlatformRegistry, QuonKeyKeepsTheLinkHandlerThatRunsTheProgram) {
    // A program whose path holds a blank and a quote, recording what it is given.
    auto folder = dir.path() / "my \"Quon\" app";
    fs::create_directories(folder);
    auto program = folder / "Quon";
    // The script writes the argument count and first argument to a temporary file and then renames
    // it, so waitForFile never sees a half-written result.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > \"$PROBE_OUT.tmp\" && mv \"$PROBE_OUT.tmp\" "
                              "\"$PROBE_OUT\"\n";
    fs::permissions(program, fs::perms::owner_all);

    ASSERT_TRUE(writeProtocol(program.string()));
    ASSERT_TRUE(fs::exists(handler()));
    std::string text = readWholeFile(handler());
    // The entry must claim the quon scheme and stay hidden from menus.
    EXPECT_NE(text.find("MimeType=x-scheme-handler/quon;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NoDisplay=true\n"), std::string::npos) << text;

    // Runs only where the validator is installed; a non-zero exit prints its output.
    if (access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        auto check = platform::runProcess({"desktop-file-validate", handler().string()}, std::chrono::seconds(20));
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    }
    if (access("/usr/bin/gio", X_OK) == 0) {
        // Launched by the desktop's own launcher, the program gets the link as one argument.
        const std::string link = "quon://join?info=a b\"c'd$HOME`x`%20;|&";
        auto out = dir.path() / "launched";
        auto run = platform::runProcess({"gio", "launch", handler().string(), link}, std::chrono::seconds(20),
                                        [&] {
                                            platform::SpawnOptions o;
                                            o.extraEnv = {"PROBE_OUT=" + out.string()};
                                            return o;
                                        }());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        ASSERT_TRUE(waitForFile(out));
        EXPECT_EQ(readWholeFile(out), "1\n" + link);
    } else {
        // A missing gio counts as a failure, not a skip, so the launch path cannot go untested
        // unnoticed.
        ADD_FAILURE() << "gio (libglib2.0-bin) is missing: the handler was not launched";
    }

    // Removing the key removes the handler; setting and deleting the command value too.
    EXPECT_TRUE(registry->deleteTree(Hive::ClassesRoot, "Quon"));
    EXPECT_FALSE(fs::exists(handler()));
    ASSERT_TRUE(writeProtocol(program.string()));
    // The same command key reached through its machine-hive path.
    auto command = registry->open(Hive::LocalMachine, "SOFTWARE\\Classes\\Quon\\shell\\open\\command", Access::Read);
    ASSERT_TRUE(command);
    EXPECT_TRUE(command->deleteValue(""));
    EXPECT_FALSE(fs::exists(handler()));
    ASSERT_TRUE(writeProtocol(program.string()));
    EXPECT_TRUE(registry->deleteTree(Hive::LocalMachine, "SOFTWARE\\Classes"));
    EXPECT_FALSE(fs::exists(handler()));
}

// Only the command key's default value in the classes hive is checked. It must name one absolute
// program, quoted or not, optionally followed by %1, quoted or not.
TEST_F(PlatformRegistry, LinkCommandOtherThanOneProgramIsRefused) {
    auto command = registry->open(Hive::ClassesRoot, "Quon\\shell\\open\\command", Access::ReadWrite);
    ASSERT_TRUE(command);
    ASSERT_TRUE(command->setString("", "\"/opt/Ardenta/Quon/Quon\" \"%1\""));
    // Refused, in order: a shell command with a relative program, a relative program, a trailing
    // shell command, an extra flag, a newline that would add a line to the entry, and an unclosed
    // quote.
    for (const std::string bad : {"cmd.exe /c evil", "\"Quon\" \"%1\"", "\"/opt/Q\" \"%1\" && rm -rf /",
                                  "\"/opt/Q\" --flag \"%1\"", "\"/opt/Q\nExec=/bin/sh\" \"%1\"", "\"/opt/Q"}) {
        EXPECT_FALSE(command->setString("", bad)) << bad;
        // After each refusal both the stored value and the handler's Exec line stay as before. In
        // that line "%1" is written as %u.
        EXPECT_EQ(command->getString(""), "\"/opt/Ardenta/Quon/Quon\" \"%1\"");
        EXPECT_NE(readWholeFile(handler()).find("Exec=\"/opt/Ardenta/Quon/Quon\" %u\n"), std::string::npos);
    }
    // Accepted forms: an unquoted path, an unquoted %1, and the program with no argument.
    for (const std::string good : {"/opt/Ardenta/Quon/Quon \"%1\"", "\"/opt/Ardenta/Quon/Quon\" %1",
                                   "\"/opt/Ardenta/Quon/Quon\""})
        EXPECT_TRUE(command->setString("", good)) << good;
    // Other values of the key, and keys elsewhere, are plain values.
    EXPECT_TRUE(command->setString("note", "anything at all"));
    // The same key path in the user hive is outside the classes hive, so any text is stored there.
    auto user = registry->open(Hive::CurrentUser, "Quon\\shell\\open\\command", Access::ReadWrite);
    ASSERT_TRUE(user && user->setString("", "not a command"));
}
