// The install page without a display: the folder checks in their order on
// temporary folders, LanguageSetup.ini, the language list and texts, the
// default and browsed folders, and a language change closing the page.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/install/InstallApp.h"
#include "setup/install/InstallDlg.h"
#include "setup/install/InstallProgressDlg.h"
#include "setup/install/InstallTexts.h"
#include "setup/skin/CommonPages.h"
#include "setup/skin/StringTable.h"
#include "setup/skin/Text.h"
#include "../skin/SkinTestSupport.h"
#include "../InstallTestHost.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class NoPages : public InstallFlowPages {
public:
    int Message(int, int, int) override { return IDOK; }
    int Upgrade(int) override { return IDOK; }
    int FontWait(int, const FontInstaller&) override { return IDOK; }
    int InstallPage(int, CInstallApp&) override { return IDOK; }
    InstallEnd Progress(int) override { return {}; }
};

// The page's message pages and folder chooser recorded.
class PageHost : public TestInstallHost {
public:
    std::vector<int> messages;
    std::vector<std::string> starts;
    std::string answer;
    void ShowCheckMessage(CMainDlg&, int id) override { messages.push_back(id); }
    std::string ChooseFolder(CArdDialogBase&, unsigned, const std::string& start) override {
        starts.push_back(start);
        return answer;
    }
};
using TestPage = CInstallDlg;

class InstallPage : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quon-install-page-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ::chmod(root.c_str(), 0755);
        host.freeBytes = [](const std::string&) { return std::optional<uint64_t>(kRequiredFreeBytes); };
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string at(const std::string& rel) const { return (fs::path(root) / rel).string(); }
    void mkdir(const std::string& rel, mode_t mode = 0755) {
        fs::create_directories(at(rel));
        ::chmod(at(rel).c_str(), mode);
    }

    std::string root;
    NoPages pages;
    PageHost host;
    InstallProgram program{host};
    SetupContext& ctx = program.Context();
    CInstallApp app{pages, program};
};

}  // namespace

TEST_F(InstallPage, FolderChecksRunInOrderOnRealFolders) {
    mkdir("full");
    std::ofstream(at("full/readme")) << "x";
    std::ofstream(at("afile")) << "x";
    mkdir("empty");
    mkdir("open", 0777);          // others may write: a folder above is not safe
    mkdir("openSticky", 01777);   // like /tmp: fine above a root-owned folder
    mkdir("openFull", 0777);
    std::ofstream(at("openFull/x")) << "x";

    struct Case {
        std::string typed;
        int message;
        std::string qualified;  // InstallFolder afterwards; empty: unchanged
        bool existsAfter;
    };
    const std::string none;
    const Case cases[] = {
        {"", IDS_FOLDER_EMPTY_INPUT, none, false},
        {"   \t ", IDS_FOLDER_EMPTY_INPUT, none, false},
        {"opt/Quon", IDS_FOLDER_RELATIVE, none, false},
        {" ./x", IDS_FOLDER_RELATIVE, none, false},
        {"//host/x", IDS_FOLDER_REMOTE, none, false},
        {"/", IDS_FOLDER_IS_ROOT, "/", true},
        {"/proc/", IDS_FOLDER_IS_ROOT, "/proc", true},  // the root of a mounted file system
        {at("full"), IDS_FOLDER_NOT_EMPTY, at("full"), true},
        {at("afile"), IDS_FOLDER_NOT_EMPTY, at("afile"), true},
        {at("open/Quon"), IDS_PATH_INCORRECT, at("open/Quon"), false},  // refused before it is made
        {at("openFull"), IDS_PATH_INCORRECT, at("openFull"), true},      // unsafe wins over not empty
        {at("openSticky"), IDS_PATH_INCORRECT, at("openSticky"), true},  // the folder itself may not be open
        {at("openSticky/Quon"), 0, at("openSticky/Quon"), true},
        {"  " + at("empty") + "  ", 0, at("empty"), true},
        {at("new/x/../Ardenta/Quon/"), 0, at("new/Ardenta/Quon"), true},  // created with its parents
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.typed + "'");
        std::string folder = "unchanged";
        EXPECT_EQ(CheckInstallFolder(ctx.Host(), ctx.Made, c.typed, folder), c.message);
        EXPECT_EQ(folder, c.qualified.empty() ? "unchanged" : c.qualified);
        if (!c.qualified.empty()) {
            EXPECT_EQ(fs::exists(c.qualified), c.existsAfter);
        }
    }
    EXPECT_TRUE(fs::is_directory(at("new/Ardenta/Quon")));
    EXPECT_TRUE(fs::is_empty(at("empty")));
}

