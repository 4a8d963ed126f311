// The real program and the files that hold or unlock the session token: who
// may read them, what a start under umask 000 leaves, and starts that recover
// (a lost machine key, a damaged database) or end with a reason on standard
// error (a read-only or full folder, a taken port).
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/Properties.h"
#include "common/ProtectedValue.h"
#include "platform/ProductGroup.h"
#include "platform/Protect.h"
#include "service/core/db/Database.h"
#include "test_support/ChildProcess.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/NetnsThread.h"
#include "test_support/ServiceProgram.h"
#include "test_support/TestGroup.h"
#include "test_support/TestStorage.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSkipInChild = 77;

// The program started with its standard error into a pipe; `beforeExec` runs
// in the child first (umask, mounts), and exit code kSkipInChild from it means
// this machine cannot do what the test needs.
struct Launched {
    pid_t pid = -1;
    int err = -1;
    std::string stderrText;

    // Waits for the end and collects standard error.
    int finish() {
        int code = waitExit(pid);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(err, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(err);
        stderrText = text;
        return code;
    }
};

Launched startCapturing(const ServiceProgram& f, std::vector<std::string> args,
                   const std::function<bool()>& beforeExec = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        if (beforeExec && !beforeExec()) _exit(kSkipInChild);
        dup2(fds[1], 2);
        std::vector<char*> argv;
        std::string p = f.program.string();
        argv.push_back(p.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(p.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    Launched r;
    r.pid = pid;
    r.err = fds[0];
    return r;
}

bool serves(int port) {
    HttpsTestClient c(static_cast<uint16_t>(port));
    auto r = c.request("GET", "/index.html");
    return r && r->status == 200;
}

struct Stored {
    std::string clientId;
    std::string token;
};

// What the program's database holds, read as the desktop program reads it.
Stored readStored(const ServiceProgram& f) {
    Database db(f.database(), StorageProtection::inFolder(f.dir.path()));
    Stored s;
    if (auto row = db.getClientInfo(); row && row->clientIdReadable) s.clientId = row->clientId;
    auto cached = db.getClientCache({"frontend_context"});
    if (!cached.empty()) s.token = cached[0].value;
    return s;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(LocalSecrets, OnlyAMemberOfTheProductGroupReadsTheToken) {
    OwnLoopback loopback;  // its probed ports stay free
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group and run children as nobody";
    TestGroup group;
    ASSERT_TRUE(group.ok()) << group.error;
    ServiceProgram f;
    fs::permissions(f.dir.path(), fs::perms(0755));  // reachable: only the files' own modes keep users out
    std::ofstream(f.settingsFile(), std::ios::app) << "files.group=" << group.name << "\n";
    int port = freePortPair();
    ASSERT_NE(port, 0);
    pid_t pid = f.start({"-p", std::to_string(port)});
    ASSERT_TRUE(eventually([&] { return serves(port); })) << f.log();

    const fs::path secrets[] = {f.database(), f.database().string() + "-wal", f.database().string() + "-shm",
                                f.machineKey(), f.settingsFile()};
    for (const auto& p : secrets) {
        struct stat st{};
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << p;
        EXPECT_EQ(st.st_uid, 0u) << p;
        EXPECT_EQ(st.st_gid, group.gid) << p;
    }
    Stored parent = readStored(f);
    ASSERT_EQ(parent.token.size(), 32u);

    // Outside the group: none of the three opens.
    int outside = runInChild(
        [&] {
            int failures = 0;
            for (const fs::path& p : {f.database(), f.machineKey(), f.settingsFile()}) {
                failures <<= 1;
                int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0 || errno != EACCES) failures |= 1;
                if (fd >= 0) close(fd);
            }
            return failures;
        },
        true);
    if (outside == kChildCannotDrop) GTEST_SKIP() << "cannot switch user here";
    EXPECT_EQ(outside, 0) << "bit mask: database, machine key, settings opened";

    // In the group: the token, as the desktop program reads it, while the service runs.
    int member = runInChild(
        [&] {
            Stored s = readStored(f);
            return s.token == parent.token ? 0 : 1;
        },
        true, {group.gid});
    EXPECT_EQ(member, 0);

    kill(pid, SIGINT);
    EXPECT_EQ(waitExit(pid), 0) << f.log();
}

TEST(LocalSecrets, StartUnderUmaskZeroLeavesNothingWritableByOthers) {
    OwnLoopback loopback;  // its probed ports stay free
    ServiceProgram f;
    int port = freePortPair();
    ASSERT_NE(port, 0);
    Launched run = startCapturing(f, {"-p", std::to_string(port)}, [] {
        umask(0);
        return true;
    });
    ASSERT_TRUE(eventually([&] { return serves(port); })) << f.log();
    kill(run.pid, SIGINT);
    EXPECT_EQ(run.finish(), 0) << run.stderrText;

    int seen = 0;
    for (auto it = fs::recursive_directory_iterator(f.dir.path()); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st{};
        ASSERT_EQ(lstat(it->path().c_str(), &st), 0);
        if (S_ISLNK(st.st_mode)) continue;
        ++seen;
        EXPECT_EQ(st.st_mode & 0022, 0u) << it->path() << " mode " << std::oct << (st.st_mode & 07777);
    }
    EXPECT_TRUE(fs::is_directory(f.dir.path() / "logs"));
    EXPECT_TRUE(fs::exists(f.database()));
    EXPECT_GT(seen, 5);
}

// The id stored under a key that is gone cannot be read: a new one is made,
// saved and used, and no log line claims the old one was read.
TEST(LocalSecrets, DeletedMachineKeyGivesANewClientIdAndATruthfulLog) {
    OwnLoopback loopback;  // its probed ports stay free
    ServiceProgram f;
    std::vector<Stored> starts;
    size_t secondStartsAt = 0;
    for (int run = 0; run < 2; ++run) {
        if (run == 1) {
            ASSERT_TRUE(fs::remove(f.machineKey()));
            secondStartsAt = f.log().size();
        }
        int port = freePortPair();
        ASSERT_NE(port, 0);
        pid_t pid = f.start({"-p", std::to_string(port)});
        ASSERT_TRUE(eventually([&] { return serves(port); })) << f.log();
        starts.push_back(readStored(f));
        kill(pid, SIGINT);
        ASSERT_EQ(waitExit(pid), 0) << f.log();
    }
    EXPECT_TRUE(std::regex_match(starts[1].clientId, std::regex("[0-9A-F]{32}"))) << starts[1].clientId;
    EXPECT_NE(starts[1].clientId, starts[0].clientId);
    EXPECT_EQ(starts[1].token.size(), 32u);  // the new token opens with the new key
    std::string log = f.log().substr(secondStartsAt);
    EXPECT_NE(log.find("[WARNING] [TID:"), std::string::npos) << log;
    EXPECT_NE(log.find("[VPN] Stored clientId cannot be decrypted"), std::string::npos) << log;
    EXPECT_NE(log.find("[VPN] Generated new clientId"), std::string::npos) << log;
    EXPECT_NE(log.find("[Main] Authentication initialized successfully"), std::string::npos) << log;
    EXPECT_EQ(log.find("found and decrypted"), std::string::npos) << log;
    EXPECT_EQ(log.find(starts[1].clientId), std::string::npos);
}

TEST(LocalSecrets, DamagedDatabaseIsKeptAsideAndTheStartServes) {
    OwnLoopback loopback;  // its probed ports stay free
    ServiceProgram f;
    const std::string garbage(8192, 'G');
    std::ofstream(f.database(), std::ios::binary) << garbage;
    int port = freePortPair();
    ASSERT_NE(port, 0);
    Launched run = startCapturing(f, {"-p", std::to_string(port)});
    ASSERT_TRUE(eventually([&] { return serves(port); })) << f.log();
    kill(run.pid, SIGINT);
    EXPECT_EQ(run.finish(), 0) << run.stderrText;

    std::vector<fs::path> aside;
    for (auto& e : fs::directory_iterator(f.dir.path()))
        if (std::regex_match(e.path().filename().string(), std::regex(R"(vpn_client\.db\.corrupt-\d{8}-\d{6})")))
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readWholeFile(aside[0]), garbage);
    EXPECT_EQ(readStored(f).token.size(), 32u);
    const std::string line = "[DB] Database " + f.database().string() + " is damaged (file is not a database); moved aside to " +
                             aside[0].string() + ", starting a new one";
    EXPECT_NE(f.log().find("[CRITICAL] [TID:"), std::string::npos);
    EXPECT_NE(f.log().find(line), std::string::npos) << f.log();
    EXPECT_NE(run.stderrText.find("[CRITICAL] " + line + "\n"), std::string::npos) << run.stderrText;
}

// A folder the log cannot be written to: one line on standard error, exit 5,
// no abort. Read-only by a mount of this test's own (root) or by its mode.
TEST(StartFailure, ReadOnlyOrFullFolderEndsWithOneLineOnStandardError) {
    OwnLoopback loopback;  // its probed ports stay free
    struct Case {
        const char* name;
        std::function<bool(const fs::path& dir)> make;  // in the child
        const char* reason;
    };
    const bool root = geteuid() == 0;
    auto privateMounts = [] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    };
    std::vector<Case> cases;
    if (root) {
        cases.push_back({"read-only mount",
                         [&](const fs::path& dir) {
                             return privateMounts() && mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                                    mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
                         },
                         "Read-only file system"});
        cases.push_back({"full log folder",
                         [&](const fs::path& dir) {
                             fs::path logs = dir / "logs";
                             std::error_code ec;
                             fs::create_directories(logs, ec);
                             if (!privateMounts() || mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
                             int fd = open((logs / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                             char block[4096] = {};
                             while (write(fd, block, sizeof block) > 0) {
                             }
                             close(fd);
                             return true;
                         },
                         "No space left on device"});
    } else {
        cases.push_back({"read-only mode",
                         [](const fs::path& dir) { return chmod(dir.c_str(), 0555) == 0; },
                         "Permission denied"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceProgram f;
        int port = freePortPair();
        ASSERT_NE(port, 0);
        fs::path dir = f.dir.path();
        Launched run = startCapturing(f, {"-p", std::to_string(port)}, [&] { return c.make(dir); });
        int code = run.finish();
        chmod(dir.c_str(), 0700);
        if (code == kSkipInChild) GTEST_SKIP() << "cannot make a private mount here";
        EXPECT_EQ(code, 5) << run.stderrText;
        auto text = lines(run.stderrText);
        ASSERT_EQ(text.size(), 1u) << run.stderrText;
        EXPECT_EQ(text[0].rfind("QuonService: cannot start: the log cannot be written (", 0), 0u) << text[0];
        EXPECT_NE(text[0].find(c.reason), std::string::npos) << text[0];
        EXPECT_NE(text[0].find(dir.string()), std::string::npos) << text[0];
        EXPECT_TRUE(loopbackPortFree(port));
    }
}

TEST(StartFailure, TakenPortEndsWithTheReasonOnStandardError) {
    OwnLoopback loopback;  // its probed ports stay free
    ServiceProgram f;
    int port = freePortPair();
    ASSERT_NE(port, 0);
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    Launched run = startCapturing(f, {"-p", std::to_string(port)});
    int code = run.finish();
    close(holder);
    EXPECT_EQ(code, 4) << run.stderrText << f.log();
    int reasons = 0;
    for (const auto& l : lines(run.stderrText))
        if (l.rfind("[CRITICAL] [Main] Cannot start the API server: Cannot listen on 127.0.0.1:" + std::to_string(port), 0) == 0)
            ++reasons;
    EXPECT_EQ(reasons, 1) << run.stderrText;
}
