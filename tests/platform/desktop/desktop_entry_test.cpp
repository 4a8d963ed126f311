/*
 * Checks that rendering a desktop entry quotes and escapes each Exec argument, and returns nothing
 * for any entry that would break the file's format. It also checks that shortcuts get the right
 * name, content and mode in their folder, and that they can be removed.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/DesktopEntry.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

TEST(PlatformDesktopEntry, WritesEveryFieldAndRefusesWhatWouldBreakTheFile) {
    platform::DesktopEntry e;
    e.name = "Quon";
    e.comment = "Quon VPN";
    e.exec = {"/opt/My Apps/Quon", "--flag=a b", "100%", ""};
    e.workingFolder = "/opt/My Apps";
    e.icon = "/opt/My Apps/quon.png";
    // Each Exec argument is wrapped in double quotes, and a percent sign is doubled so it is not
    // read as a field code. An empty argument still shows as a pair of quotes.
    EXPECT_EQ(platform::renderDesktopEntry(e),
              "[Desktop Entry]\nType=Application\nName=Quon\nComment=Quon VPN\n"
              "Exec=\"/opt/My Apps/Quon\" \"--flag=a b\" \"100%%\" \"\"\nPath=/opt/My Apps\n"
              "Icon=/opt/My Apps/quon.png\nTerminal=false\n");

    struct Case {
        const char* what;
        void (*spoil)(platform::DesktopEntry&);
    };
    const Case bad[] = {
        {"no program", [](platform::DesktopEntry& x) { x.exec.clear(); }},
        {"relative program", [](platform::DesktopEntry& x) { x.exec[0] = "Quon"; }},
        {"line break in an argument", [](platform::DesktopEntry& x) { x.exec[1] = "a\nExec=/bin/sh"; }},
        {"line break in the name", [](platform::DesktopEntry& x) { x.name = "Q\n[Desktop Entry]"; }},
        {"line break in the folder", [](platform::DesktopEntry& x) { x.workingFolder = "/a\nb"; }},
        {"unknown field code", [](platform::DesktopEntry& x) { x.execFieldCode = "%k"; }},
        {"mime list separator", [](platform::DesktopEntry& x) { x.mimeTypes = {"a;b"}; }},
        {"odd key", [](platform::DesktopEntry& x) { x.extra = {{"Exec=x\nY", "1"}}; }},
    };
    // Each case spoils one field of a copy, so the base entry stays valid for the next case.
    for (const auto& c : bad) {
        auto copy = e;
        c.spoil(copy);
        EXPECT_EQ(platform::renderDesktopEntry(copy), std::nullopt) << c.what;
    }
}

TEST(PlatformDesktopEntry, ShortcutsAreWrittenAndRemoved) {
    TempDir dir;
    platform::Shortcut s;
    s.folder = dir.path() / "Desktop";
    s.name = "Quon";
    s.program = "/opt/Ardenta/Quon/Quon";
    s.workingFolder = "/opt/Ardenta/Quon";
    s.comment = "Quon";
    s.executable = true;
    ASSERT_TRUE(platform::createShortcut(s));
    auto file = dir.path() / "Desktop" / "Quon.desktop";
    EXPECT_EQ(readWholeFile(file),
              "[Desktop Entry]\nType=Application\nName=Quon\nComment=Quon\nExec=\"/opt/Ardenta/Quon/Quon\"\n"
              "Path=/opt/Ardenta/Quon\nTerminal=false\n");
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The executable flag decides the mode: 0755 here, and 0644 for the second shortcut below.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    s.name = "Uninstall Quon";
    s.program = "/opt/Ardenta/Quon/Uninst";
    s.executable = false;
    ASSERT_TRUE(platform::createShortcut(s));
    // The space in the name becomes a dash in the file name.
    auto uninstall = dir.path() / "Desktop" / "Uninstall-Quon.desktop";
    ASSERT_EQ(stat(uninstall.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Slashes become dashes, and a name starting with a dot gets a leading dash. No name can leave
    // the folder or make a hidden file.
    EXPECT_EQ(platform::desktopEntryFile("/f", "../x/.y"), "/f/-..-x-.y.desktop");
    EXPECT_EQ(platform::desktopEntryFile("/f", ".hidden"), "/f/-.hidden.desktop");
    EXPECT_TRUE(platform::removeDesktopEntry(platform::desktopEntryFile(dir.path() / "Desktop", "Quon")));
    // Removing a file that is already gone still counts as success.
    EXPECT_TRUE(platform::removeDesktopEntry(file));  // already gone
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(uninstall));
}