TEST_F(InstallPage, FolderOfAnotherOwnerOrWithTooLittleSpaceIsRefused) {
    // Too little space: refused, the folder just made stays.
    std::vector<std::string> asked;
    host.freeBytes = [&](const std::string& f) {
        asked.push_back(f);
        return std::optional<uint64_t>(kRequiredFreeBytes - 1);
    };
    std::string folder;
    EXPECT_EQ(CheckInstallFolder(ctx.Host(), ctx.Made, at("small/Quon"), folder), IDS_DISK_TOO_SMALL);
    EXPECT_TRUE(fs::is_directory(at("small/Quon")));
    EXPECT_EQ(asked, std::vector<std::string>{at("small/Quon")});
    // Unknown free space counts as too little.
    host.freeBytes = [](const std::string&) { return std::optional<uint64_t>(); };
    EXPECT_EQ(CheckInstallFolder(ctx.Host(), ctx.Made, at("small/Quon"), folder), IDS_DISK_TOO_SMALL);
    host.freeBytes = [](const std::string&) { return std::optional<uint64_t>(kRequiredFreeBytes); };

    // A folder above that belongs to someone else (who could swap what is
    // below it), also through a link.
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    mkdir("theirs");
    ASSERT_EQ(::chown(at("theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(CheckInstallFolder(ctx.Host(), ctx.Made, at("theirs/Quon"), folder), IDS_PATH_INCORRECT);
    fs::create_directory_symlink(at("theirs"), at("link"));
    EXPECT_EQ(CheckInstallFolder(ctx.Host(), ctx.Made, at("link/Quon"), folder), IDS_PATH_INCORRECT);
    EXPECT_FALSE(fs::exists(at("theirs/Quon")));
}

TEST_F(InstallPage, LanguageSetupIniHoldsTheIdAlone) {
    ASSERT_TRUE(WriteLanguageSetupIni(root, 1033));
    EXPECT_EQ(readFile(at("LanguageSetup.ini")), "1033");
    // Replaces a longer file whole, and leaves nothing else behind.
    std::ofstream(at("LanguageSetup.ini")) << "1033 and more text";
    ASSERT_TRUE(WriteLanguageSetupIni(root, 1036));
    EXPECT_EQ(readFile(at("LanguageSetup.ini")), "1036");
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
    EXPECT_FALSE(WriteLanguageSetupIni(at("missing"), 1033));
    EXPECT_FALSE(fs::exists(at("missing")));
}

TEST_F(InstallPage, LanguageListAndTextsByLanguage) {
    struct Index {
        int index;
        unsigned id;
    };
    for (Index c : {Index{0, 1033}, Index{1, 1046}, Index{3, 3079}, Index{22, 1048}, Index{-1, 1033},
                    Index{23, 1033}, Index{1000, 1033}}) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(LanguageIdForIndex(c.index), c.id);
    }
    // Every id maps back to its own row; ids not listed to English.
    for (int i = 0; i < kInstallLanguageCount; ++i) EXPECT_EQ(LanguageIndexForId(kInstallLanguages[i].id), i);
    for (unsigned id : {1031u, 1034u, 0u}) EXPECT_EQ(LanguageIndexForId(id), 0) << id;

    const InstallPageTexts english = InstallPageTextsFor(1033);
    EXPECT_EQ(english.install, "Install Now");
    for (unsigned id : {1031u, 1034u, 5121u}) EXPECT_EQ(InstallPageTextsFor(id).browse, english.browse) << id;
    EXPECT_EQ(InstallPageTextsFor(1040).link, InstallPageTextsFor(2070).link);
    EXPECT_EQ(InstallPageTextsFor(1040).browse, "Navegar");
    EXPECT_EQ(BrowseTitle(1031), "Please select the installation directory：");
    EXPECT_EQ(BrowseTitle(1051), BrowseTitle(1038));
}

// Every message the installer shows is in every language its page offers
// (and in Arabic, which Language.ini may name): the language's own text, not
// the English fallback and not the English words copied.
TEST_F(InstallPage, EveryInstallerMessageExistsInEveryOfferedLanguage) {
    const std::vector<int> expected = {140, 141, 143, 144, 145, 146, 147, 148, 149, 150, 151,
                                       152, 153, 154, 155, 157, 180, 181, 282, 283, 284, 285, 286, 287, 288};
    EXPECT_EQ(InstallMessageStringIds(), expected);
    std::vector<unsigned> languages;
    for (const auto& l : kInstallLanguages) languages.push_back(l.id);
    languages.push_back(5121);  // Arabic
    for (unsigned lang : languages) {
        for (int id : expected) {
            SCOPED_TRACE(std::to_string(lang) + " / " + std::to_string(id));
            EXPECT_TRUE(InstallPageStrings().HasOwn(id, static_cast<LANGID>(lang)));
            if (lang == kArdLangEnglish) continue;
            EXPECT_NE(InstallPageStrings().Load(id, static_cast<LANGID>(lang)), InstallPageStrings().Load(id, kArdLangEnglish));
        }
    }
    // Tables nothing selects would be dead weight: every table serves a language above.
    for (LANGID table : InstallMessageLanguages()) {
        bool used = false;
        for (unsigned lang : languages)
            used = used || lang == table || skin::PrimaryLanguage(static_cast<LANGID>(lang)) == table;
        EXPECT_TRUE(used) << table;
    }
    // The busy and the interrupted package manager's messages fit the
    // progress page's error line (517 px, one line of the page's 20 px font)
    // in every language, and so do the package step's status texts with the
    // percentage after them.
    // Languages whose script this machine has no font for draw boxes: not measured.
    const skin::Font errorLine{kArdPageFace, 20, FW_NORMAL, false, false, false, 0};
    auto drawable = [&](const std::string& text) {
        PangoFontMap* map = pango_cairo_font_map_get_default();
        PangoContext* context = pango_font_map_create_context(map);
        PangoLayout* layout = pango_layout_new(context);
        PangoFontDescription* d = skin::FontDescription(errorLine);
        pango_layout_set_font_description(layout, d);
        pango_layout_set_text(layout, text.c_str(), -1);
        const bool all = pango_layout_get_unknown_glyphs_count(layout) == 0;
        pango_font_description_free(d);
        g_object_unref(layout);
        g_object_unref(context);
        return all;
    };
    for (unsigned lang : languages) {
        for (auto [id, after] : {std::pair<int, const char*>{IDS_INSTALL_ERROR_BUSY, ""},
                                 {IDS_INSTALL_ERROR_INTERRUPTED, ""},
                                 {IDS_PACKAGE_MANAGER_WAIT, "(100%)"},
                                 {IDS_PACKAGE_STEP_FINISHING, "(100%)"}}) {
            const std::string text = InstallPageStrings().Load(id, static_cast<LANGID>(lang)) + after;
            if (drawable(text)) {
                EXPECT_LE(skin::TextWidth(text, errorLine), 517) << lang << ": " << text;
            }
        }
    }
    // The cancel question over the progress page: its title (24 px) and
    // detail (20 px) each on the one line the box has for it, the box as wide
    // as the 579 px page.
    const skin::Font title{kArdPageFace, 24, FW_NORMAL, false, false, false, 0};
    for (unsigned lang : languages) {
        for (auto [id, font] : {std::pair<int, const skin::Font*>{IDS_INSTALL_CANCEL_TITLE, &title},
                                {IDS_INSTALL_CANCEL_DETAIL, &errorLine}}) {
            const std::string text = InstallPageStrings().Load(id, static_cast<LANGID>(lang));
            if (drawable(text)) {
                EXPECT_LE(skin::TextWidth(text, *font), 579 - 2 * 24) << lang << ": " << text;
            }
        }
    }
    // A language without a table gets English; the thread's language picks the table.
    EXPECT_EQ(InstallPageStrings().Load(IDS_NO_SPACE, 1043), "Not enough space to install the program.");
    skin::SetThreadUILanguage(3079);
    EXPECT_EQ(InstallPageStrings().Load(IDS_GUI_RUNNING),
              "Quon läuft. Möchten Sie das Programm wirklich schließen und die Installation fortsetzen?");
    skin::SetThreadUILanguage(kArdLangEnglish);
}

TEST_F(InstallPage, PageOpensInItsLanguageWithTheDefaultFolderAndScales) {
    struct Case {
        int langId, dpi;
        int selection;
        unsigned textsOf;
    };
    for (Case c : {Case{1031, 96, 0, 1033}, Case{1040, 144, 4, 2070}, Case{3079, 96, 3, 3079}}) {
        SCOPED_TRACE(c.langId);
        ctx.Folders.InstallFolder.clear();
        app.m_langId = c.langId;
        app.m_bSkipRelease = 1;
        TestPage page(app);
        page.m_pageDpi = c.dpi;
        page.CreateDetached();
        const auto sc = [&](int v) { return v * c.dpi / 96; };
        EXPECT_EQ(page.GetClientRect().width(), sc(579));
        EXPECT_EQ(page.GetClientRect().height(), sc(370));
        EXPECT_EQ(page.m_installButton.GetRect().left, sc(241));
        EXPECT_EQ(page.m_installButton.GetRect().top, sc(302));
        EXPECT_EQ(page.m_browseButton.GetRect().left, sc(455));
        EXPECT_EQ(page.m_languageList.GetCount(), kInstallLanguageCount);
        EXPECT_EQ(page.m_languageList.GetCurSel(), c.selection);
        EXPECT_EQ(app.m_bSkipRelease, 0);
        const InstallPageTexts t = InstallPageTextsFor(c.textsOf);
        EXPECT_EQ(page.m_installButton.GetWindowText(), t.install);
        EXPECT_EQ(page.m_browseButton.GetWindowText(), t.browse);
        EXPECT_EQ(page.m_licenseLink.GetWindowText(), t.link);
        EXPECT_EQ(page.m_folderEdit.GetText(), kDefaultInstallFolder);
        EXPECT_EQ(ctx.Folders.InstallFolder, kDefaultInstallFolder);
        for (const CControl* hidden : std::initializer_list<const CControl*>{
                 &page.m_titleStatic, &page.m_pictureStatic2, &page.m_folderLabel, &page.m_languageLabel,
                 &page.m_agreementText, &page.m_agreeBox, &page.m_autoUpdateBox})
            EXPECT_FALSE(hidden->IsWindowVisible()) << hidden->GetDlgCtrlID();
        EXPECT_TRUE(page.m_installButton.IsWindowEnabled());
    }
}

TEST_F(InstallPage, BrowseAndALanguageChangeKeepThePickedFolder) {
    app.m_langId = 1033;
    TestPage page(app);
    page.CreateDetached();

    struct Case {
        std::string picked;  // empty: Cancel
        std::string folder;
    };
    const Case cases[] = {
        {"/", "/Ardenta/Quon"},
        {"/srv/", "/srv/Ardenta/Quon"},
        {"/srv/apps", "/srv/apps/Ardenta/Quon"},
        {"", "/srv/apps/Ardenta/Quon"},  // Cancel shows the folder before again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picked);
        page.m_folderEdit.SetText("typed over");
        host.answer = c.picked;
        page.SendCommand(IDC_BROWSE);
        EXPECT_EQ(ctx.Folders.InstallFolder, c.folder);
        EXPECT_EQ(page.m_folderEdit.GetText(), c.folder);
    }
    // The chooser starts two levels above the folder shown.
    EXPECT_EQ(host.starts, (std::vector<std::string>{"/opt", "", "/srv", "/srv/apps"}));

    // Choosing "Deutsch" restarts the flow in 3079 without another release;
    // the page goes with Cancel, 300 ms later.
    page.m_languageList.SetCurSel(3);
    page.OnCbnSelchangeLanguage();
    EXPECT_EQ(app.m_langId, 3079);
    EXPECT_EQ(app.m_bRestart, 1);
    EXPECT_EQ(app.m_bSkipRelease, 1);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return page.IsEnded(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(290));
    EXPECT_EQ(page.GetResult(), IDCANCEL);

    // The next pass's page shows the browsed folder, in German.
    TestPage next(app);
    next.CreateDetached();
    EXPECT_EQ(next.m_folderEdit.GetText(), "/srv/apps/Ardenta/Quon");
    EXPECT_EQ(next.m_languageList.GetCurSel(), 3);
    EXPECT_EQ(next.m_installButton.GetWindowText(), "Installieren");
}

TEST_F(InstallPage, InstallShowsTheFirstFailureOrWritesTheLanguageAndCloses) {
    app.m_langId = 1036;
    TestPage page(app);
    page.CreateDetached();

    // A refusal leaves the page open with the typed text as it was.
    for (const std::string& typed : {std::string("relative/x"), std::string("/")}) {
        page.m_folderEdit.SetText(typed);
        page.SendCommand(IDC_INSTALL_NOW);
        EXPECT_FALSE(page.IsEnded());
        EXPECT_EQ(page.m_folderEdit.GetText(), typed);
    }
    EXPECT_EQ(host.messages, (std::vector<int>{IDS_FOLDER_RELATIVE, IDS_FOLDER_IS_ROOT}));
    // Each message exists in the string table.
    for (int id : {IDS_PATH_INCORRECT, IDS_FOLDER_NOT_EMPTY, IDS_DISK_TOO_SMALL, IDS_FOLDER_EMPTY_INPUT,
                   IDS_FOLDER_RELATIVE, IDS_FOLDER_REMOTE, IDS_FOLDER_IS_ROOT})
        EXPECT_FALSE(InstallPageStrings().Load(id, kArdLangEnglish).empty()) << id;

    page.m_folderEdit.SetText(" " + at("Ardenta/Quon") + " ");
    page.SendCommand(IDC_INSTALL_NOW);
    ASSERT_TRUE(page.IsEnded());
    EXPECT_EQ(page.GetResult(), IDOK);
    EXPECT_EQ(host.messages.size(), 2u);
    EXPECT_EQ(ctx.Folders.InstallFolder, at("Ardenta/Quon"));
    EXPECT_EQ(readFile(at("Ardenta/Quon/LanguageSetup.ini")), "1036");
    EXPECT_EQ(ctx.Choices.AutoUpgradeChoice, 0);
}
