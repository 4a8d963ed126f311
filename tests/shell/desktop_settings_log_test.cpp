// The desktop program's log set-up: "logs/client_*.log" in the program folder
// at the level of mainLog.properties, or the user's own folder when the
// program folder takes no log. Every case runs in a child of its own, which
// takes the program folder as its working directory and may run as another user.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "common/ClientLogger.h"
#include "platform/KnownFolders.h"
#include "shell/LocalSettings.h"
#include "test_support/ChildProcess.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using namespace desktop;

namespace {

// The owner given to the result file, and to the data folder when it should be writable, before a
// case runs its child as a user.
constexpr uid_t kNobody = 65534;

// The client_*.log files of a folder.
std::vector<fs::path> logFiles(const fs::path& folder) {
    std::vector<fs::path> out;
    // A missing folder sets the error code and ends the loop at once, so the result is an empty
    // list rather than an exception.
    std::error_code ec;
    // Only names of the form client_, eight digits, underscore, six digits, .log count; other
    // files in the folder are ignored.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it)
        if (std::regex_match(it->path().filename().string(), std::regex(R"(client_\d{8}_\d{6}\.log)")))
            out.push_back(it->path());
    return out;
}

// In the child: set up in `program` a log made as the program makes it, and
// log one line at each level.
int setUpAndLogEachLevel(const fs::path& program, const fs::path& fallback) {
    // The logger's folder "logs" is relative, so it lands in the program folder only after this
    // change of directory; 50 marks the failure for the parent.
    if (chdir(program.c_str()) != 0) return 50;
    // The Info level given here is not what the cases see: with no properties file only ERROR and
    // CRITICAL come out, so the level in effect is set by setUpClientLog.
    ClientLogger logger("logs", ClientLogger::kDefaultMaxBytes, ClientLogger::Info);
    // An empty fallback picks the one-argument call, which the second test uses so the folder
    // comes from the child's environment.
    LogSetup setup = fallback.empty() ? setUpClientLog(logger) : setUpClientLog(logger, fallback);
    // The loop relies on the levels from Debug to Critical being consecutive integers.
    for (int level = ClientLogger::Debug; level <= ClientLogger::Critical; ++level)
        logger.log(level, std::string("line at ") + ClientLogger::levelName(level));
    // The result sits beside the program folder, not in it: the folder, a newline, then the error
    // text, which is empty on success.
    std::ofstream(program.parent_path() / "result") << setup.folder.string() << "\n" << setup.error;
    return 0;
}

}  // namespace

