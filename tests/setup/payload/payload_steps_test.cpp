// The installer's steps around the payload: fonts, appconfig.db and the web
// view runtime, with fake commands.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include "ForeignLockHolder.h"
#include "PayloadFixture.h"
#include "test_support/WaitUntil.h"
#include "setup/install/AppConfigDb.h"
#include "setup/install/InstallProgressDlg.h"
#include "setup/install/SetupFonts.h"
#include "setup/install/DesktopRuntimePackages.h"
#include "../InstallTestHost.h"

using namespace payload_test;

namespace {

// Returns an empty string for a file that cannot be opened, because the failed stream yields no
// characters. The /proc check below relies on this for a process that is gone.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process holding a write lock on `file` (as F_GETLK tells); 0 for none.
pid_t lockHolder(const fs::path& file) {
    // A missing file means no holder. A read-only descriptor is enough for F_GETLK.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // Zero l_start and l_len ask about the whole file.
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    // F_GETLK reports only other processes' locks. With no conflict it sets l_type to F_UNLCK;
    // otherwise l_pid names the holder.
    const bool held = ::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
    ::close(fd);
    return held ? query.l_pid : 0;
}

// Commands answered from a script, in order, on `host`; every command and
// page opened is logged.
struct FakeCommands {
    // Guards all three logs, because the step's commands, the page openings and the tests' page
    // callbacks may come from different threads.
    std::mutex mutex;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::chrono::milliseconds> timeouts;
    std::vector<std::string> log;
    std::function<platform::RunResult(const std::vector<std::string>&)> answer;

    explicit FakeCommands(TestInstallHost& host) {
        // Replaces the host's runner. Each call records argv and time-out and logs "run
        // <program>", then answers from answer, or with exit 0 and no output when answer is unset.
        host.commandRunner = [this](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
            std::lock_guard<std::mutex> lock(mutex);
            commands.push_back(argv);
            timeouts.push_back(timeout);
            log.push_back("run " + argv[0]);
            // answer runs with mutex held, so it must not lock mutex itself.
            if (answer) return answer(argv);
            return result(0);
        };
        // Logs "open <program> <first argument>" and reports success, so no page really opens.
        host.openRunner = [this](const std::string& program, const std::vector<std::string>& args) {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back("open " + program + " " + (args.empty() ? "" : args[0]));
            return true;
        };
    }
    // started is set, so the step sees a command that ran, with the given exit code and standard
    // output.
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
        // Below the test root the fonts folder is root/usr/local/share/fonts.
        InitFontsFolder(ctx.Folders);
        fonts = root / "usr" / "local" / "share" / "fonts";
        EXPECT_EQ(ctx.Folders.FontsFolder, fonts.string());
        release = makeReleaseFolder();
        installer.fonts = ManropeFontTable();
        // Each font file in the release's Fonts folder holds "new <name>", so a copied file can be
        // told from one already present ("old").
        for (const auto& f : installer.fonts) writeFile(release / "Fonts" / f.fileName, "new " + f.fileName);
    }
    std::optional<std::string> registered(const std::string& name) {
        // Reads the font's value under the fonts key of the local-machine hive. Gives nullopt when
        // the key or the value is missing.
        auto key = host.Registry().open(platform::Hive::LocalMachine, kFontsRegistryKey, platform::RegistryKey::Access::Read);
        return key ? key->getString(name) : std::nullopt;
    }
    fs::path fonts, release;
    FontInstaller installer;
    // Built after host, it takes over the host's command and open runners, so fc-cache is recorded
    // rather than started.
    FakeCommands commands{host};
};

