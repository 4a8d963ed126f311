// The install page and the built installer on a private X server, as root:
// the page at 96 and 144 dpi, then `Install` run under a private test root
// (registry, known folders, service registry), a folder typed, Install and
// the end button clicked, and what the installation left checked: files,
// registry entries, .desktop files, the real service running under the
// supervisor and answering on its port, appconfig.db and the started `Quon`.
// Screenshots go to build/test-artefacts/.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/ProcessTable.h"
#include "platform/Registry.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupRegistry.h"
#include "setup/install/InstallApp.h"
#include "setup/install/InstallDlg.h"
#include "test_support/OwnProcesses.h"
#include "test_support/TempDir.h"

// Last: Xlib's macros clash with the names above.
#include "../skin/SkinGuiSupport.h"
#include "../skin/SkinTestSupport.h"
#include "BuiltInstaller.h"

namespace fs = std::filesystem;
using namespace skin_gui;
using built_setup::readFile;
using built_setup::waitFor;

namespace {

bool answersOn(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int autoUpgradeValue(const fs::path& db) {
    sqlite3* h = nullptr;
    int value = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT IntValue FROM ArdNVRAM WHERE ArdKEY = 'AutoUpgrade'", -1, &s, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            value = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return value;
}

class NoPages : public InstallFlowPages {
public:
    int Message(int, int, int) override { return IDOK; }
    int Upgrade(int) override { return IDOK; }
    int FontWait(int, const FontInstaller&) override { return IDOK; }
    int InstallPage(int, CInstallApp&) override { return IDOK; }
    InstallEnd Progress(int) override { return {}; }
};

class InstallPageGui : public GuiFixture<> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the installer runs as root";
        GuiFixture::SetUp();
    }
};

}  // namespace

TEST_F(InstallPageGui, PageAt96And144Dpi) {
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        NoPages pages;
        InstallMachine host;
        InstallProgram program(host);
        CInstallApp app(pages, program);
        app.m_langId = 1033;
        CInstallDlg page(app);
        page.m_pageDpi = dpi;
        ASSERT_TRUE(page.Create());
        ASSERT_TRUE(pumpUntil([&] {
            GdkWindow* w = gtk_widget_get_window(page.GetGtkWindow());
            return w && gdk_window_is_viewable(w);
        }));
        const Origin o = origin(page);
        const skin::Rect b = page.m_installButton.GetRect();
        EXPECT_TRUE(pumpUntil([&] {
            return closeTo(screenAt(o.x + b.left + 4, o.y + b.top + b.height() / 2), 0x5A8600, 8);
        })) << "the Install button";
        EXPECT_FALSE(x->screenshot("install_page_" + std::to_string(dpi)).empty()) << "no screenshot";
        page.EndDialog(IDCANCEL);
        page.DestroyWindow();
    }
}

// The language list's arrow shows beside the list (the list's own widget
// leaves its column free), a click on it opens the list, and the list's items
// are 24 px high at 96 dpi (scaled with the page), in the field's colours from
// the list's first row on.
TEST_F(InstallPageGui, LanguageListShowsItsArrowAndItemsOfTheirHeight) {
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        NoPages pages;
        InstallMachine host;
        InstallProgram program(host);
        CInstallApp app(pages, program);
        app.m_langId = 1033;
        CInstallDlg page(app);
        page.m_pageDpi = dpi;
        ASSERT_TRUE(page.Create());
        ASSERT_TRUE(pumpUntil([&] { return viewable(page); }));
        const Origin o = origin(page);
        const skin::Rect arrow = page.m_arrowStatic.GetRect();
        EXPECT_EQ(arrow.left, skin::Scale(497, dpi));
        // The white triangle of the arrow picture, at its middle.
        EXPECT_TRUE(pumpUntil([&] {
            return closeTo(screenAt(o.x + arrow.left + arrow.width() / 2, o.y + arrow.top + arrow.height() * 7 / 16),
                           0xFFFFFF, 40);
        })) << "no arrow";
        EXPECT_LE(page.m_languageList.GetRect().right, arrow.left) << "the list's widget covers the arrow";
        EXPECT_EQ(page.m_languageList.GetRect().height(), skin::Scale(24, dpi)) << "the selection field";
        EXPECT_FALSE(x->screenshot("install_page_language_" + std::to_string(dpi)).empty());

        // A click on the arrow opens the list.
        GtkWidget* combo = page.m_languageList.GetCombo();
        GtkWidget* menu = gtk_accessible_get_widget(GTK_ACCESSIBLE(gtk_combo_box_get_popup_accessible(GTK_COMBO_BOX(combo))));
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(o.x + arrow.left + arrow.width() / 2),
                           std::to_string(o.y + arrow.top + arrow.height() / 2), "click", "1"}),
                  0);
        ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(menu); })) << "the list did not open";
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        ASSERT_EQ(g_list_length(items), static_cast<unsigned>(kInstallLanguageCount));
        EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_allocated_height(GTK_WIDGET(items->data)) > 1; }));
        for (GList* i = items; i; i = i->next)
            EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(i->data)), skin::Scale(24, dpi));
        // No band of the theme's colour above the first item.
        GdkWindow* list = gtk_widget_get_window(gtk_widget_get_toplevel(menu));
        int lx = 0, ly = 0;
        gdk_window_get_origin(list, &lx, &ly);
        EXPECT_TRUE(pumpUntil([&] { return closeTo(screenAt(lx + gdk_window_get_width(list) - 4, ly + 1), 0x272727, 8); }))
            << std::hex << screenAt(lx + gdk_window_get_width(list) - 4, ly + 1);
        // Under the field's whole frame and as wide as it, not just under its text.
        const skin::Rect frame = page.m_languageList.m_frame.GetRect();
        EXPECT_TRUE(pumpUntil([&] {
            gdk_window_get_origin(list, &lx, &ly);
            return lx == o.x + frame.left && gdk_window_get_width(list) == frame.width();
        })) << "the list opens at x " << lx - o.x << ", " << gdk_window_get_width(list) << " wide; the field spans "
            << frame.left << "-" << frame.right;
        EXPECT_FALSE(x->screenshot("install_page_language_list_" + std::to_string(dpi)).empty());
        g_list_free(items);
        gtk_combo_box_popdown(GTK_COMBO_BOX(combo));
        pumpUntil([&] { return !gtk_widget_get_mapped(menu); });
        page.EndDialog(IDCANCEL);
        page.DestroyWindow();
    }
}

