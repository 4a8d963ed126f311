#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/LanguageConfig.h"
#include "common/Properties.h"
#include "platform/Protect.h"
#include "service/core/db/Database.h"
#include "service/app/ServiceMain.h"
#include "service/core/log/Logging.h"
#include "test_support/LogCapture.h"
#include "test_support/NetnsThread.h"
#include "test_support/ServiceProgram.h"
#include "test_support/TempDir.h"
#include "test_support/TestStorage.h"

namespace fs = std::filesystem;

namespace {

struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int p) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(p));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

TEST(CommandLine, ModeAndPortTable) {
    struct Case {
        std::vector<std::string> args;
        bool service;
        std::optional<int> port;
        bool error;
    } cases[] = {
        {{"QuonService"}, false, std::nullopt, false},
        {{"QuonService", "--service"}, true, std::nullopt, false},
        {{"QuonService", "--service", "-p", "9000"}, true, std::nullopt, false},
        {{"QuonService", "-p", "9100"}, false, 9100, false},
        {{"QuonService", "-x", "--service"}, false, std::nullopt, false},  // not first: console mode
        {{"QuonService", "-p"}, false, std::nullopt, false},               // "-p" last: ignored
        {{"QuonService", "-p", "9100", "-p", "9200"}, false, 9200, false},
        {{"QuonService", "-p", " 9300abc"}, false, 9300, false},
        {{"QuonService", "-p", "abc"}, false, std::nullopt, true},
        {{"QuonService", "-p", "70000"}, false, std::nullopt, true},
        {{"QuonService", "-p", "99999999999"}, false, std::nullopt, true},
        {{"QuonService", "-p", "\t+9500"}, false, 9500, false},
        {{"QuonService", "-p", "+-9500"}, false, std::nullopt, true},
        {{"QuonService", "-p", "-1"}, false, std::nullopt, true},
        {{"-p", "9400"}, false, 9400, false},  // the program name counts as an argument too
    };
    for (const auto& c : cases) {
        auto cl = parseCommandLine(c.args);
        std::string name = c.args.size() > 1 ? c.args[1] : c.args[0];
        EXPECT_EQ(cl.serviceMode, c.service) << name;
        EXPECT_EQ(cl.apiPort, c.port) << name;
        EXPECT_EQ(!cl.error.empty(), c.error) << name;
    }
}

TEST(Ports, PortFileHoldsDigits) {
    TempDir dir;
    ASSERT_TRUE(writeServicePortFile(dir.path(), 8402));
    std::string text = readWholeFile(dir.path() / "service.port");
    EXPECT_EQ(text, "8402");  // digits only, no line end
}

// Service mode chooses its ports by binding them: ports other sockets hold
// when the servers bind are passed over, the peer link takes the next one
// above the API port, and service.port names the API port once it listens.
// In a network namespace of its own, where only the test's sockets hold ports.
TEST(Ports, ServiceModeBindsTheFirstFreePortsAndPublishesThemOnceListening) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of the test's own)";
    ServiceProgram f;
    const fs::path cwd = fs::current_path();
    const int base = 8400;
    int api = 0, peer = 0, code = -1;
    bool held = false;
    std::string published;
    ASSERT_TRUE(runInOwnNetwork([&] {
        Listener a(base), b(base + 1);
        held = a.fd >= 0 && b.fd >= 0;
        if (!held) return;
        ServiceHost host(true);
        RunOptions options;
        options.basePort = base;
        options.programFolder = f.dir.path();
        options.handleSignals = false;
        options.onListening = [&](int apiPort, int peerLinkPort) {
            api = apiPort;
            peer = peerLinkPort;
            published = readWholeFile(f.dir.path() / "service.port");
            host.requestStop();
        };
        code = runServer(host, {"QuonService", "--service"}, options);
    })) << "cannot make a network namespace";
    fs::current_path(cwd);
    ASSERT_TRUE(held) << "the test's listeners on " << base << " and " << base + 1;
    EXPECT_EQ(code, 0) << f.log();
    EXPECT_EQ(api, base + 2);
    EXPECT_EQ(peer, base + 3);
    EXPECT_EQ(published, std::to_string(base + 2));
}

TEST(Language, KeyTable) {
    EXPECT_EQ(toLanguageKey("1033"), "0x0409");
    EXPECT_EQ(toLanguageKey("3082"), "0x0c0a");
    EXPECT_EQ(toLanguageKey("1036\r"), "0x040c");
    EXPECT_EQ(toLanguageKey("French"), "");
}

TEST(Language, StartupCases) {
    TempDir dir;
    Database db(dir.path() / "vpn_client.db", testStorageFor(dir.path() / "vpn_client.db"));
    LanguageConfig language;
    testsupport::LogCapture cap(testsupport::LogCapture::Install::Yes);
    qlog::logger::setLogLevel(qlog::LogLevel::Info);
    // No file and nothing stored (no client row yet).
    applyStartupLanguage(dir.path(), db, language);
    EXPECT_TRUE(cap.has("[Main] read language falied", qlog::LogLevel::Info));
    EXPECT_EQ(language.getCurrentLanguage(), "en_US");
    ASSERT_TRUE(db.insertClientId("client-1"));  // the row the language lives in
    // 1036 from the installer: stored, file gone, this run keeps en_US.
    std::ofstream(dir.path() / "LanguageSetup.ini") << "1036\r\n";
    applyStartupLanguage(dir.path(), db, language);
    // The CR the file carries reaches the log escaped, never as a raw control character.
    EXPECT_TRUE(cap.has("[Main] read language 1036\\r", qlog::LogLevel::Info));
    EXPECT_FALSE(fs::exists(dir.path() / "LanguageSetup.ini"));
    EXPECT_EQ(db.getLanguage(), "fr_FR");
    EXPECT_EQ(language.getCurrentLanguage(), "en_US");
    // The next start takes the stored language.
    applyStartupLanguage(dir.path(), db, language);
    EXPECT_TRUE(cap.has("[Main] Set language code from database: fr_FR", qlog::LogLevel::Info));
    EXPECT_EQ(language.getCurrentLanguage(), "fr_FR");
    // A word instead of a number stores the default.
    std::ofstream(dir.path() / "LanguageSetup.ini") << "French";
    applyStartupLanguage(dir.path(), db, language);
    EXPECT_EQ(db.getLanguage(), "en_US");
}

TEST(ServiceControl, StopControlsCleanUpAndStopWhileOthersOnlyLog) {
    struct Case {
        uint32_t control;
        const char* line;
        bool stops;
    };
    for (const Case& c : {Case{1, "[Main] Received STOP signal.", true},
                          Case{15, "[Main] Received PRESHUTDOWN signal. Cleaning up adapters...", true},
                          Case{5, "[Main] Received SHUTDOWN signal.", true},
                          Case{128, "[Main] Received UNKNOWN signal: 128", false}}) {
        SCOPED_TRACE(c.control);
        testsupport::LogCapture cap(testsupport::LogCapture::Install::Yes);
        qlog::logger::setLogLevel(qlog::LogLevel::Info);
        ServiceHost host(false);
        int cleanups = 0;
        host.setCleanup([&cleanups] { ++cleanups; });
        host.control(c.control);
        EXPECT_TRUE(cap.has(c.line, qlog::LogLevel::Info));
        EXPECT_EQ(cap.lines().size(), 1u);
        EXPECT_EQ(cleanups, c.stops ? 1 : 0);
        EXPECT_EQ(host.stopRequested(), c.stops);
        // A stop requested before the wait ends it at once.
        if (c.stops) host.waitForStop();
    }
}