TEST_F(PayloadFonts, CopiesAndRegistersOnlyTheMissingFonts) {
    // The table's size and its two ends pin down its order.
    ASSERT_EQ(installer.fonts.size(), 7u);
    EXPECT_EQ(installer.fonts.front().fontName, "Manrope-Bold");
    EXPECT_EQ(installer.fonts.back().fileName, "Manrope-SemiBold.ttf");
    // The fonts folder does not exist yet on a fresh system.
    EXPECT_FALSE(AreFontsInstalled(ctx.Folders, installer));
    // One font is there already, without its registry value; one cannot be unpacked.
    writeFile(fonts / "Manrope-Light.ttf", "old");
    // Medium now has nothing to copy from.
    fs::remove(release / "Fonts" / "Manrope-Medium.ttf");

    // A font that cannot be copied does not fail the step.
    EXPECT_TRUE(InstallMissingFonts(ctx, installer));
    for (const auto& f : installer.fonts) {
        SCOPED_TRACE(f.fileName);
        // A font file already present is left as it is and not registered: being on disk alone
        // counts as installed.
        if (f.fileName == "Manrope-Light.ttf") {
            EXPECT_EQ(readWholeFile(fonts / f.fileName), "old");
            EXPECT_EQ(registered(f.fontName), std::nullopt);
        } else if (f.fileName == "Manrope-Medium.ttf") {
            EXPECT_FALSE(fs::exists(fonts / f.fileName));
            EXPECT_EQ(registered(f.fontName), std::nullopt);
        } else {
            EXPECT_EQ(readWholeFile(fonts / f.fileName), "new " + f.fileName);
            // A copied font is registered under its font name, with its file name as the value.
            EXPECT_EQ(registered(f.fontName), f.fileName);
            struct stat st {};
            ASSERT_EQ(::stat((fonts / f.fileName).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        }
    }
    // One cache rebuild covers the whole run, over the fonts folder.
    EXPECT_EQ(commands.commands, (std::vector<std::vector<std::string>>{FontCacheCommand(fonts.string())}));
    // The font that could not be unpacked keeps the fonts reported missing.
    EXPECT_FALSE(AreFontsInstalled(ctx.Folders, installer));

    // A later run with everything present copies nothing and runs nothing.
    writeFile(release / "Fonts" / "Manrope-Medium.ttf", "new Manrope-Medium.ttf");
    // The second run copies the one font still missing. The third finds nothing to do and runs no
    // command at all.
    EXPECT_TRUE(InstallMissingFonts(ctx, installer));
    EXPECT_TRUE(AreFontsInstalled(ctx.Folders, installer));
    commands.commands.clear();
    EXPECT_TRUE(InstallMissingFonts(ctx, installer));
    EXPECT_TRUE(commands.commands.empty());

    FontInstaller none;
    // An empty table counts as installed.
    EXPECT_TRUE(AreFontsInstalled(ctx.Folders, none));
}

// The font cache is fontconfig's own business on a real machine; below a test
// root fc-cache runs with a set-up of the root's own and writes its cache
// there, never into the machine's cache.
TEST_F(PayloadFonts, TheFontCacheOfATestRootStaysInsideIt) {
    const fs::path config = root / "etc" / "fonts" / "fonts.conf";
    const fs::path cache = root / "var" / "cache" / "fontconfig";
    EXPECT_EQ(FontCacheCommand(fonts.string()),
              (std::vector<std::string>{"env", "FONTCONFIG_FILE=" + config.string(), "fc-cache", fonts.string()}));
    // The command names this file, so it must already be on disk, naming the fonts folder and the
    // cache folder.
    const std::string setUp = readWholeFile(config);
    EXPECT_NE(setUp.find("<dir>" + fonts.string() + "</dir>"), std::string::npos) << setUp;
    EXPECT_NE(setUp.find("<cachedir>" + cache.string() + "</cachedir>"), std::string::npos) << setUp;
    EXPECT_EQ(setUp.find("<include"), std::string::npos) << "the machine's set-up names the machine's cache";

    ::unsetenv(platform::kTestRootVariable);
    // Outside a test root the plain command is used, with no env wrapper.
    EXPECT_EQ(FontCacheCommand("/usr/local/share/fonts"),
              (std::vector<std::string>{"fc-cache", "/usr/local/share/fonts"}));
    ::setenv(platform::kTestRootVariable, root.c_str(), 1);

    // The real fc-cache over a real font.
    platform::RunResult match = platform::runProcess({"fc-match", "-f", "%{file}", "DejaVu Sans"}, std::chrono::seconds(20));
    // fc-cache needs a real font to cache anything; without one on the machine the test stops here
    // as skipped.
    if (match.exitCode != 0 || match.out.empty() || !fs::is_regular_file(match.out))
        GTEST_SKIP() << "no font on this machine to cache";
    // Clearing the runner makes the host run the real fc-cache.
    host.commandRunner = {};
    // overwrite_existing is needed because SetUp wrote placeholder text under each name.
    for (const auto& f : installer.fonts) fs::copy_file(match.out, release / "Fonts" / f.fileName,
                                                        fs::copy_options::overwrite_existing);
    EXPECT_TRUE(InstallMissingFonts(ctx, installer));
    bool cached = false;
    std::error_code ec;
    // The error_code overload turns a missing cache folder into an empty loop, so the expectation
    // fails instead of throwing.
    for (const auto& entry : fs::directory_iterator(cache, ec))
        cached = cached || entry.path().filename().string().find(".cache-") != std::string::npos;
    EXPECT_TRUE(cached) << "no cache file in " << cache;
    // fc-list under the same set-up lists the newly copied font.
    platform::RunResult listed = platform::runProcess(
        {"env", "FONTCONFIG_FILE=" + config.string(), "fc-list", "-f", "%{file}\\n"}, std::chrono::seconds(20));
    EXPECT_NE(listed.out.find((fonts / "Manrope-Bold.ttf").string()), std::string::npos) << listed.out;
}

TEST_F(PayloadFonts, AFontArchiveThatCannotBeWrittenEndsTheInstallerWithAnError) {
    // A missing archive resource, and a release folder planted as a link.
    auto module = std::make_shared<MemoryResources>();
    installer.SetModule(module);
    // EXPECT_EXIT runs the call in a child process. Without the archive resource, the installer
    // exits with code 1 and "font archive" on stderr.
    EXPECT_EXIT(ReleaseFontArchive(ctx.Resources, ctx.Folders, installer), ::testing::ExitedWithCode(1), "font archive");

    module->items["SETUPFILES/102"] = "fonts";
    fs::create_directories(root / "elsewhere");
    fs::create_symlink(root / "elsewhere", root / "tmp" / "planted");
    ctx.Folders.TempReleaseFolder = (root / "tmp" / "planted").string();
    // The resource is there now, but the release folder is a link: still exit 1, and nothing is
    // written through it.
    EXPECT_EXIT(ReleaseFontArchive(ctx.Resources, ctx.Folders, installer), ::testing::ExitedWithCode(1), "font archive");
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));

    ctx.Folders.TempReleaseFolder = release.string();
    // With the real release folder, the archive is written and the installer holds one entry.
    EXPECT_TRUE(ReleaseFontArchive(ctx.Resources, ctx.Folders, installer));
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
        // The database is opened read-only, so a query never creates it.
        EXPECT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_exec(
            db, sql.c_str(),
            [](void* v, int n, char** values, char**) {
                std::string row;
                // Columns are joined by "=", with NULL for a null value, so a two-column query
                // gives "key=value" rows.
                for (int i = 0; i < n; ++i) row += (i ? "=" : "") + std::string(values[i] ? values[i] : "NULL");
                static_cast<std::vector<std::string>*>(v)->push_back(row);
                return 0;
            },
            &out, nullptr);
        sqlite3_close(db);
        return out;
    }
    // Sorted by key so the row order is fixed.
    std::vector<std::string> rows() { return query("SELECT ArdKEY, IntValue FROM ArdNVRAM ORDER BY ArdKEY"); }
};

TEST_F(PayloadAppConfig, InsertsThenUpdatesTheAutoUpgradeRow) {
    // The expected path keeps the doubled slash the function returns.
    EXPECT_EQ(AppConfigDbPath(), (root / "home" / ".config" / "Ardenta" / "Quon").string() + "//appconfig.db");
    ctx.Choices.AutoUpgradeChoice = 1;
    // The first run creates the table and inserts the row with the choice's value.
    ASSERT_TRUE(WriteAutoUpgradeSetting(ctx.Choices));
    EXPECT_EQ(rows(), (std::vector<std::string>{"AutoUpgrade=1"}));

    // Later runs: the row is updated, the column added once, the failing ALTER ignored.
    ctx.Choices.AutoUpgradeChoice = 0;
    ASSERT_TRUE(WriteAutoUpgradeSetting(ctx.Choices));
    ASSERT_TRUE(WriteAutoUpgradeSetting(ctx.Choices));
    // Repeated runs leave one row with the newest value, not one row per run.
    EXPECT_EQ(rows(), (std::vector<std::string>{"AutoUpgrade=0"}));
    // Each column appears exactly once after three runs.
    EXPECT_EQ(query("SELECT name FROM pragma_table_info('ArdNVRAM')"),
              (std::vector<std::string>{"ArdKEY", "IntValue", "StringValue", "BlobValue"}));
}