TEST_F(InstallPageGui, BuiltInstallerInstallsAndStartsTheProduct) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    built_setup::prepareTestRoot(root);
    const fs::path install = root / "opt" / "Ardenta" / "Quon";
    const fs::path scratch = root / "scratch";

    // The installer sees only the test root.
    built_setup::InstallerRun installer(root, scratch);
    ASSERT_GT(installer.pid(), 0);

    // Setting the variable here too lets the checks below read the test root.
    setenv(platform::kTestRootVariable, root.c_str(), 1);
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            endProcessesBelow(root);
            unsetenv(platform::kTestRootVariable);
        }
    } cleanup{root};

    // A folder typed over the default, Install, then the end button.
    ASSERT_EQ(installer.install(install, scratch,
                                [&](const std::string& step) {
                                    EXPECT_FALSE(x->screenshot("install_page_" + step).empty()) << "no screenshot";
                                }),
              "");

    // Files, and the language handed to the service (which reads the file once
    // and deletes it).
    for (const char* f : {"Quon", "QuonService", "PeerAgent", "QuonSupervisor", "mainLog.properties", "static/index.html"})
        EXPECT_TRUE(fs::is_regular_file(install / f)) << f;
    ASSERT_TRUE(waitFor([&] { return readFile(install / "logs" / "tools.log").find("[Main] read language 1033") !=
                                     std::string::npos; },
                        std::chrono::seconds(60)))
        << "the service did not read LanguageSetup.ini holding 1033";
    EXPECT_FALSE(fs::exists(install / kLanguageSetupIni));

    // Registry entries and .desktop files.
    const platform::Registry registry;  // the test root's
    auto entry = registry.open(platform::Hive::LocalMachine, UninstallEntryKeyPath(), platform::RegistryKey::Access::Read);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->getString("InstallLocation").value_or(""), install.string());
    EXPECT_TRUE(registry.open(platform::Hive::ClassesRoot, kUrlProtocolKey, platform::RegistryKey::Access::Read));
    for (const fs::path& f : {root / "home" / "Desktop" / "Quon.desktop",
                              root / "usr" / "local" / "share" / "applications" / "Quon" / "Quon.desktop"})
        EXPECT_TRUE(fs::is_regular_file(f)) << f;

    // The real service under the supervisor, answering on its port.
    const auto services = processesBelow(root, "QuonService");
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(services[0]) + "/exe"), install / "QuonService");
    const std::string stat = readFile("/proc/" + std::to_string(services[0]) + "/stat");
    const pid_t parent = std::stoi(stat.substr(stat.rfind(')') + 4));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(parent) + "/exe"), install / "QuonSupervisor");
    ASSERT_TRUE(waitFor([&] { return fs::exists(install / "service.port"); }, std::chrono::seconds(30)));
    const int port = std::stoi(readFile(install / "service.port"));
    EXPECT_TRUE(waitFor([&] { return answersOn(port); }, std::chrono::seconds(30))) << port;

    // appconfig.db with automatic updates off, and the desktop program started.
    EXPECT_EQ(autoUpgradeValue(root / "home" / ".config" / "Ardenta" / "Quon" / "appconfig.db"), 0);
    EXPECT_TRUE(waitFor([&] { return !processesBelow(install, "Quon").empty(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(x->screenshot("install_page_end_state").empty()) << "no screenshot";
}
