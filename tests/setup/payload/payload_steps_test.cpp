// The installer's steps around the payload: fonts, appconfig.db and the web
// view runtime, with fake commands.
#include <sqlite3.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <vector>

#include "PayloadFixture.h"
#include "setup/install/AppConfigDb.h"
#include "setup/install/SetupFonts.h"
#include "setup/install/WebView2Runtime.h"

using namespace payload_test;

namespace {

// Commands answered from a script, in order; every command and page opened
// is logged.
struct FakeCommands {
    std::mutex mutex;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::chrono::milliseconds> timeouts;
    std::vector<std::string> log;
    std::function<platform::RunResult(const std::vector<std::string>&)> answer;

    FakeCommands() {
        SetSetupCommandRunner([this](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
            std::lock_guard<std::mutex> lock(mutex);
            commands.push_back(argv);
            timeouts.push_back(timeout);
            log.push_back("run " + argv[0]);
            if (answer) return answer(argv);
            return result(0);
        });
        SetSetupOpenRunner([this](const std::string& program, const std::vector<std::string>& args) {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back("open " + program + " " + (args.empty() ? "" : args[0]));
            return true;
        });
    }
    static platform::RunResult result(int code, const std::string& out = "") {
        platform::RunResult r;
        r.started = true;
        r.exitCode = code;
        r.out = out;
        return r;
    }
};

// ---- fonts ----

class PayloadFonts : public PayloadRoot {
protected:
    void SetUp() override {
        PayloadRoot::SetUp();
        InitFontsFolder();
        fonts = root / "usr" / "local" / "share" / "fonts";
        EXPECT_EQ(TheSetupContext().FontsFolder, fonts.string());
        release = makeReleaseFolder();
        installer.fonts = ManropeFontTable();
        for (const auto& f : installer.fonts) writeFile(release / "Fonts" / f.fileName, "new " + f.fileName);
    }
    std::optional<std::string> registered(const std::string& name) {
        auto key = platform::RegistryKey::open(platform::Hive::LocalMachine, kFontsRegistryKey,
                                               platform::RegistryKey::Access::Read);
        return key ? key->getString(name) : std::nullopt;
    }
    fs::path fonts, release;
    FontInstaller installer;
    FakeCommands commands;
};

TEST_F(PayloadFonts, CopiesAndRegistersOnlyTheMissingFonts) {
    ASSERT_EQ(installer.fonts.size(), 7u);
    EXPECT_EQ(installer.fonts.front().fontName, "Manrope-Bold");
    EXPECT_EQ(installer.fonts.back().fileName, "Manrope-SemiBold.ttf");
    // The fonts folder does not exist yet on a fresh system.
    EXPECT_FALSE(AreFontsInstalled(installer));
    // One font is there already, without its registry value; one cannot be unpacked.
    writeFile(fonts / "Manrope-Light.ttf", "old");
    fs::remove(release / "Fonts" / "Manrope-Medium.ttf");

    EXPECT_TRUE(InstallMissingFonts(installer));
    for (const auto& f : installer.fonts) {
        SCOPED_TRACE(f.fileName);
        if (f.fileName == "Manrope-Light.ttf") {
            EXPECT_EQ(readWholeFile(fonts / f.fileName), "old");
            EXPECT_EQ(registered(f.fontName), std::nullopt);
        } else if (f.fileName == "Manrope-Medium.ttf") {
            EXPECT_FALSE(fs::exists(fonts / f.fileName));
            EXPECT_EQ(registered(f.fontName), std::nullopt);
        } else {
            EXPECT_EQ(readWholeFile(fonts / f.fileName), "new " + f.fileName);
            EXPECT_EQ(registered(f.fontName), f.fileName);
            struct stat st {};
            ASSERT_EQ(::stat((fonts / f.fileName).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        }
    }
    EXPECT_EQ(commands.commands, (std::vector<std::vector<std::string>>{FontCacheCommand(fonts.string())}));
    // The font that could not be unpacked keeps the fonts reported missing.
    EXPECT_FALSE(AreFontsInstalled(installer));

    // A later run with everything present copies nothing and runs nothing.
    writeFile(release / "Fonts" / "Manrope-Medium.ttf", "new Manrope-Medium.ttf");
    EXPECT_TRUE(InstallMissingFonts(installer));
    EXPECT_TRUE(AreFontsInstalled(installer));
    commands.commands.clear();
    EXPECT_TRUE(InstallMissingFonts(installer));
    EXPECT_TRUE(commands.commands.empty());

    FontInstaller none;
    EXPECT_TRUE(AreFontsInstalled(none));
}

// The font cache is fontconfig's own business on a real machine; below a test
// root fc-cache runs with a set-up of the root's own and writes its cache
// there, never into the machine's cache.
TEST_F(PayloadFonts, TheFontCacheOfATestRootStaysInsideIt) {
    const fs::path config = root / "etc" / "fonts" / "fonts.conf";
    const fs::path cache = root / "var" / "cache" / "fontconfig";
    EXPECT_EQ(FontCacheCommand(fonts.string()),
              (std::vector<std::string>{"env", "FONTCONFIG_FILE=" + config.string(), "fc-cache", fonts.string()}));
    const std::string setUp = readWholeFile(config);
    EXPECT_NE(setUp.find("<dir>" + fonts.string() + "</dir>"), std::string::npos) << setUp;
    EXPECT_NE(setUp.find("<cachedir>" + cache.string() + "</cachedir>"), std::string::npos) << setUp;
    EXPECT_EQ(setUp.find("<include"), std::string::npos) << "the machine's set-up names the machine's cache";

    ::unsetenv(platform::kTestRootVariable);
    EXPECT_EQ(FontCacheCommand("/usr/local/share/fonts"),
              (std::vector<std::string>{"fc-cache", "/usr/local/share/fonts"}));
    ::setenv(platform::kTestRootVariable, root.c_str(), 1);

    // The real fc-cache over a real font.
    platform::RunResult match = platform::runProcess({"fc-match", "-f", "%{file}", "DejaVu Sans"}, std::chrono::seconds(20));
    if (match.exitCode != 0 || match.out.empty() || !fs::is_regular_file(match.out))
        GTEST_SKIP() << "no font on this machine to cache";
    SetSetupCommandRunner({});
    for (const auto& f : installer.fonts) fs::copy_file(match.out, release / "Fonts" / f.fileName,
                                                        fs::copy_options::overwrite_existing);
    EXPECT_TRUE(InstallMissingFonts(installer));
    bool cached = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cache, ec))
        cached = cached || entry.path().filename().string().find(".cache-") != std::string::npos;
    EXPECT_TRUE(cached) << "no cache file in " << cache;
    platform::RunResult listed = platform::runProcess(
        {"env", "FONTCONFIG_FILE=" + config.string(), "fc-list", "-f", "%{file}\\n"}, std::chrono::seconds(20));
    EXPECT_NE(listed.out.find((fonts / "Manrope-Bold.ttf").string()), std::string::npos) << listed.out;
}

TEST_F(PayloadFonts, AFontArchiveThatCannotBeWrittenEndsTheInstallerWithAnError) {
    // A missing archive resource, and a release folder planted as a link.
    auto module = std::make_shared<MemoryResources>();
    installer.SetModule(module);
    EXPECT_EXIT(ReleaseFontArchive(installer), ::testing::ExitedWithCode(1), "font archive");

    module->items["SETUPFILES/102"] = "fonts";
    fs::create_directories(root / "elsewhere");
    fs::create_symlink(root / "elsewhere", root / "tmp" / "planted");
    TheSetupContext().TempReleaseFolder = (root / "tmp" / "planted").string();
    EXPECT_EXIT(ReleaseFontArchive(installer), ::testing::ExitedWithCode(1), "font archive");
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));

    TheSetupContext().TempReleaseFolder = release.string();
    EXPECT_TRUE(ReleaseFontArchive(installer));
    EXPECT_EQ(readWholeFile(release / "Fonts.7z"), "fonts");
    ASSERT_EQ(installer.Entries().size(), 1u);
}