TEST_F(PayloadAppConfig, TwoRowsBeginningWithTheKeyMakeTheInsertFail) {
    // With the default choice the row starts at 1.
    ASSERT_TRUE(WriteAutoUpgradeSetting(ctx.Choices));
    {
        AppConfigDb config;
        ASSERT_TRUE(OpenAppConfigDb(config, path().string()));
        // A second row whose key starts with AutoUpgrade, written straight into the table.
        ASSERT_EQ(sqlite3_exec(config.db, "INSERT INTO ArdNVRAM (ArdKEY, IntValue) VALUES('AutoUpgradeX', 7)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        CloseAppConfigDb(config);
    }
    ctx.Choices.AutoUpgradeChoice = 0;
    // The write fails once two rows start with the key.
    EXPECT_FALSE(WriteAutoUpgradeSetting(ctx.Choices));
    // Both rows are unchanged: the failed write did not touch AutoUpgrade.
    EXPECT_EQ(rows(), (std::vector<std::string>{"AutoUpgrade=1", "AutoUpgradeX=7"}));
}

TEST_F(PayloadAppConfig, ADatabaseThatCannotBeOpenedIsAFailure) {
    fs::create_directories(path());  // a folder where the file belongs
    // Opening fails, and so does the write.
    EXPECT_FALSE(WriteAutoUpgradeSetting(ctx.Choices));
}

// ---- runtime packages ----

class PayloadWebView : public PayloadRoot {
protected:
    void SetUp() override {
        PayloadRoot::SetUp();
        resources = std::make_shared<MemoryResources>();
        // The runtime list of three packages, under the id RuntimePackages reads.
        resources->items[MemoryResources::key(ResourceType::SetupFiles, kRuntimePackagesId)] =
            "libwebkit2gtk-4.1-0\nlibarchive13\nlibcpp-httplib0.11\n";
        ctx.Resources = resources;
        // apt's locks are the test's own file; a look every 20 ms.
        lockFile = root / "lock-frontend";
        // The lock file must exist so that the step and the lock holders can lock it.
        writeFile(lockFile, "");
        // lockWait of 7 s is what each apt command receives as DPkg::Lock::Timeout, as the lock
        // test checks.
        host.runtime.lockFiles = {lockFile.string()};
        host.runtime.lockPoll = std::chrono::milliseconds(20);
        host.runtime.lockWait = std::chrono::seconds(7);
        // dpkg's database of the test's own: its journal empty.
        host.runtime.dpkgFolder = (root / "dpkg").string();
        // An empty updates folder means no journal entries, so nothing reads as interrupted.
        fs::create_directories(root / "dpkg" / "updates");
    }
    fs::path lockFile;
    // dpkg-query's lines for `installed` (the others "not-installed").
    static std::string states(const std::vector<std::string>& installed) {
        // One "name:amd64 state" line per listed package, the form dpkg-query's format string asks
        // for. A package not in installed gets "not-installed".
        std::string out;
        for (const char* p : {"libwebkit2gtk-4.1-0", "libarchive13", "libcpp-httplib0.11"}) {
            bool in = std::find(installed.begin(), installed.end(), p) != installed.end();
            out += std::string(p) + ":amd64 " + (in ? "installed" : "not-installed") + "\n";
        }
        return out;
    }
    std::shared_ptr<MemoryResources> resources;
    FakeCommands commands{host};
};

TEST_F(PayloadWebView, TheListComesFromTheInstallersResourceAndKeepsOnlyPackageNames) {
    auto& text = resources->items[MemoryResources::key(ResourceType::SetupFiles, kRuntimePackagesId)];
    // The input has a comment line, a CR, a blank line, a duplicate, an option-like name,
    // capitals, shell characters, a trailing space and a one-letter name. Only libfmt9 (once) and
    // libnotify4 (its space trimmed) remain.
    text = "# made at build time\nlibfmt9\r\n\nlibfmt9\n--force-yes\nLibUpper1\nlib;rm -rf /\nlibnotify4 \nx\n";
    EXPECT_EQ(RuntimePackages(ctx.Resources), (std::vector<std::string>{"libfmt9", "libnotify4"}));
    // An installer without the list still provides the web view.
    ctx.Resources = nullptr;
    // Without resources, the list is just the web view package.
    EXPECT_EQ(RuntimePackages(ctx.Resources), (std::vector<std::string>{kWebViewPackage}));
}

TEST_F(PayloadWebView, DetectsEachListedPackageByItsInstalledState) {
    struct Case {
        int exitCode;
        std::string out;
        std::vector<std::string> missing;
    };
    // Only the state "installed" counts; config-files and half-installed leave a package missing.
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
        // Every command gets the case's answer, dpkg-query included.
        commands.answer = [&](const std::vector<std::string>&) { return FakeCommands::result(c.exitCode, c.out); };
        EXPECT_EQ(MissingRuntimePackages(ctx), c.missing);
        // Installed means nothing is missing, whatever the exit code.
        EXPECT_EQ(IsWebView2Installed(host, ctx), c.missing.empty());
    }
    ASSERT_FALSE(commands.commands.empty());
    // One query covers the whole list, with the names after "--" so none can be read as an option.
    EXPECT_EQ(commands.commands[0],
              (std::vector<std::string>{"dpkg-query", "-W", "-f=${binary:Package} ${db:Status-Status}\\n", "--",
                                        "libwebkit2gtk-4.1-0", "libarchive13", "libcpp-httplib0.11"}));
}

TEST_F(PayloadWebView, EachFailingStepReportsItsKindProgressAndHelpPage) {
    // The log lines expected for the help page and the feedback page.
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
    // Each log runs: the state query, apt-get update, the download, then the install unless the
    // download failed. On failure dpkg --audit runs before the message; success or a still-missing
    // runtime ends in a second state query. Download failure gives progress 5, kind 6 and the help
    // page. Install failure gives 8 and kind 7. A runtime missing after a good install gives 10,
    // kind 8 and the feedback page.
    const std::vector<Case> cases = {
        {"download fails", 100, 0, true, false, 5,
         "Failed to download WebView2 installer. Please check your network connection.",
         {"run dpkg-query", "run apt-get", "run apt-get", "run dpkg", "message 6", help}},
        {"install fails", 0, 100, true, false, 8, "WebView2 installation failed. Please install it manually.",
         {"run dpkg-query", "run apt-get", "run apt-get", "run apt-get", "run dpkg", "message 7", help}},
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
        // Each case starts from the same progress and status.
        ctx.Signals.Status.Set(5, "worker");
        int queries = 0;
        commands.answer = [&](const std::vector<std::string>& argv) {
            // The first state query shows only libarchive13 installed. Later ones show all three
            // when the case says the install took.
            if (argv[0] == "dpkg-query")
                return FakeCommands::result(
                    0, ++queries > 1 && c.presentAfter ? states({"libwebkit2gtk-4.1-0", "libarchive13",
                                                                 "libcpp-httplib0.11"})
                                                       : states({"libarchive13"}));
            // A failing update does not end the step: the download still runs.
            if (argv[1] == "update") return FakeCommands::result(100);  // offline: the cached lists may still do
            bool download = std::find(argv.begin(), argv.end(), "--download-only") != argv.end();
            // The download and the install are told apart by --download-only.
            return FakeCommands::result(download ? c.downloadCode : c.installCode);
        };
        auto page = [&](unsigned message, std::uintptr_t wParam, std::intptr_t) -> std::intptr_t {
            // Every page the step sends uses message 5160, and wParam is logged as its kind.
            EXPECT_EQ(message, 5160u);
            std::lock_guard<std::mutex> lock(commands.mutex);
            commands.log.push_back("message " + std::to_string(wParam));
            return 0;
        };
        EXPECT_EQ(EnsureWebView2Runtime(host, ctx, page), c.result);
        EXPECT_EQ(commands.log, c.log);
        EXPECT_EQ(ctx.Signals.Status.Progress(), c.progress);
        EXPECT_EQ(ctx.Signals.Status.Status(), c.status);
        // At least the query, the update and the download ran.
        ASSERT_GE(commands.commands.size(), 3u);
        EXPECT_EQ(commands.commands[1][1], "update");
        // Only what is missing, never an upgrade of what is there, names after "--".
        const std::vector<std::string> tail = {"--", "libwebkit2gtk-4.1-0", "libcpp-httplib0.11"};
        // Indexes 2 and 3 are the download and the install, when they ran. Both name only the two
        // missing packages after "--", never upgrade installed ones, send apt's status lines to
        // standard output, and have at least ten minutes.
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
    // Each status text is paired with the progress at the moment it was set.
    ctx.Signals.Status.Watch([&](const std::string& text) {
        seen.emplace_back(ctx.Signals.Status.Progress(), text);
    });
    int queries = 0;
    commands.answer = [&](const std::vector<std::string>& argv) {
        // No package is installed before the run, and all three are after it.
        if (argv[0] == "dpkg-query")
            return FakeCommands::result(0, states(++queries > 1 ? std::vector<std::string>{"libwebkit2gtk-4.1-0",
                                                                                         "libarchive13",
                                                                                         "libcpp-httplib0.11"}
                                                                : std::vector<std::string>{}));
        // The download's output: a non-status line, two dlstatus lines, and one whose fields do
        // not parse and so moves nothing.
        if (std::find(argv.begin(), argv.end(), "--download-only") != argv.end())
            return FakeCommands::result(0, "Reading package lists...\ndlstatus:1:50:Retrieving file 1 of 2\n"
                                           "dlstatus:2:100:Retrieving file 2 of 2\ndlstatus:x:nan:odd\n");
        // The install's output: a line ending in CR LF, a fractional percentage, and a pmerror
        // line with no newline, which is not a status.
        if (argv[1] == "install")
            return FakeCommands::result(0, "pmstatus:libarchive13:amd64:0:Preparing\r\n"
                                           "pmstatus:libarchive13:amd64:60.5:Unpacking libarchive13:amd64\n"
                                           "pmerror:x:1:not a status of ours");
        return FakeCommands::result(0);
    };
    EXPECT_TRUE(EnsureWebView2Runtime(host, ctx, {}));
    ctx.Signals.Status.Watch({});
    // In this run the download's 50 gives 4 and its 100 gives 7. The install's 0 gives 8 and its
    // 60.5 gives 9, and success ends at 10.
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
    // Every query finds all three packages installed.
    commands.answer = [](const std::vector<std::string>&) {
        return FakeCommands::result(0, states({"libwebkit2gtk-4.1-0", "libarchive13", "libcpp-httplib0.11"}));
    };
    ctx.Signals.Status.Set(5, "worker");
    bool messaged = false;
    EXPECT_TRUE(EnsureWebView2Runtime(host, ctx, [&](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        messaged = true;
        return 0;
    }));
    EXPECT_FALSE(messaged);
    // Only the state query runs; progress, status and pages are untouched.
    EXPECT_EQ(commands.log, (std::vector<std::string>{"run dpkg-query"}));
    EXPECT_EQ(ctx.Signals.Status.Progress(), 5);
    EXPECT_EQ(ctx.Signals.Status.Status(), "worker");
}

// What each package provides is read from the installer's second list; a
// line that is not a package name and a plain name is dropped.
TEST_F(PayloadWebView, ItemsListKeepsOnlyPackageAndPlainNamePairs) {
    // Kept: lines holding a package name and a plain item, with CR trimmed. Dropped: a blank line,
    // a package with no item, a path with "..", a capitalised package, an option-like item, and an
    // item with a space.
    resources->items[MemoryResources::key(ResourceType::SetupFiles, kRuntimeItemsId)] =
        "libarchive13 libarchive.so.13\r\nwireguard-tools wg\n\nlibfoo\nlibbar ../../etc/passwd\n"
        "Upper lib.so.1\nlibbaz -rf\nlibqux lib qux.so\n";
    EXPECT_EQ(RuntimeItems(ctx.Resources), (std::vector<std::pair<std::string, std::string>>{{"libarchive13", "libarchive.so.13"},
                                                                               {"wireguard-tools", "wg"}}));
}

// A listed package that dpkg reports installed but one of whose libraries
// does not load is installed again, in the version it has; one that loads,
// and a missing one, are left to the usual way.
TEST_F(PayloadWebView, ADamagedPackageIsInstalledAgainInItsOwnVersion) {
    resources->items[MemoryResources::key(ResourceType::SetupFiles, kRuntimeItemsId)] =
        "libarchive13 libarchive.so.13\nlibwebkit2gtk-4.1-0 libwebkit2gtk-4.1.so.0\n"
        "libcpp-httplib0.11 libcpp-httplib.so.0.11\n";
    std::atomic<bool> repaired{false};
    std::vector<std::string> checked, firstLook;
    // The load check is faked: libarchive's library fails until the install has run, and every
    // other item loads.
    host.runtime.itemLoads = [&](const std::string& item) {
        checked.push_back(item);
        return item != "libarchive.so.13" || repaired.load();
    };
    commands.answer = [&](const std::vector<std::string>& argv) {
        // The version query is the dpkg-query call whose format names Version; it gives
        // libarchive13's installed version.
        if (argv[0] == "dpkg-query" && argv[2].find("Version") != std::string::npos)
            return FakeCommands::result(0, "libarchive13:amd64 3.6.2-1+deb12u1\n");
        // Before the install libcpp-httplib0.11 is missing; after it, all three are installed.
        if (argv[0] == "dpkg-query")
            return FakeCommands::result(0, repaired ? states({"libwebkit2gtk-4.1-0", "libarchive13", "libcpp-httplib0.11"})
                                                    : states({"libwebkit2gtk-4.1-0", "libarchive13"}));
        // firstLook keeps the items checked before apt ran.
        if (argv[1] == "update") firstLook = checked;
        if (argv[1] == "install" && std::find(argv.begin(), argv.end(), "--download-only") == argv.end())
            repaired = true;
        return FakeCommands::result(0);
    };
    EXPECT_TRUE(EnsureWebView2Runtime(host, ctx, {}));
    // The missing package is not looked into; the damaged one is found.
    EXPECT_EQ(firstLook, (std::vector<std::string>{"libarchive.so.13", "libwebkit2gtk-4.1.so.0"}));
    ASSERT_EQ(commands.commands.size(), 6u) << "list, versions, update, download, install, final look";
    // The missing package is named plainly. The damaged one is pinned to its installed version
    // with "=", so the reinstall keeps that version.
    const std::vector<std::string> tail = {"--", "libcpp-httplib0.11", "libarchive13=3.6.2-1+deb12u1"};
    // Indexes 3 and 4 are the download and the install.
    for (size_t i : {3, 4}) {
        const auto& argv = commands.commands[i];
        EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()), tail);
        // Both carry --reinstall.
        EXPECT_NE(std::find(argv.begin(), argv.end(), "--reinstall"), argv.end());
        EXPECT_EQ(std::find(argv.begin(), argv.end(), "--no-upgrade"), argv.end()) << "it would skip the reinstall";
    }
    // Nothing missing or damaged: only the look.
    commands.commands.clear();
    // With repaired still true every item loads, so one state query is all that runs.
    commands.answer = [&](const std::vector<std::string>&) {
        return FakeCommands::result(0, states({"libwebkit2gtk-4.1-0", "libarchive13", "libcpp-httplib0.11"}));
    };
    EXPECT_TRUE(EnsureWebView2Runtime(host, ctx, {}));
    EXPECT_EQ(commands.commands.size(), 1u);
    // Still damaged after the reinstall: not detected, the feedback page.
    repaired = false;
    // Every package is installed, yet libarchive's library fails every look, even after the
    // reinstall.
    commands.commands.clear();
    commands.log.clear();
    commands.answer = [&](const std::vector<std::string>& argv) {
        if (argv[0] == "dpkg-query")
            return FakeCommands::result(0, states({"libwebkit2gtk-4.1-0", "libarchive13", "libcpp-httplib0.11"}));
        return FakeCommands::result(0);
    };
    std::vector<std::uintptr_t> kinds;
    EXPECT_FALSE(EnsureWebView2Runtime(host, ctx, [&](unsigned, std::uintptr_t kind, std::intptr_t) -> std::intptr_t {
        kinds.push_back(kind);
        return 0;
    }));
    // The step fails with one page, of the missing-runtime kind.
    EXPECT_EQ(kinds, std::vector<std::uintptr_t>{static_cast<std::uintptr_t>(kErrorWebViewMissing)});
}

