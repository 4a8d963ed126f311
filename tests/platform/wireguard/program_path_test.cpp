// Which programs the tunnel helper starts: only those of the system's own
// folders, whatever PATH it inherits, and their children get a fixed
// environment. A folder of another user first on PATH holds stand-ins of
// every program the helper uses; none of them may run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/wireguard/Tunnel.h"
#include "test_support/NetnsThread.h"
#include "test_support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPriv = "CA4Je/JjGSClzxI9EClIu+rJuZyGwz7uG2Qfk+DqlE8=";
const std::string kPub = "3saKP9KNQiwr0vU+W9HYwHaWeA5kLNtLmOvhaEwe8X0=";
const std::vector<std::string> kHelperPrograms = {"ip", "wg", "wireguard-go", "resolvectl", "resolvconf", "nmcli"};
constexpr uid_t kOtherUser = 65534;  // nobody

// PATH for the life of the object, then the one before.
class PathFirst {
public:
    explicit PathFirst(const fs::path& folder) {
        const char* before = std::getenv("PATH");
        if (before) before_ = before;
        had_ = before != nullptr;
        setenv("PATH", (folder.string() + ":" + before_).c_str(), 1);
    }
    ~PathFirst() {
        if (had_)
            setenv("PATH", before_.c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    std::string before_;
    bool had_ = false;
};

// A folder of another user holding a stand-in for each program, each of which
// leaves a mark in `marks` when it runs.
class OtherUsersFolder {
public:
    explicit OtherUsersFolder(const fs::path& root) : folder_(root / "other"), marks_(root / "marks") {
        fs::create_directories(folder_);
        fs::create_directories(marks_);
        for (const auto& name : kHelperPrograms) {
            const fs::path program = folder_ / name;
            std::ofstream(program) << "#!/bin/sh\ntouch '" << (marks_ / name).string() << "'\nexit 0\n";
            fs::permissions(program, fs::perms(0755), fs::perm_options::replace);
            ok_ = ok_ && chown(program.c_str(), kOtherUser, kOtherUser) == 0;
        }
        ok_ = ok_ && chown(folder_.c_str(), kOtherUser, kOtherUser) == 0;
    }
    bool ok() const { return ok_; }
    const fs::path& folder() const { return folder_; }
    std::vector<std::string> ran() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(marks_)) out.push_back(e.path().filename().string());
        return out;
    }

private:
    fs::path folder_, marks_;
    bool ok_ = true;
};

}  // namespace

TEST(HelperPrograms, AreFoundOnlyInTheSystemsFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    TempDir dir;
    OtherUsersFolder other(dir.path());
    ASSERT_TRUE(other.ok());
    PathFirst path(other.folder());
    for (const auto& name : kHelperPrograms) {
        SCOPED_TRACE(name);
        const std::string found = platform::wireguard::findProgram(name);
        EXPECT_EQ(found.rfind(other.folder().string(), 0), std::string::npos) << found;
        if (!found.empty()) {
            EXPECT_TRUE(found.rfind("/usr/", 0) == 0 || found.rfind("/sbin/", 0) == 0 || found.rfind("/bin/", 0) == 0)
                << found;
        }
    }
    // A name with a folder is no name to look for.
    EXPECT_EQ(platform::wireguard::findProgram(other.folder().string() + "/ip"), "");
}

// The build's helper installs and removes a tunnel in a network namespace of
// its own with that folder first on the PATH it inherits: every command of
// both runs (ip, wg, wireguard-go, the resolver managers' tools) comes from
// the system's folders.
TEST(HelperPrograms, AFolderOfAnotherUserFirstOnPathIsNeverRunByTheHelper) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespace, another user's folder)";
    if (!platform::runProcess({"wireguard-go", "--version"}, 10s).started || access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs wireguard-go and /dev/net/tun";
    TempDir dir;
    OtherUsersFolder other(dir.path());
    ASSERT_TRUE(other.ok());
    const std::string name = "q" + std::to_string(getpid()) + "-pt";
    const fs::path conf = dir.path() / (name + ".conf");
    std::ofstream(conf) << "[Interface]\nPrivateKey = " << kPriv << "\nAddress = 10.99.0.2/32\nDNS = 10.99.0.1\n\n"
                        << "[Peer]\nPublicKey = " << kPub << "\nEndpoint = 192.0.2.9:5000\nAllowedIPs = 10.99.0.0/24\n";
    const std::string helper = std::string(QUON_RUN_DIR) + "/wireGuard/wireguard";

    platform::RunResult install, uninstall;
    ASSERT_TRUE(runInOwnNetwork([&] {
        PathFirst path(other.folder());
        install = platform::runProcess({helper, "/installtunnelservice", conf.string()}, 60s);
        uninstall = platform::runProcess({helper, "/uninstalltunnelservice", name}, 60s);
    }));
    EXPECT_TRUE(install.exitCode == 0 || install.exitCode == platform::wireguard::kExitDnsNotApplied)
        << install.out << install.err;
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.out << uninstall.err;
    EXPECT_EQ(other.ran(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists("/var/run/wireguard/" + name + ".sock"));
}

// A child with the fixed environment gets PATH of the system's folders, the
// locale and what the caller adds, nothing else of the caller's; a name is
// looked for along that PATH, not the caller's.
TEST(ChildEnvironment, FixedCarriesOnlyThePathTheLocaleAndTheAddedValues) {
    TempDir dir;
    fs::create_directories(dir.path() / "bin");
    std::ofstream(dir.path() / "bin" / "env") << "#!/bin/sh\necho planted\n";
    fs::permissions(dir.path() / "bin" / "env", fs::perms(0755), fs::perm_options::replace);
    PathFirst path(dir.path() / "bin");
    setenv("QUON_NOT_FOR_CHILDREN", "secret", 1);
    setenv("LC_TIME", "C.UTF-8", 1);

    platform::SpawnOptions options;
    options.environment = platform::ChildEnvironment::Fixed;
    options.extraEnv = {"LOG_LEVEL="};
    auto fixed = platform::runProcess({"env"}, 10s, options);
    unsetenv("QUON_NOT_FOR_CHILDREN");
    unsetenv("LC_TIME");
    ASSERT_TRUE(fixed.started);
    EXPECT_EQ(fixed.out.find("planted"), std::string::npos);
    std::vector<std::string> names;
    for (size_t from = 0; from < fixed.out.size();) {
        size_t end = fixed.out.find('\n', from);
        if (end == std::string::npos) end = fixed.out.size();
        const std::string line = fixed.out.substr(from, end - from);
        names.push_back(line.substr(0, line.find('=')));
        if (names.back() == "PATH") {
            EXPECT_EQ(line, std::string("PATH=") + platform::kSystemPath);
        }
        from = end + 1;
    }
    for (const auto& n : names) {
        EXPECT_TRUE(n == "PATH" || n == "LOG_LEVEL" || n == "LANG" || n == "LANGUAGE" || n == "TZ" ||
                    n.rfind("LC_", 0) == 0)
            << n;
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "LC_TIME"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "LOG_LEVEL"), names.end());

    // The inherited environment stays as it was for the callers that want it.
    auto inherited = platform::runProcess({"env"}, 10s);
    EXPECT_EQ(inherited.out, "planted\n");
}
