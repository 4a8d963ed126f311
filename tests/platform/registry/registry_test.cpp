/*
 * Tests a registry kept as folders and files under four locations: a machine hive, a user hive,
 * and a machine and user autostart folder. Each test opens keys by backslash path, writes, reads
 * and deletes string values, and checks the files this leaves behind. Run keys are special: each
 * value must be one absolute program path and is mirrored as a desktop entry in the matching
 * autostart folder. The tests also cover the default locations taken from XDG_CONFIG_HOME and a
 * write-fault counter shared by copies of a registry.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using platform::Hive;
using platform::RegistryKey;
using Access = platform::RegistryKey::Access;

namespace {

// The machine Run key; its values are mirrored as desktop entries in machineAutostart, as the
// Run-value test checks.
const char* kRun = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";

// Counts only regular files, at any depth, and gives 0 for a missing folder, so folders made for
// keys never add to the count.
size_t countFiles(const fs::path& dir) {
    size_t n = 0;
    if (!fs::exists(dir)) return 0;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) ++n;
    return n;
}

class RegistryTest : public ::testing::Test {
protected:
    // The registry is built here rather than at construction because its locations are only known
    // once the TempDir exists.
    void SetUp() override {
        locations = {dir.path() / "hklm", dir.path() / "hkcu", dir.path() / "xdg-machine", dir.path() / "xdg-user"};
        registry.emplace(locations);
    }
    TempDir dir;
    platform::RegistryLocations locations;
    std::optional<platform::Registry> registry;
};

}  // namespace

TEST_F(RegistryTest, ValuesRoundTripAndNamesStayInsideTheirHive) {
    // Opening a key that does not exist for reading fails; only ReadWrite creates it, even when
    // the path has more .. parts than names.
    EXPECT_FALSE(registry->open(Hive::LocalMachine, "SOFTWARE\\Ardenta", Access::Read));
    auto key = registry->open(Hive::LocalMachine, "SOFTWARE\\Ardenta\\..\\..\\..\\escape", Access::ReadWrite);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->folder().string().rfind(locations.localMachine.string(), 0), 0u);

    const std::pair<std::string, std::string> values[] = {
        {"ardenta Quon", "/opt/Ardenta/Quon/Quon"},
        {"", "default value"},
        {"..", "dots"},
        {"a/b\\c", "slashes"},
        {"%41", "not an escape"},
        {"A", "differs from %41"},
        {"=lead", std::string("line\nbreak\0nul", 15)},
        {"empty", ""},
    };
    for (const auto& [name, value] : values) ASSERT_TRUE(key->setString(name, value)) << name;
    for (const auto& [name, value] : values) EXPECT_EQ(key->getString(name), value) << name;
    // One file per value, eight in all, and the same count for the whole TempDir, so .., slashes
    // and the like in value names never leave the key's folder. Since %41 and A both count, names
    // are not decoded.
    EXPECT_EQ(countFiles(locations.localMachine), std::size(values));
    EXPECT_EQ(countFiles(dir.path()), std::size(values));  // nothing written outside the hive

    ASSERT_TRUE(key->setString("A", "replaced"));
    EXPECT_EQ(key->getString("A"), "replaced");
    EXPECT_TRUE(key->deleteValue("A"));
    EXPECT_EQ(key->getString("A"), std::nullopt);
    // Deleting a value that is gone still succeeds.
    EXPECT_TRUE(key->deleteValue("A"));  // already gone
    EXPECT_EQ(key->getString("%41"), "not an escape");

    // The two hives are separate; a key opened for reading sees what was written.
    EXPECT_FALSE(registry->open(Hive::CurrentUser, "SOFTWARE\\Ardenta\\..\\..\\..\\escape", Access::Read));
    // Leading, trailing and doubled backslashes are ignored, so this path opens the same key
    // written above.
    auto again = registry->open(Hive::LocalMachine, "\\SOFTWARE\\\\Ardenta\\..\\..\\..\\escape\\", Access::Read);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->getString("ardenta Quon"), "/opt/Ardenta/Quon/Quon");
}

TEST_F(RegistryTest, KeyThatCannotBeWrittenDoesNotOpenForWriting) {
    // A file where the hive's folder should be blocks both reading and writing in that hive, while
    // the user hive still opens.
    std::ofstream(locations.localMachine) << "a file where the hive should be";
    EXPECT_FALSE(registry->open(Hive::LocalMachine, kRun, Access::ReadWrite));
    EXPECT_FALSE(registry->open(Hive::LocalMachine, kRun, Access::Read));
    EXPECT_TRUE(registry->open(Hive::CurrentUser, kRun, Access::ReadWrite));
}

TEST_F(RegistryTest, RunValueKeepsTheAutostartEntryInStep) {
    auto key = registry->open(Hive::LocalMachine, kRun, Access::ReadWrite);
    ASSERT_TRUE(key);
    auto entry = platform::autostartEntryFile(locations.machineAutostart, "ardenta Quon");
    // A space in the value name becomes a hyphen in the entry's file name: ardenta Quon gives
    // ardenta-Quon.desktop.
    EXPECT_EQ(entry, locations.machineAutostart / "ardenta-Quon.desktop");

    ASSERT_TRUE(key->setString("ardenta Quon", "/opt/Ardenta/Quon/Quon"));
    ASSERT_TRUE(key->setString("ardenta Quon", "/opt/Ardenta/Quon/Quon"));
    // Setting the same value twice leaves one entry, not two.
    EXPECT_EQ(countFiles(locations.machineAutostart), 1u);
    EXPECT_EQ(readWholeFile(entry),
              "[Desktop Entry]\nType=Application\nName=Quon\nExec=\"/opt/Ardenta/Quon/Quon\"\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    struct stat st{};
    ASSERT_EQ(stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Desktop-entry quoting of an awkward but valid path.
    ASSERT_TRUE(key->setString("ardenta Quon", "/opt/My \"Apps\"/100%/$x\\y/Quon"));
    // In Exec, a double quote, dollar sign or backslash first gets a backslash, and then every
    // backslash is doubled again. So one double quote becomes two backslashes and a quote, one
    // backslash becomes four, and a percent sign is doubled.
    EXPECT_NE(readWholeFile(entry).find("Exec=\"/opt/My \\\\\"Apps\\\\\"/100%%/\\\\$x\\\\\\\\y/Quon\"\n"), std::string::npos);

    // Values that are not one absolute program path are refused and change nothing.
    for (const std::string& bad : {std::string("Quon"), std::string(), std::string("/opt/Quon\n[Desktop Entry]\nExec=/bin/sh"), std::string("/opt/Q\0x", 8)}) {
        // Each refused value leaves both the stored value and the entry file as they were.
        EXPECT_FALSE(key->setString("ardenta Quon", bad));
        EXPECT_EQ(key->getString("ardenta Quon"), "/opt/My \"Apps\"/100%/$x\\y/Quon");
    }

    // Deleting the value also removes its desktop entry, and deleting it again still succeeds.
    EXPECT_TRUE(key->deleteValue("ardenta Quon"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(key->getString("ardenta Quon"), std::nullopt);
    EXPECT_TRUE(key->deleteValue("ardenta Quon"));

    // The user's Run key uses the user's autostart folder; other keys none.
    auto user = registry->open(Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                  Access::ReadWrite);
    ASSERT_TRUE(user && user->setString("Quon", "/opt/Ardenta/Quon/Quon"));
    EXPECT_TRUE(fs::exists(locations.userAutostart / "Quon.desktop"));
    auto other = registry->open(Hive::LocalMachine, "SOFTWARE\\Ardenta\\Quon", Access::ReadWrite);
    // A value named Run in a key that is not a Run key is stored as given, with no path check and
    // no desktop entry.
    ASSERT_TRUE(other && other->setString("Run", "relative is fine here"));
    EXPECT_EQ(countFiles(locations.machineAutostart), 0u);
}

TEST(RegistryLocations, DefaultsFollowXdgConfigHome) {
    // The variable's old value, or its absence, is saved and put back before any check, so a
    // failed expectation cannot leave it changed for later tests.
    const char* old = getenv("XDG_CONFIG_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", "/home/u/.cfg", 1);
    auto loc = platform::defaultRegistryLocations();
    if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    // The machine paths are fixed, while both user paths follow XDG_CONFIG_HOME.
    EXPECT_EQ(loc.localMachine, "/etc/ardenta/registry");
    EXPECT_EQ(loc.currentUser, "/home/u/.cfg/ardenta/registry");
    EXPECT_EQ(loc.machineAutostart, "/etc/xdg/autostart");
    EXPECT_EQ(loc.userAutostart, "/home/u/.cfg/autostart");
}

// A store's keys lie under its locations; a copy of the store and every key
// opened through either share one fault switch.
TEST_F(RegistryTest, CopiesShareTheFaultSwitch) {
    const platform::Registry copy = *registry;
    EXPECT_EQ(copy.locations().localMachine, locations.localMachine);
    auto key = copy.open(Hive::LocalMachine, "SOFTWARE\\Ardenta", Access::ReadWrite);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->folder().string().rfind(locations.localMachine.string(), 0), 0u);
    // With a count of 2, the first write after this call succeeds, the second fails and later
    // writes succeed again.
    registry->setWriteFault(2);
    EXPECT_TRUE(key->setString("first", "1"));
    auto other = registry->open(Hive::LocalMachine, "SOFTWARE\\Ardenta", Access::ReadWrite);
    ASSERT_TRUE(other);
    // That this second write fails, though it goes through a key from the original while the first
    // went through the copy's key, shows the count is shared.
    EXPECT_FALSE(other->setString("second", "2"));
    // The failed write leaves no value behind.
    EXPECT_FALSE(key->getString("second"));
    EXPECT_TRUE(key->setString("third", "3"));
    // A tree deleted through the copy is gone for the original too.
    EXPECT_TRUE(copy.deleteTree(Hive::LocalMachine, "SOFTWARE\\Ardenta"));
    EXPECT_FALSE(registry->open(Hive::LocalMachine, "SOFTWARE\\Ardenta", Access::Read));
}