// The check itself, on this machine: a library is found in the loader's
// cache and read by ldd; a program in the system's program folders.
TEST_F(PayloadWebView, ItemsLoadWhenTheLoaderReadsThem) {
    host.commandRunner = {};  // the real ldconfig and ldd
    // Pairs of soname and file, read from the real ldconfig cache.
    const auto cache = LibraryCache(ctx);
    auto libc = std::find_if(cache.begin(), cache.end(), [](const auto& l) { return l.first == "libc.so.6"; });
    ASSERT_NE(libc, cache.end()) << "no libc.so.6 in the loader's cache";
    writeFile(root / "libdamaged.so.1", "not a library at all");
    // libc's real entry, a text file posing as a library, and a path with no file.
    const std::vector<std::pair<std::string, std::string>> libraries = {
        *libc, {"libdamaged.so.1", (root / "libdamaged.so.1").string()}, {"libgone.so.2", (root / "gone").string()}};
    struct Case {
        const char* item;
        bool loads;
    };
    // A library loads only if it is in the given list and its file reads as a library. A name such
    // as sh is looked up as a program.
    for (const Case& c : {Case{"libc.so.6", true}, Case{"libdamaged.so.1", false}, Case{"libgone.so.2", false},
                          Case{"libquon-not-cached.so.9", false}, Case{"sh", true}, Case{"quon-no-such-program", false}})
        EXPECT_EQ(RuntimeItemLoads(ctx, c.item, libraries), c.loads) << c.item;

    // All of a list, several looks at once: the package of the one that does
    // not load, once, whichever look found it.
    std::string ldconfig = "\tlibc.so.6 (libc6,x86-64) => " + libc->second + "\n";
    // Nine libraries go into a faked cache: 0–2 for the web view package, 3–6 for libarchive13,
    // 7–8 for libcpp-httplib0.11. Number 6's file has "bad-" in its name.
    std::string items;
    for (int i = 0; i < 9; ++i) {
        const std::string soname = "libpart" + std::to_string(i) + ".so.1";
        const fs::path file = root / "lib" / (i == 6 ? "bad-" + soname : soname);
        writeFile(file, "library");
        ldconfig += "\t" + soname + " (libc6,x86-64) => " + file.string() + "\n";
        items += std::string(i < 3 ? "libwebkit2gtk-4.1-0" : i < 7 ? "libarchive13" : "libcpp-httplib0.11") + " " +
                 soname + "\n";
    }
    resources->items[MemoryResources::key(ResourceType::SetupFiles, kRuntimeItemsId)] = items;
    std::atomic<int> looks{0};
    // The faked runner serves the cache to ldconfig and makes ldd fail on a file named bad-. looks
    // is atomic because several looks run at once.
    host.commandRunner = [&](const std::vector<std::string>& argv, std::chrono::milliseconds) {
        platform::RunResult r;
        r.started = true;
        r.exitCode = 0;
        if (argv[0].find("ldconfig") != std::string::npos) r.out = ldconfig;
        if (argv[0] == "ldd") {
            ++looks;
            if (argv[1].find("/bad-") != std::string::npos) r.exitCode = 1;
        }
        return r;
    };
    // libcpp-httplib0.11 is given as missing, so its two libraries are skipped: 9 minus 2 gives 7
    // looks, and libarchive13 is reported once.
    EXPECT_EQ(BrokenRuntimePackages(host, ctx, {"libcpp-httplib0.11"}), std::vector<std::string>{"libarchive13"});
    EXPECT_EQ(looks.load(), 7) << "the missing package's libraries are not looked at";
}

