// The real service and the desktop program's readers side by side: another
// local user in the product group reads the port and the session token the
// service left, and that token is the one the service's gate admits; a user
// outside the group is told which group it lacks.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/ClientLogger.h"
#include "common/Properties.h"
#include "shell/ClientDatabase.h"
#include "shell/LocalSettings.h"
#include "shell/ServerContext.h"
#include "test_support/ChildProcess.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/ServiceProgram.h"
#include "test_support/TestGroup.h"

namespace fs = std::filesystem;
using namespace desktop;

namespace {

int status(int port, const std::string& path, const std::string& cookie) {
    HttpsTestClient c(static_cast<uint16_t>(port));
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    auto r = c.request("GET", path, "", headers);
    return r ? r->status : -1;
}

// Runs `fn` as nobody with `groups`; what it writes to its pipe end comes back
// as `text`.
struct ChildRun {
    int rc = -1;
    std::string text;
};
ChildRun runAsNobody(const std::function<int(int fd)>& fn, const std::vector<gid_t>& groups) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    ChildRun r;
    r.rc = runInChild([&] { return fn(fds[1]); }, true, groups);
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return r;
}

void put(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Ends the service when a check stops the test early.
struct StopAtEnd {
    pid_t pid;
    ~StopAtEnd() {
        if (pid <= 0) return;
        kill(pid, SIGINT);
        waitExit(pid);
    }
};

}  // namespace

TEST(DesktopSettingsService, GroupMemberReadsTheTokenTheGateAdmits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group and run children as another user";
    TestGroup group;
    ASSERT_TRUE(group.ok()) << group.error;
    ServiceProgram f;
    fs::permissions(f.dir.path(), fs::perms(0755));  // only the files' own modes keep users out
    std::ofstream(f.settingsFile(), std::ios::app) << "files.group=" << group.name << "\n";
    ConsoleStart started = startOnFreePorts(f);
    ASSERT_GT(started.pid, 0) << f.log();
    StopAtEnd stop{started.pid};
    const int port = started.port;
    // The port file as a service start leaves it: readable by everyone.
    std::ofstream(f.dir.path() / "service.port") << port;
    fs::permissions(f.dir.path() / "service.port", fs::perms(0644));
    ASSERT_TRUE(eventually([&] { return status(port, "/index.html", "") == 200; })) << f.log();

    // As the desktop program reads: from its folder, with the settings beside it.
    auto readAsDesktop = [&](int fd) {
        if (chdir(f.dir.path().c_str()) != 0) return 50;
        ProgramSettings settings(f.settingsFile());
        ClientLogger log("logs", ClientLogger::kDefaultMaxBytes);  // never started: writes nothing
        ServerContext session;
        auto problem = unreadableSecretsMessage(f.dir.path(), settings);
        readServicePort(f.dir.path(), session, log);
        auto entries = ClientDatabase(kClientDatabaseFile, StorageProtection::fromSettings(settings), log)
                           .queryClientCache({"frontend_context"});
        put(fd, std::to_string(session.port()) + "\n");
        put(fd, problem ? *problem + "\n" : "readable\n");
        for (const auto& e : entries) put(fd, e.key + "=" + e.value + (e.needEncryption.value_or(false) ? " protected" : ""));
        return fs::exists(f.database()) ? 0 : 51;
    };

    ChildRun member = runAsNobody(readAsDesktop, {group.gid});
    if (member.rc == kChildCannotDrop) GTEST_SKIP() << "cannot switch user here";
    ASSERT_EQ(member.rc, 0);
    const std::string head = std::to_string(port) + "\nreadable\nfrontend_context=";
    ASSERT_EQ(member.text.rfind(head, 0), 0u) << member.text;
    ASSERT_TRUE(member.text.ends_with(" protected")) << member.text;
    const std::string token = member.text.substr(head.size(), member.text.size() - head.size() - 10);
    EXPECT_EQ(token.size(), 32u) << member.text;

    // No route is registered under this path: 404 shows the gate let it through.
    const std::string path = "/api/v1/vpn/no-such-route";
    EXPECT_EQ(status(port, path, "QuonSessionID=" + token), 404);
    EXPECT_EQ(status(port, path, ""), 401);

    ChildRun outsider = runAsNobody(readAsDesktop, {});
    ASSERT_EQ(outsider.rc, 0);
    const std::string expected = std::to_string(port) + "\nQuon cannot read " + f.settingsFile().string() +
                                 ": only members of the group \"" + group.name + "\" may.";
    EXPECT_EQ(outsider.text.rfind(expected, 0), 0u) << outsider.text;
    EXPECT_EQ(outsider.text.find("frontend_context"), std::string::npos) << outsider.text;

    stop.pid = -1;
    kill(started.pid, SIGINT);
    EXPECT_EQ(waitExit(started.pid), 0) << f.log();
}