TEST(DesktopSettingsLog, FileInTheProgramFolderAtTheConfiguredLevel) {
    const std::string key = kLogLevelKey;
    struct Case {
        const char* name;
        std::optional<std::string> properties;  // nullopt: no mainLog.properties
        std::vector<const char*> written;
    };
    // A missing file and an unrecognised word give the same result: ERROR and CRITICAL only.
    const std::vector<Case> cases = {
        {"warn", key + " = warn\r\n", {"WARNING", "ERROR", "CRITICAL"}},
        {"debug", key + "=DEBUG\n", {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}},
        {"no file", std::nullopt, {"ERROR", "CRITICAL"}},
        {"unknown word", key + "=loud\n", {"ERROR", "CRITICAL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path program = dir.path() / "program";
        fs::create_directory(program);
        if (c.properties) std::ofstream(program / "mainLog.properties") << *c.properties;
        // Every case gets its own child, so the working directory and logger never leak between
        // cases.
        ASSERT_EQ(runInChild([&] { return setUpAndLogEachLevel(program, dir.path() / "fallback"); }), 0);

        auto files = logFiles(program / "logs");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(readWholeFile(dir.path() / "result"), (program / "logs").string() + "\n");
        // A usable program folder must not cause the fallback folder to be created.
        EXPECT_FALSE(fs::exists(dir.path() / "fallback"));
        std::string text = readWholeFile(files[0]);
        int lines = 0;
        for (const char* level : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}) {
            bool want = std::find_if(c.written.begin(), c.written.end(),
                                     [&](const char* w) { return std::string(w) == level; }) != c.written.end();
            // Each level is checked twice, once by its bracketed header and once by its message
            // line.
            std::string line = std::string(" [") + level + "] [TID:";
            EXPECT_EQ(text.find(line) != std::string::npos, want) << level << "\n" << text;
            EXPECT_EQ(text.find(std::string("] line at ") + level + "\n") != std::string::npos, want) << text;
            lines += want;
        }
        // The newline count equals the lines expected, so nothing else, such as a header line, is
        // written.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines) << text;
    }
}

// The program folder belongs to root and the program runs as a user: the log
// goes to "logs" in the user's local application-data folder.
TEST(DesktopSettingsLog, FallsBackToTheUsersFolderWhenTheProgramFolderTakesNoLog) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& program)> prepare;  // as root, in the parent
        bool asUser;                                         // nobody, with its own XDG_DATA_HOME
        bool fallbackWritable;
    };
    // The cases that switch user only run as root; without root just the first case is tried.
    const bool root = geteuid() == 0;
    std::vector<Case> cases = {
        {"logs is a file", [](const fs::path& p) { std::ofstream(p / "logs") << "x"; }, false, true},
    };
    if (root) {
        cases.push_back({"root's logs folder, as a user",
                         [](const fs::path& p) { fs::create_directory(p / "logs"); }, true, true});
        cases.push_back({"root's program folder without logs, as a user", [](const fs::path&) {}, true, true});
        cases.push_back({"no folder to write at all", [](const fs::path&) {}, true, false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // 0755 lets the other user reach the program and data folders beneath the temporary
        // folder.
        fs::permissions(dir.path(), fs::perms(0755));
        const fs::path program = dir.path() / "program";
        const fs::path data = dir.path() / "data";
        fs::create_directory(program);
        fs::create_directory(data);
        c.prepare(program);
        std::ofstream(program / "mainLog.properties") << kLogLevelKey << "=INFO\n";
        // The result file is created here in the parent so it can be handed to the user before the
        // child writes it.
        std::ofstream(dir.path() / "result");
        if (c.asUser) {
            ASSERT_EQ(chown((dir.path() / "result").c_str(), kNobody, kNobody), 0);
            if (c.fallbackWritable) {
                ASSERT_EQ(chown(data.c_str(), kNobody, kNobody), 0);
            }
        }
        int rc = runInChild(
            [&] {
                setenv("XDG_DATA_HOME", data.c_str(), 1);
                // Clearing these leaves XDG_DATA_HOME as the only data location the expectations
                // below are built on.
                for (const char* v : {platform::kTestRootVariable, "SUDO_UID", "PKEXEC_UID"}) unsetenv(v);
                return setUpAndLogEachLevel(program, {});
            },
            c.asUser);
        if (rc == kChildCannotDrop) {
            GTEST_SKIP() << "cannot switch user here";
        }
        ASSERT_EQ(rc, 0);

        const fs::path fallback = data / "Ardenta" / "Quon" / "logs";
        std::string result = readWholeFile(dir.path() / "result");
        EXPECT_TRUE(logFiles(program / "logs").empty());
        if (c.fallbackWritable) {
            EXPECT_EQ(result, fallback.string() + "\n");
            auto files = logFiles(fallback);
            ASSERT_EQ(files.size(), 1u);
            EXPECT_NE(readWholeFile(files[0]).find("] line at ERROR\n"), std::string::npos);
        } else {
            // With no writable folder the result starts with the newline, so the folder part is
            // empty and the text after it must be a reason.
            EXPECT_EQ(result.rfind("\n", 0), 0u) << "no folder expected: " << result;
            EXPECT_GT(result.size(), 1u) << "a reason expected";
        }
    }
}