// Another program holds apt's lock (a desktop updater, say): while apt waits
// the status says so; a lock still held when apt gives up is its own error,
// with no help page; a lock freed meanwhile lets the step go on; apt's own
// lock (a process this one started) is no other program's.
TEST_F(PayloadWebView, AnotherProgramsLockIsShownWhileAptWaitsAndReportedWhenItStays) {
    struct Case {
        const char* name;
        bool foreign;        // the holder is another program's
        bool freedMeanwhile;
        bool result;
        std::vector<std::string> log;
        int progress;
        std::string status;
    };
    const std::string help = std::string("open xdg-open ") + kWebViewHelpPage;
    // Held to the end: no audit and no help page, just kind 9 and the busy text. Freed meanwhile:
    // the usual success. Held by apt itself: the usual download failure, with audit and help page.
    const std::vector<Case> cases = {
        {"held to the end", true, false, false, {"run dpkg-query", "run apt-get", "run apt-get", "message 9"}, 5,
         kPackageManagerBusyText},
        {"freed while apt waits", true, true, true,
         {"run dpkg-query", "run apt-get", "run apt-get", "run apt-get", "run dpkg-query"}, 10,
         "WebView2 installed successfully."},
        {"held by apt itself", false, false, false,
         {"run dpkg-query", "run apt-get", "run apt-get", "run dpkg", "message 6", help},
         5, "Failed to download WebView2 installer. Please check your network connection."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commands.commands.clear();
        commands.log.clear();
        std::vector<std::string> texts;
        // Every status text of the case is kept, to count how often the wait text appears.
        ctx.Signals.Status.Watch([&](const std::string& text) { texts.push_back(text); });
        std::optional<ForeignLockHolder> other;
        pid_t own = -1;
        int queries = 0;
        commands.answer = [&](const std::vector<std::string>& argv) {
            if (argv[0] == "dpkg-query")
                return FakeCommands::result(0, ++queries > 1 ? states({"libwebkit2gtk-4.1-0", "libarchive13",
                                                                       "libcpp-httplib0.11"})
                                                             : states({"libarchive13"}));
            // The audit finds nothing half done.
            if (argv[0] == "dpkg") return FakeCommands::result(0);  // --audit: nothing left half done
            // Every apt command is given the wait for the lock.
            EXPECT_NE(std::find(argv.begin(), argv.end(), "DPkg::Lock::Timeout=7"), argv.end());
            // In this test only the download deals with the lock; the other apt calls succeed.
            if (std::find(argv.begin(), argv.end(), "--download-only") == argv.end()) return FakeCommands::result(0);
            if (!c.foreign) {
                // apt's own lock: a child of this process holds it while the command runs.
                own = ::fork();
                // The forked child takes the write lock and sleeps until killed. As a child of
                // this process, it stands for apt's own lock.
                if (own == 0) {
                    struct flock lock {};
                    lock.l_type = F_WRLCK;
                    lock.l_whence = SEEK_SET;
                    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
                    if (fd >= 0) ::fcntl(fd, F_SETLK, &lock);
                    for (;;) ::pause();
                }
                // F_GETLK names the child once it holds the lock, and the step's own look must
                // then not call it another program's.
                EXPECT_TRUE(waitUntil([&] { return lockHolder(lockFile) == own; }, std::chrono::seconds(10)));
                EXPECT_EQ(ForeignPackageLockHolder(ctx.Host()), std::nullopt) << "apt's own lock taken for another program's";
                ::kill(own, SIGKILL);
                ::waitpid(own, nullptr, 0);
                // The child is killed and reaped first; then the download fails.
                return FakeCommands::result(100);
            }
            // apt waits: the status says why.
            EXPECT_TRUE(waitUntil([this] { return ctx.Signals.Status.Status() == kPackageManagerWaitText; },
                                  std::chrono::seconds(10)));
            // This point is reached only after the status showed the wait text while this command
            // still blocked the step. That text therefore comes from a lock watch running beside
            // the command. If the lock is kept, the download fails.
            if (!c.freedMeanwhile) return FakeCommands::result(100);
            // Kills the holder and waits until the lock reads free.
            other->release();
            EXPECT_TRUE(waitUntil([this] { return ctx.Signals.Status.Status() != kPackageManagerWaitText; },
                                  std::chrono::seconds(10)));
            // Once the lock is free the status moves off the wait text, and the download succeeds.
            return FakeCommands::result(0, "dlstatus:1:100:Retrieving file 1 of 1\n");
        };
        if (c.foreign) {
            // The holder starts before the step, and the step's check sees its pid.
            other.emplace(ctx, lockFile);
            ASSERT_TRUE(other->holds());
            ASSERT_EQ(ForeignPackageLockHolder(ctx.Host()), other->pid());
        }
        auto page = [&](unsigned, std::uintptr_t wParam, std::intptr_t) -> std::intptr_t {
            std::lock_guard<std::mutex> lock(commands.mutex);
            commands.log.push_back("message " + std::to_string(wParam));
            return 0;
        };
        EXPECT_EQ(EnsureWebView2Runtime(host, ctx, page), c.result);
        ctx.Signals.Status.Watch({});
        // Ends a holder that is still running; one already released does nothing.
        other.reset();
        EXPECT_EQ(commands.log, c.log);
        EXPECT_EQ(ctx.Signals.Status.Progress(), c.progress);
        EXPECT_EQ(ctx.Signals.Status.Status(), c.status);
        // The wait text appears exactly once for another program's lock and never for apt's own.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), kPackageManagerWaitText), c.foreign ? 1 : 0);
    }
    EXPECT_EQ(IDS_INSTALL_ERROR_BUSY, InstallErrorStringId(kErrorPackageManagerBusy));
}

// A package manager left interrupted (dpkg's journal not folded in, or
// packages half done that `dpkg --audit` names) is what makes apt fail: its
// own error and text, no network fault and no help page. Other files in the
// journal folder are no sign of it.
TEST_F(PayloadWebView, AnInterruptedPackageManagerIsReportedAsSuch) {
    const std::string help = std::string("open xdg-open ") + kWebViewHelpPage;
    // dpkg --audit output naming one half-configured package.
    const std::string audit =
        "The following packages are only half configured, probably due to problems\n"
        "configuring them the first time.  The configuration should be retried using\n"
        " quon-slow            slow maintainer script\n";
    struct Case {
        const char* name;
        bool downloadFails;     // else the install fails
        const char* journal;    // a file in dpkg's journal folder, or none
        std::string auditOut;
        std::vector<std::string> log;
        int progress;
        std::string status;
    };
    // An audit naming a package after a failed download gives kind 10 with the interrupted text
    // and no help page. A journal entry after a failed install gives kind 10 without running the
    // audit at all. Only dpkg's temporary file plus a blank audit gives the usual download
    // failure.
    const std::vector<Case> cases = {
        {"audit names a package", true, nullptr, audit,
         {"run dpkg-query", "run apt-get", "run apt-get", "run dpkg", "message 10"}, 5, kPackageManagerInterruptedText},
        {"a journal entry left", false, "0003", "",
         {"run dpkg-query", "run apt-get", "run apt-get", "run apt-get", "message 10"}, 8,
         kPackageManagerInterruptedText},
        {"only dpkg's own temporary file", true, "tmp.i", "\n",
         {"run dpkg-query", "run apt-get", "run apt-get", "run dpkg", "message 6", help}, 5,
         "Failed to download WebView2 installer. Please check your network connection."},
    };
    const fs::path updates = root / "dpkg" / "updates";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an updates folder holding at most its own file.
        fs::remove_all(updates);
        fs::create_directories(updates);
        if (c.journal) writeFile(updates / c.journal, "");
        commands.commands.clear();
        commands.log.clear();
        commands.answer = [&](const std::vector<std::string>& argv) {
            if (argv[0] == "dpkg-query") return FakeCommands::result(0, states({"libarchive13"}));
            if (argv[0] == "dpkg") {
                EXPECT_EQ(argv, (std::vector<std::string>{"dpkg", "--audit"}));
                return FakeCommands::result(0, c.auditOut);
            }
            const bool download = std::find(argv.begin(), argv.end(), "--download-only") != argv.end();
            if (argv[1] == "update") return FakeCommands::result(0);
            // The download fails when the case says so; otherwise the install fails.
            return FakeCommands::result(download == c.downloadFails ? 100 : 0);
        };
        auto page = [&](unsigned, std::uintptr_t wParam, std::intptr_t) -> std::intptr_t {
            std::lock_guard<std::mutex> lock(commands.mutex);
            commands.log.push_back("message " + std::to_string(wParam));
            return 0;
        };
        EXPECT_FALSE(EnsureWebView2Runtime(host, ctx, page));
        EXPECT_EQ(commands.log, c.log);
        EXPECT_EQ(ctx.Signals.Status.Progress(), c.progress);
        EXPECT_EQ(ctx.Signals.Status.Status(), c.status);
    }
    EXPECT_EQ(IDS_INSTALL_ERROR_INTERRUPTED, InstallErrorStringId(kErrorPackageManagerInterrupted));
}