// ---- appconfig.db ----

class PayloadAppConfig : public PayloadRoot {
protected:
    fs::path path() { return root / "home" / ".config" / "Ardenta" / "Quon" / "appconfig.db"; }
    // Rows as "key=value", and the table's columns.
    std::vector<std::string> query(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_exec(
            db, sql.c_str(),
            [](void* v, int n, char** values, char**) {
                std::string row;
                for (int i = 0; i < n; ++i) row += (i ? "=" : "") + std::string(values[i] ? values[i] : "NULL");
                static_cast<std::vector<std::string>*>(v)->push_back(row);
                return 0;
            },
            &out, nullptr);
        sqlite3_close(db);
        return out;
    }
    std::vector<std::string> rows() { return query("SELECT ArdKEY, IntValue FROM ArdNVRAM ORDER BY ArdKEY"); }
};

TEST_F(PayloadAppConfig, InsertsThenUpdatesTheAutoUpgradeRow) {
    EXPECT_EQ(AppConfigDbPath(), (root / "home" / ".config" / "Ardenta" / "Quon").string() + "//appconfig.db");
    TheSetupContext().AutoUpgradeChoice = 1;
    ASSERT_TRUE(WriteAutoUpgradeSetting());
    EXPECT_EQ(rows(), (std::vector<std::string>{"AutoUpgrade=1"}));

    // Later runs: the row is updated, the column added once, the failing ALTER ignored.
    TheSetupContext().AutoUpgradeChoice = 0;
    ASSERT_TRUE(WriteAutoUpgradeSetting());
    ASSERT_TRUE(WriteAutoUpgradeSetting());
    EXPECT_EQ(rows(), (std::vector<std::string>{"AutoUpgrade=0"}));
    EXPECT_EQ(query("SELECT name FROM pragma_table_info('ArdNVRAM')"),
              (std::vector<std::string>{"ArdKEY", "IntValue", "StringValue", "BlobValue"}));
}

