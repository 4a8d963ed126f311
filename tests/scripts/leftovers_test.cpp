// test.sh's leftover check (scripts/lib/leftovers.sh) around a command of the
// test's own while another process writes into the same places: only the
// command's files are named. As root they stay in the check's own file
// systems; without root only the user's own new files are compared.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A folder below /var/tmp (not /tmp: the check gives the command a /tmp of
// its own), removed at the end.
struct VarTmpDir {
    fs::path path;
    VarTmpDir() {
        std::string tmpl = "/var/tmp/quon-leftovers-XXXXXX";
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~VarTmpDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// Runs leftovers_run over `command` (bash) in the folder `t` (home, src and
// build below it); with "writer" as $4, a writer of its own adds files to the
// home and /tmp meanwhile, counting in $t/writes. A pattern in $5 is set as
// test.sh sets its own: a variable of the shell, not exported. Prints the
// command's exit code, then the report.
constexpr const char* kDriver = R"(
t=$1 command=$2
if [ -n "${5:-}" ]; then
  unset QUON_LEFTOVERS_IGNORE
  QUON_LEFTOVERS_IGNORE=$5
fi
source "$3/scripts/lib/leftovers.sh"
export HOME=$t/home BUILD_DIR=$t/build WRITES=$t/writes
cd "$t/src" || exit 90
writer=""
if [ "$4" = writer ]; then
  ( i=0; while :; do echo $i > "$HOME/outside-$i"; echo $i > "/tmp/quon-leftovers-outside-$$-$i";
    echo $i > "$WRITES"; i=$((i + 1)); sleep 0.05; done ) &
  writer=$!
fi
rc=0
leftovers_run "$t/build/report" -- bash -c "$command" || rc=$?
[ -z "$writer" ] || { kill "$writer"; wait "$writer" 2>/dev/null; }
rm -f /tmp/quon-leftovers-outside-$$-*
echo "rc=$rc"
cat "$t/build/report"
)";

// The command's wait until the writer has written three times more.
constexpr const char* kWaitForWriter =
    "w0=$(cat \"$WRITES\" 2>/dev/null || echo 0); "
    "until [ \"$(cat \"$WRITES\" 2>/dev/null || echo 0)\" -ge $((w0 + 3)) ]; do sleep 0.05; done; ";

platform::RunResult drive(const fs::path& t, const std::string& command, const std::string& ignore = "") {
    return platform::runProcess(
        {"bash", "-c", kDriver, "driver", t.string(), command, QUON_SOURCE_DIR, "writer", ignore}, 120s);
}

// The folder `t` with home, src and build below it; the home holds two files.
class Leftovers : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace, or another user)";
        ASSERT_FALSE(dir.path.empty());
        for (const char* d : {"home", "src", "build"}) fs::create_directories(t / d);
        std::ofstream(t / "home" / "gone") << "old\n";
        std::ofstream(t / "home" / "changed") << "old\n";
    }

    VarTmpDir dir;
    const fs::path t = dir.path;
};

}  // namespace

TEST_F(Leftovers, AsRootTheCommandsFilesAreNamedAndNoneReachesTheMachine) {
    const std::string tmpFile = "/tmp/quon-leftovers-new-" + std::to_string(getpid());
    const std::string command = std::string(kWaitForWriter) + "echo new > " + tmpFile +
                                " && echo new > \"$HOME/new\" && echo more >> \"$HOME/changed\" && rm \"$HOME/gone\""
                                " && mkdir -p \"$HOME/dir/sub\" && touch \"$HOME/dir/sub/f\""
                                " && touch \"$BUILD_DIR/built\" \"$PWD/source\" && exit 3";
    auto r = drive(t, command);
    const std::string home = t.string() + "/home";
    EXPECT_EQ(r.out, "rc=3\n  " + tmpFile + "\n  " + home + "/changed (changed)\n  " + home + "/dir\n  " + home +
                         "/gone (removed)\n  " + home + "/new\n")
        << r.err;
    // Nothing of the command's reached the machine; the checkout and the build folder are the real ones.
    EXPECT_FALSE(fs::exists(tmpFile));
    EXPECT_FALSE(fs::exists(t / "home" / "new"));
    EXPECT_FALSE(fs::exists(t / "home" / "dir"));
    EXPECT_EQ(readWholeFile(t / "home" / "gone"), "old\n");
    EXPECT_EQ(readWholeFile(t / "home" / "changed"), "old\n");
    EXPECT_TRUE(fs::exists(t / "build" / "built"));
    EXPECT_TRUE(fs::exists(t / "src" / "source"));
}

// test.sh passes over ThreadSanitizer's own file with a pattern it sets
// without exporting; the check in the namespace (a shell of its own) honours
// it, and a path the pattern does not name is still reported.
TEST_F(Leftovers, AsRootThePatternOfTheCallingShellIsHonouredInTheNamespace) {
    const std::string tag = std::to_string(getpid());
    const std::string ignored = "/tmp/tsan.rodata." + tag, kept = "/tmp/quon-leftovers-kept-" + tag;
    auto r = drive(t, "echo x > " + ignored + " && echo x > " + kept + " && echo x > \"$HOME/ignored-too\"",
                   "^/tmp/tsan\\.rodata\\.[0-9]+$|/home/ignored-too$");
    EXPECT_EQ(r.out, "rc=0\n  " + kept + "\n") << r.err;
    EXPECT_FALSE(fs::exists(ignored));
}

// Run as another user (nobody): the writer (root) and its files are not
// that user's; a path QUON_LEFTOVERS_IGNORE names is passed over.
TEST_F(Leftovers, WithoutRootOnlyTheUsersNewFilesAreNamed) {
    fs::permissions(t, fs::perms(0755));
    for (const char* d : {"home", "src", "build"}) ASSERT_EQ(chown((t / d).c_str(), 65534, 65534), 0);
    const std::string tag = std::to_string(getpid());
    const std::string tmpFile = "/tmp/quon-leftovers-user-" + tag, ignored = "/tmp/quon-leftovers-ignored-" + tag;
    // The writer runs as root beside the check, which runs as nobody.
    const std::string rootWriter = "(i=0; while [ $i -lt 200 ] && [ ! -e " + t.string() + "/done ]; do echo $i > " +
                                   "/tmp/quon-leftovers-root-" + tag + "-$i; echo $i > " + t.string() +
                                   "/writes; i=$((i + 1)); sleep 0.05; done) & ";
    const std::string driver = "setpriv --reuid 65534 --regid 65534 --clear-groups -- "
                               "env QUON_LEFTOVERS_IGNORE=^/tmp/quon-leftovers-ignored bash -c \"$0\" driver \"$@\"";
    const std::string command = std::string(kWaitForWriter) + "echo x > " + tmpFile + " && echo x > " + ignored +
                                " && echo x > \"$HOME/new\"";
    auto r = platform::runProcess({"bash", "-c",
                                   rootWriter + driver + "; rc=$?; touch " + t.string() +
                                       "/done; wait; rm -f /tmp/quon-leftovers-root-" + tag + "-* " + tmpFile + " " +
                                       ignored + "; exit $rc",
                                   kDriver, t.string(), command, QUON_SOURCE_DIR},
                                  120s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string home = t.string() + "/home";
    const std::string expected = "rc=0\n  " + tmpFile + "\n  " + home + "/new\n";
    EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out << r.err;
    EXPECT_NE(r.out.find("pass over a path with QUON_LEFTOVERS_IGNORE="), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("outside"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("quon-leftovers-root"), std::string::npos) << r.out;
}