// A confirmed cancel while apt waits: the command's whole process group ends
// at once (the real runner, a stand-in apt-get that waits in a child of its
// own), the step answers false, sends nothing and opens nothing.
TEST_F(PayloadWebView, ACancelEndsTheWaitingCommandWithItsGroupAtOnce) {
    // The real runner, so the scripts written below run as dpkg-query and apt-get, being first
    // along PATH.
    host.commandRunner = {};
    const fs::path bin = root / "bin";
    writeFile(bin / "dpkg-query", "#!/bin/sh\necho 'libwebkit2gtk-4.1-0:amd64 not-installed'\n");
    // For update, apt-get exits at once. Otherwise it writes its pid, starts a 300 s sleep in the
    // background, writes that child's pid and waits for it.
    writeFile(bin / "apt-get", "#!/bin/sh\n[ \"$1\" = update ] && exit 0\necho $$ > '" + (root / "apt.pid").string() +
                                   "'\nsleep 300 &\necho $! > '" + (root / "child.pid").string() + "'\nwait\n");
    for (const char* p : {"dpkg-query", "apt-get"}) fs::permissions(bin / p, fs::perms(0755));
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    // Puts PATH back on every way out of the test, an ASSERT included.
    struct RestorePath {
        std::string path;
        ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
    } restore{path};

    std::atomic<int> messages{0};
    // The step runs on another thread so this one can raise the stop.
    auto done = std::async(std::launch::async, [&] {
        return EnsureWebView2Runtime(host, ctx, [&](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t {
            ++messages;
            return 0;
        });
    });
    // child.pid with content means the download command and its child are both running.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(root / "child.pid") && fs::file_size(root / "child.pid") > 0; },
                          std::chrono::seconds(30)));
    const pid_t apt = std::stoi(readFile(root / "apt.pid")), child = std::stoi(readFile(root / "child.pid"));
    const auto asked = std::chrono::steady_clock::now();
    ctx.Signals.CommandStop.raise();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Far shorter than the sleep: the group was ended, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_FALSE(done.get());
    EXPECT_EQ(messages.load(), 0);
    // commandRunner is cleared but the open runner is still the fixture's, so any page opened
    // would be logged here.
    EXPECT_EQ(commands.log, std::vector<std::string>{}) << "a page was opened";
    // The command and the child it started are gone (zombies at most, until reaped).
    auto gone = [](pid_t pid) {
        // readFile gives an empty string once /proc has no entry, and ") Z " is a zombie's state
        // field.
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    };
    EXPECT_TRUE(waitUntil([&] { return gone(apt) && gone(child); }, std::chrono::seconds(10)));
    // No later command starts while the stop stands.
    EXPECT_TRUE(RunSetupCommand(ctx.Host(), ctx.Signals, {"apt-get", "update"}, std::chrono::seconds(5)).stopped);
}

}  // namespace