TEST_F(PayloadAppConfig, TwoRowsBeginningWithTheKeyMakeTheInsertFail) {
    ASSERT_TRUE(WriteAutoUpgradeSetting());
    {
        AppConfigDb config;
        ASSERT_TRUE(OpenAppConfigDb(config, path().string()));
        ASSERT_EQ(sqlite3_exec(config.db, "INSERT INTO ArdNVRAM (ArdKEY, IntValue) VALUES('AutoUpgradeX', 7)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        CloseAppConfigDb(config);
    }
    TheSetupContext().AutoUpgradeChoice = 0;
    EXPECT_FALSE(WriteAutoUpgradeSetting());
    EXPECT_EQ(rows(), (std::vector<std::string>{"AutoUpgrade=1", "AutoUpgradeX=7"}));
}

TEST_F(PayloadAppConfig, ADatabaseThatCannotBeOpenedIsAFailure) {
    fs::create_directories(path());  // a folder where the file belongs
    EXPECT_FALSE(WriteAutoUpgradeSetting());
}

// ---- runtime packages ----

class PayloadWebView : public PayloadRoot {
protected:
    void SetUp() override {
        PayloadRoot::SetUp();
        resources = std::make_shared<MemoryResources>();
        resources->items[MemoryResources::key(ResourceType::SetupFiles, kRuntimePackagesId)] =
            "libwebkit2gtk-4.1-0\nlibarchive13\nlibcpp-httplib0.11\n";
        SetProgramResources(resources);
    }
    // dpkg-query's lines for `installed` (the others "not-installed").
    static std::string states(const std::vector<std::string>& installed) {
        std::string out;
        for (const char* p : {"libwebkit2gtk-4.1-0", "libarchive13", "libcpp-httplib0.11"}) {
            bool in = std::find(installed.begin(), installed.end(), p) != installed.end();
            out += std::string(p) + ":amd64 " + (in ? "installed" : "not-installed") + "\n";
        }
        return out;
    }
    std::shared_ptr<MemoryResources> resources;
    FakeCommands commands;
};

TEST_F(PayloadWebView, TheListComesFromTheInstallersResourceAndKeepsOnlyPackageNames) {
    auto& text = resources->items[MemoryResources::key(ResourceType::SetupFiles, kRuntimePackagesId)];
    text = "# made at build time\nlibfmt9\r\n\nlibfmt9\n--force-yes\nLibUpper1\nlib;rm -rf /\nlibnotify4 \nx\n";
    EXPECT_EQ(RuntimePackages(), (std::vector<std::string>{"libfmt9", "libnotify4"}));
    // An installer without the list still provides the web view.
    SetProgramResources(nullptr);
    EXPECT_EQ(RuntimePackages(), (std::vector<std::string>{kWebViewPackage}));
}

TEST_F(PayloadWebView, DetectsEachListedPackageByItsInstalledState) {
    struct Case {
        int exitCode;
        std::string out;
        std::vector<std::string> missing;
    };
    const Case cases[] = {
        {0, states({"libwebkit2gtk-4.1-0", "libarchive13", "libcpp-httplib0.11"}), {}},
        {0, states({"libarchive13"}), {"libwebkit2gtk-4.1-0", "libcpp-httplib0.11"}},
        // One line per architecture; one installed is enough.
        {0, "libarchive13:i386 not-installed\nlibarchive13:amd64 installed\nlibwebkit2gtk-4.1-0 installed\n"
            "libcpp-httplib0.11:amd64 installed\n", {}},
        {0, "libarchive13:amd64 config-files\nlibwebkit2gtk-4.1-0:amd64 half-installed\n"
            "libcpp-httplib0.11:amd64 installed\n", {"libwebkit2gtk-4.1-0", "libarchive13"}},
        // A name dpkg has never heard of: exit 1, the other lines still count.
        {1, "libwebkit2gtk-4.1-0:amd64 installed\n", {"libarchive13", "libcpp-httplib0.11"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        commands.answer = [&](const std::vector<std::string>&) { return FakeCommands::result(c.exitCode, c.out); };
        EXPECT_EQ(MissingRuntimePackages(), c.missing);
        EXPECT_EQ(IsWebView2Installed(), c.missing.empty());
    }
    ASSERT_FALSE(commands.commands.empty());
    EXPECT_EQ(commands.commands[0],
              (std::vector<std::string>{"dpkg-query", "-W", "-f=${binary:Package} ${db:Status-Status}\\n", "--",
                                        "libwebkit2gtk-4.1-0", "libarchive13", "libcpp-httplib0.11"}));
}

TEST_F(PayloadWebView, EachFailingStepReportsItsKindProgressAndHelpPage) {
    const std::string help = std::string("open xdg-open ") + kWebViewHelpPage;
    const std::string feedback = std::string("open xdg-open ") + kFeedbackPage;
    struct Case {
        const char* name;
        int downloadCode;
        int installCode;
        bool presentAfter;
        bool result;
        int progress;
        std::string status;
        std::vector<std::string> log;  // commands, messages and pages in order
    };
    const std::vector<Case> cases = {
        {"download fails", 100, 0, true, false, 5,
         "Failed to download WebView2 installer. Please check your network connection.",
         {"run dpkg-query", "run apt-get", "run apt-get", "message 6", help}},
        {"install fails", 0, 100, true, false, 8, "WebView2 installation failed. Please install it manually.",
         {"run dpkg-query", "run apt-get", "run apt-get", "run apt-get", "message 7", help}},
        {"still missing", 0, 0, false, false, 10,
         "WebView2 installed but not detected. OS version may be incompatible.",
         {"run dpkg-query", "run apt-get", "run apt-get", "run apt-get", "run dpkg-query", "message 8", feedback}},
        {"installed", 0, 0, true, true, 10, "WebView2 installed successfully.",
         {"run dpkg-query", "run apt-get", "run apt-get", "run apt-get", "run dpkg-query"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commands.commands.clear();
        commands.timeouts.clear();
        commands.log.clear();
        TheSetupContext().Status.Set(5, "worker");
        int queries = 0;
        commands.answer = [&](const std::vector<std::string>& argv) {
            if (argv[0] == "dpkg-query")
                return FakeCommands::result(
                    0, ++queries > 1 && c.presentAfter ? states({"libwebkit2gtk-4.1-0", "libarchive13",
                                                                 "libcpp-httplib0.11"})
                                                       : states({"libarchive13"}));
            if (argv[1] == "update") return FakeCommands::result(100);  // offline: the cached lists may still do
            bool download = std::find(argv.begin(), argv.end(), "--download-only") != argv.end();
            return FakeCommands::result(download ? c.downloadCode : c.installCode);
        };
        auto page = [&](unsigned message, std::uintptr_t wParam, std::intptr_t) -> std::intptr_t {
            EXPECT_EQ(message, 5160u);
            std::lock_guard<std::mutex> lock(commands.mutex);
            commands.log.push_back("message " + std::to_string(wParam));
            return 0;
        };
        EXPECT_EQ(EnsureWebView2Runtime(page), c.result);
        EXPECT_EQ(commands.log, c.log);
        EXPECT_EQ(TheSetupContext().Status.Progress(), c.progress);
        EXPECT_EQ(TheSetupContext().Status.Status(), c.status);
        ASSERT_GE(commands.commands.size(), 3u);
        EXPECT_EQ(commands.commands[1][1], "update");
        // Only what is missing, never an upgrade of what is there, names after "--".
        const std::vector<std::string> tail = {"--", "libwebkit2gtk-4.1-0", "libcpp-httplib0.11"};
        for (size_t i = 2; i < std::min<size_t>(commands.commands.size(), 4); ++i) {
            const auto& argv = commands.commands[i];
            if (argv[0] != "apt-get") continue;
            EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()), tail);
            EXPECT_NE(std::find(argv.begin(), argv.end(), "--no-upgrade"), argv.end());
            EXPECT_NE(std::find(argv.begin(), argv.end(), "APT::Status-Fd=1"), argv.end());
            EXPECT_EQ(std::find(argv.begin(), argv.end(), "--download-only") != argv.end(), i == 2);
            EXPECT_GE(commands.timeouts[i], std::chrono::minutes(10));
        }
    }
}

TEST_F(PayloadWebView, AptsStatusLinesMoveTheProgressWithinEachStep) {
    std::vector<std::pair<int, std::string>> seen;
    TheSetupContext().Status.Watch([&](const std::string& text) {
        seen.emplace_back(TheSetupContext().Status.Progress(), text);
    });
    int queries = 0;
    commands.answer = [&](const std::vector<std::string>& argv) {
        if (argv[0] == "dpkg-query")
            return FakeCommands::result(0, states(++queries > 1 ? std::vector<std::string>{"libwebkit2gtk-4.1-0",
                                                                                         "libarchive13",
                                                                                         "libcpp-httplib0.11"}
                                                                : std::vector<std::string>{}));
        if (std::find(argv.begin(), argv.end(), "--download-only") != argv.end())
            return FakeCommands::result(0, "Reading package lists...\ndlstatus:1:50:Retrieving file 1 of 2\n"
                                           "dlstatus:2:100:Retrieving file 2 of 2\ndlstatus:x:nan:odd\n");
        if (argv[1] == "install")
            return FakeCommands::result(0, "pmstatus:libarchive13:amd64:0:Preparing\r\n"
                                           "pmstatus:libarchive13:amd64:60.5:Unpacking libarchive13:amd64\n"
                                           "pmerror:x:1:not a status of ours");
        return FakeCommands::result(0);
    };
    EXPECT_TRUE(EnsureWebView2Runtime({}));
    TheSetupContext().Status.Watch({});
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{
                        {0, "Start to install WebView2 runtime."},
                        {4, "Retrieving file 1 of 2"},
                        {7, "Retrieving file 2 of 2"},
                        {8, "WebView2 installer downloaded successfully. Start to install."},
                        {8, "Preparing"},
                        {9, "Unpacking libarchive13:amd64"},
                        {10, "WebView2 installed successfully."},
                    }));
}

TEST_F(PayloadWebView, ARuntimeAlreadyPresentLeavesTheProgressAlone) {
    commands.answer = [](const std::vector<std::string>&) {
        return FakeCommands::result(0, states({"libwebkit2gtk-4.1-0", "libarchive13", "libcpp-httplib0.11"}));
    };
    TheSetupContext().Status.Set(5, "worker");
    bool messaged = false;
    EXPECT_TRUE(EnsureWebView2Runtime([&](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        messaged = true;
        return 0;
    }));
    EXPECT_FALSE(messaged);
    EXPECT_EQ(commands.log, (std::vector<std::string>{"run dpkg-query"}));
    EXPECT_EQ(TheSetupContext().Status.Progress(), 5);
    EXPECT_EQ(TheSetupContext().Status.Status(), "worker");
}

}  // namespace