namespace {

// A stand-in apt-get first along PATH for the fixture's run: its install
// says that it runs dpkg (as apt's status line does) and starts a stand-in
// dpkg in a session of its own, which works until the test releases it.
struct AptThatRunsDpkg {
    // Marker files: dpkg has started, the test's go-ahead, and dpkg has ended.
    fs::path bin, started, release, done;
    std::string path;
    explicit AptThatRunsDpkg(const fs::path& root)
        : bin(root / "bin"), started(root / "dpkg.started"), release(root / "dpkg.release"), done(root / "dpkg.done") {
        writeFile(bin / "dpkg-query", "#!/bin/sh\necho 'libwebkit2gtk-4.1-0:amd64 not-installed'\n");
        // update and the download exit at once. install prints the dpkg-exec status line, then
        // starts the dpkg script under setsid in a new session and waits for it.
        writeFile(bin / "apt-get", "#!/bin/sh\n[ \"$1\" = update ] && exit 0\n"
                                   "for a in \"$@\"; do [ \"$a\" = --download-only ] && exit 0; done\n"
                                   "echo 'pmstatus:dpkg-exec:0.0000:Running dpkg'\n"
                                   "setsid sh -c 'touch \"" + started.string() + "\"; while [ ! -e \"" +
                                       release.string() + "\" ]; do sleep 0.01; done; touch \"" + done.string() +
                                       "\"' &\nwait $!\n");
        for (const char* p : {"dpkg-query", "apt-get"}) fs::permissions(bin / p, fs::perms(0755));
        // The old PATH, saved so the destructor can put it back.
        path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    }
    ~AptThatRunsDpkg() { ::setenv("PATH", path.c_str(), 1); }
    void reset() {
        // Removes the markers so a second run starts afresh.
        for (const fs::path& f : {started, release, done}) fs::remove(f);
    }
};

}  // namespace

// Once apt runs dpkg, a confirmed cancel lets that command finish (the page
// says why it waits), then the step ends without a verdict: nothing sent,
// nothing opened, and dpkg was never left running on its own. The time-out
// of a package command spares it the same way.
TEST_F(PayloadWebView, ACancelOrTheTimeOutLetsARunningDpkgFinish) {
    // The real runner with AptThatRunsDpkg's scripts, so the status line reaches the step the way
    // apt sends it.
    host.commandRunner = {};
    AptThatRunsDpkg apt(root);
    std::atomic<int> messages{0};
    auto done = std::async(std::launch::async, [&] {
        return EnsureWebView2Runtime(host, ctx, [&](unsigned, std::uintptr_t, std::intptr_t) -> std::intptr_t {
            ++messages;
            return 0;
        });
    });
    // dpkg is running.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(apt.started); }, std::chrono::seconds(30)));
    ctx.Signals.CommandStop.raise();
    // CommandFinishing shows the runner is letting the command finish instead of ending it.
    ASSERT_TRUE(waitUntil([&] { return ctx.Signals.CommandFinishing.load(); }, std::chrono::seconds(30)));
    // The step is still waiting on dpkg, which has not finished.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(apt.done));
    // With the stop standing, the status shown is the cancelling text: German for 0x0407, English
    // for kArdLangEnglish.
    EXPECT_EQ(InstallStatusShown(ctx.Signals, 0x0407), "Abbruch nach der Installation der Softwarepakete\u2026");
    EXPECT_EQ(InstallStatusShown(ctx.Signals, kArdLangEnglish), "Cancelling after the software packages are installed\u2026");
    // Releasing dpkg lets the command end, and then the step.
    writeFile(apt.release, "");
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // false with no page and no message: the step was ended by the cancel, not by a failure.
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(fs::exists(apt.done)) << "dpkg was cut short";
    // Cleared once the command is over.
    EXPECT_FALSE(ctx.Signals.CommandFinishing.load());
    EXPECT_EQ(messages.load(), 0);
    EXPECT_EQ(commands.log, std::vector<std::string>{}) << "a page was opened";

    // The time-out: the command is asked to end once dpkg runs, and is not.
    ctx.Signals.CommandStop.reset();
    // A fresh stop and fresh markers for the time-out part.
    apt.reset();
    platform::RunResult result;
    // A one-second time-out on the install, on a thread of its own, so it expires while dpkg runs.
    std::thread run([&] { result = RunSetupCommand(ctx.Host(), ctx.Signals, {"apt-get", "install", "x"}, std::chrono::seconds(1)); });
    ASSERT_TRUE(waitUntil([&] { return fs::exists(apt.started); }, std::chrono::seconds(30)));
    // The time-out has come with dpkg running, and the runner lets the command finish here too.
    ASSERT_TRUE(waitUntil([&] { return ctx.Signals.CommandFinishing.load(); }, std::chrono::seconds(30)));
    // Not a cancel: the page shows the step's own text.
    ctx.Signals.Status.SetStatus(kPackageManagerWaitText);
    // With no stop raised, the page shows the step's own status in the reader's language: German
    // for 3079, French for 1036.
    EXPECT_EQ(InstallStatusShown(ctx.Signals, 3079), "Ein anderes Programm installiert Software, bitte warten\u2026");
    EXPECT_EQ(InstallStatusShown(ctx.Signals, 1036), "Attente d'un autre programme qui installe des logiciels\u2026");
    EXPECT_EQ(InstallStatusShown(ctx.Signals, kArdLangEnglish), kPackageManagerWaitText);
    writeFile(apt.release, "");
    run.join();
    EXPECT_TRUE(fs::exists(apt.done));
    // The command ran to its end: it is not counted as timed out, and it exits with 0.
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
}
