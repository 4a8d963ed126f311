// The PeerAgent program against the service's own hub on loopback: a private
// folder holds a copy of the program, the server's certificate as
// "QuonService.crt", the agent's log and its standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "common/P2PMessages.h"
#include "common/PeerLink.h"
#include "platform/ardcommon/SoftwareType.h"
#include "peeragent/stun/StunStandIn.h"
#include "service/core/log/CrowFileLogger.h"
#include "test_support/AgentTestBuild.h"
#include "test_support/HubFixture.h"
#include "test_support/StandIn.h"
#include "test_support/WaitUntil.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A loopback socket that never answers (UDP: a STUN server; TCP: a listener
// whose connections are never served), so a session waits on it.
class Silent {
public:
    explicit Silent(int type) {
        fd_ = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (type == SOCK_STREAM) listen(fd_, 8);
    }
    ~Silent() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const P2PTaskRequest kRequestTemplate{"client-id-7f3a9c2e11", "pc", "encrypt-info-5b8d0e4f22", "", ""};

class AgentE2E : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        fs::copy_file(fs::path(QUON_RUN_DIR) / "PeerAgent", folder.path() / "PeerAgent");
        std::ofstream(folder.path() / "QuonService.crt") << hubtest::cert().certPem;
    }

    void TearDown() override {
        if (agent > 0) {
            kill(agent, SIGKILL);
            waitpid(agent, nullptr, 0);
        }
        HubTest::TearDown();
    }

    void listenOn(uint16_t port, const TestCert& serverCert = hubtest::cert()) {
        ownHub = std::make_unique<WebsocketContext>(quietOptions());
        hub = ownHub.get();
        PeerLinkPolicy policy{[](const std::string& s) { return s == hubtest::kAgentSecret; }, [] {}};
        app = std::make_unique<web::App<hubtest::PassGate>>();
        WebsocketRoute().registerRoutes(*app, *hub, policy);
        app->bindAddress("127.0.0.1").port(port).ssl(web::makeTlsContext(serverCert.certPem, serverCert.keyPem)).concurrency(4);
        done = app->runAsync();
        ASSERT_TRUE(app->waitForServerStart());
    }

    // A bare server on the peer-link path instead of the hub: it greets with
    // "o", records every text and keeps the connection for the test to write to.
    void listenRaw() {
        app = std::make_unique<web::App<hubtest::PassGate>>();
        app->websocket(kPeerLinkSocketPath)
            .onOpen([this](web::websocket::Connection& c) {
                std::lock_guard<std::mutex> lock(rawMutex);
                raw = c.shared_from_this();
                c.sendText("o");
            })
            .onMessage([this](web::websocket::Connection&, const std::string& text, bool) {
                std::lock_guard<std::mutex> lock(rawMutex);
                received.push_back(text);
            });
        app->bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(hubtest::cert().certPem, hubtest::cert().keyPem)).concurrency(4);
        done = app->runAsync();
        ASSERT_TRUE(app->waitForServerStart());
    }

    std::vector<std::string> receivedTexts() {
        std::lock_guard<std::mutex> lock(rawMutex);
        return received;
    }

    void sendRaw(const std::string& text) {
        std::lock_guard<std::mutex> lock(rawMutex);
        raw->sendText(text);
    }

    // Starts the copy in its folder with "-p <port>" and `env` added. With
    // `tuning` ("sessionLimitMs=300", ...) the copy is the test build with
    // those limits (test_support/AgentTestBuild.h), else the shipped program.
    void startAgent(int port, std::vector<std::string> env = {}, const std::vector<std::string>& tuning = {}) {
        if (!tuning.empty()) {
            ASSERT_TRUE(agent_test_build::install(folder.path(), tuning));
        }
        const std::string secretName = std::string(kPeerSecretEnv) + "=";
        if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(secretName); }))
            env.push_back(secretName + hubtest::kAgentSecret);
        // Everything the child needs is made before the fork (no allocation after it).
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string portText = std::to_string(port);
        agent = fork();
        ASSERT_GE(agent, 0);
        if (agent == 0) {
            if (chdir(folder.path().c_str()) != 0) _exit(120);
            int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            char* argv[] = {const_cast<char*>("PeerAgent"), const_cast<char*>("-p"), portText.data(), nullptr};
            execve("./PeerAgent", argv, envp.data());
            _exit(121);
        }
    }

    // The agent's exit status once it ended within the wait, else nullopt.
    std::optional<int> waitExit(std::chrono::milliseconds bound = 20s) {
        int status = 0;
        if (!waitUntil([&] { return waitpid(agent, &status, WNOHANG) == agent; }, bound, 10ms)) return std::nullopt;
        agent = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // True once the agent listens on both topics (a request then finds it).
    bool subscribed() {
        return hubtest::eventually([&] {
            return hub->sendSocketRequest<P2PRequestResult>(kP2PDisconnectTopic, P2PTaskRequest{}).has_value();
        });
    }

    std::string agentLog() {
        std::string all;
        if (fs::exists(folder.path() / "logs"))
            for (auto& e : fs::directory_iterator(folder.path() / "logs"))
                if (e.path().filename().string().starts_with("PeerAgent_")) all += readFile(e.path());
        return all;
    }

    std::string diagnostics() {
        return "hub:\n" + log.all() + "agent log:\n" + agentLog() + "agent stdout:\n" + readFile(folder.path() / "stdout.txt") +
               "agent stderr:\n" + readFile(folder.path() / "stderr.txt") + "alive: " + std::to_string(agent > 0 && kill(agent, 0) == 0);
    }

    template <typename Request>
    std::optional<P2PRequestResult> ask(const char* topic, const Request& request, std::chrono::seconds bound = 20s) {
        auto f = hub->sendSocketRequest<P2PRequestResult>(topic, request);
        if (!f || f->wait_for(bound) != std::future_status::ready) return std::nullopt;
        try {
            return f->get();
        } catch (...) {
            return std::nullopt;
        }
    }

    P2PTaskRequest silentRequest() const {
        P2PTaskRequest r = kRequestTemplate;
        r.stunUrl = "127.0.0.1:" + std::to_string(stun.port());
        r.iceCloudUrl = "127.0.0.1:" + std::to_string(cloud.port());
        return r;
    }

    std::mutex rawMutex;
    std::shared_ptr<web::websocket::Connection> raw;
    std::vector<std::string> received;
    TempDir folder;
    Silent stun{SOCK_DGRAM};
    Silent cloud{SOCK_STREAM};
    pid_t agent = -1;
};

TEST_F(AgentE2E, SubscribesAnswersAndEndsWithTheLink) {
    listenOn(0);
    startAgent(app->port());
    ASSERT_TRUE(subscribed()) << diagnostics();

    // A disconnect without a session, and a connect whose data is no object.
    auto stopped = ask(kP2PDisconnectTopic, P2PDisconnectRequest{"no-such-session"});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->errorCode, 0);
    EXPECT_FALSE(stopped->punchResult);
    auto bad = ask(kP2PConnectTopic, json("not an object"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->errorCode, -1000006);

    // The hub's "o" greeting: one parse-error line.
    EXPECT_EQ(countOf(agentLog(), "websocket parse error o exception("), 1u) << agentLog();

    stop();
    EXPECT_EQ(waitExit(), std::optional<int>(0));
}

// The texts on the wire: the subscriptions byte for byte and in order, answers
// compact with sorted keys and the requestId copied whatever its type, and no
// answer to what is not a request.
TEST_F(AgentE2E, WireTextsOnTheLink) {
    listenRaw();
    startAgent(app->port(), {}, {"workers=1"});
    const std::vector<std::string> subscriptions = {
        R"({"method": "subscribe", "topic":"/topic/p2p/vpn/connect"})",
        R"({"method": "subscribe", "topic":"/topic/p2p/vpn/disconnect"})",
    };
    ASSERT_TRUE(hubtest::eventually([&] { return receivedTexts().size() >= 2; })) << diagnostics();

    const std::string nulls = R"("cloudErrorResult":null,)";
    const std::string rest = R"("eventTracking":null,"msg":"","punchResult":null},"method":"message",)";
    const struct {
        const char* name;
        std::string request;
        std::string answer;  // empty: none expected
    } cases[] = {
        {"numeric id", R"({"topic":"/topic/p2p/vpn/disconnect","requestId":42,"data":{"encryptInfo":"e"}})",
         R"({"data":{)" + nulls + R"("errorCode":0,)" + rest + R"("requestId":42,"topic":"/topic/p2p/vpn/disconnect"})"},
        {"text id", R"({"topic":"/topic/p2p/vpn/disconnect","requestId":"r-1","data":{"encryptInfo":"e"}})",
         R"({"data":{)" + nulls + R"("errorCode":0,)" + rest + R"("requestId":"r-1","topic":"/topic/p2p/vpn/disconnect"})"},
        {"disconnect without data", R"({"topic":"/topic/p2p/vpn/disconnect","requestId":1})", ""},
        {"connect without data", R"({"topic":"/topic/p2p/vpn/connect","requestId":2})", ""},
        {"other topic", R"({"topic":"/topic/heart-beat","data":0})", ""},
        {"topic not a string", R"({"topic":7,"requestId":3,"data":{}})", ""},
        {"not json", "}{", ""},
        {"connect data not an object", R"({"topic":"/topic/p2p/vpn/connect","requestId":4,"data":[1]})",
         R"({"data":{)" + nulls + R"("errorCode":-1000006,)" + rest + R"("requestId":4,"topic":"/topic/p2p/vpn/connect"})"},
    };
    size_t expected = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sendRaw(c.request);
        if (c.answer.empty()) continue;
        ++expected;
        ASSERT_TRUE(hubtest::eventually([&] { return receivedTexts().size() >= expected; })) << diagnostics();
        EXPECT_EQ(receivedTexts()[expected - 1], c.answer);
    }
    // Requests without an answer came before the last answered one on the same
    // single worker, so nothing can still be on its way.
    std::vector<std::string> all = receivedTexts();
    EXPECT_EQ(all.size(), expected);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 2), subscriptions);

    std::string log = agentLog();
    EXPECT_EQ(countOf(log, "websocket parse error o exception("), 1u) << log;
    EXPECT_EQ(countOf(log, "websocket parse error }{ exception("), 1u) << log;
    EXPECT_EQ(countOf(log, ".due to no data."), 1u) << log;
}

TEST_F(AgentE2E, AgentStartedBeforeTheServerListensConnects) {
    // A listener that drops every connection at once: the agent's failed
    // attempts, counted. After three of them the agent has not given up.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    const uint16_t port = ntohs(a.sin_port);
    startAgent(port, {}, {"retryEveryMs=100"});
    int dropped = 0;
    EXPECT_TRUE(hubtest::eventually([&] {
        while (int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) {
            if (c < 0) break;
            const linger reset{1, 0};  // closed with a reset: no TIME_WAIT keeps the port
            setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(c);
            ++dropped;
        }
        return dropped >= 3;
    })) << diagnostics();
    close(listener);
    ASSERT_EQ(waitpid(agent, nullptr, WNOHANG), 0) << "the agent gave up after " << dropped << " attempts\n" << diagnostics();
    listenOn(port);
    EXPECT_TRUE(subscribed()) << diagnostics();
}

// The shipped program takes no limits from outside: neither the environment
// values the agent once read nor the test build's file change how long it
// tries to link. The test build, given the same file, gives up at once.
TEST_F(AgentE2E, OnlyTheTestBuildTakesTestLimits) {
    const std::string shipped = readFile(fs::path(QUON_RUN_DIR) / "PeerAgent");
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(shipped.find("QUON_AGENT_"), std::string::npos);
    EXPECT_EQ(shipped.find(agent_test_build::kTuningFile), std::string::npos);

    Silent silent{SOCK_STREAM};
    const std::vector<std::string> limits = {"retryEveryMs=100", "retryForMs=300", "connectTimeoutMs=300"};
    ASSERT_TRUE(agent_test_build::writeTuning(folder.path(), limits));
    std::vector<std::string> env;
    for (const char* name : {"RETRY_EVERY_MS=100", "RETRY_FOR_MS=300", "CONNECT_TIMEOUT_MS=300"})
        env.push_back(std::string("QUON_AGENT_") + name);
    startAgent(silent.port(), env);
    // The shipped limit is 30 s of retries; these would end it within a second.
    EXPECT_EQ(waitExit(3s), std::nullopt) << diagnostics();
    kill(agent, SIGKILL);
    waitExit();

    startAgent(silent.port(), {}, limits);
    EXPECT_EQ(waitExit(10s), std::optional<int>(1)) << diagnostics();
}

// The agent trusts the service's own certificate and its backup pair only.
TEST_F(AgentE2E, ServerOnTheBackupPairIsAccepted) {
    TestCert backup = makeTestCert();
    fs::create_directories(folder.path() / "backup");
    std::ofstream(folder.path() / "backup" / "QuonService.crt") << backup.certPem;
    listenOn(0, backup);
    startAgent(app->port());
    EXPECT_TRUE(subscribed()) << diagnostics();
}

// A link that cannot be made: one line with the reason in the agent's own log,
// the reason on standard error, and a non-zero exit.
TEST_F(AgentE2E, RefusedLinkLeavesALineAndANonZeroExit) {
    Silent silentServer{SOCK_STREAM};
    const TestCert other = makeTestCert();
    listenOn(0);
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::function<int()> port;
        std::vector<std::string> env;
        const char* reason;
    } cases[] = {
        {"another certificate", [] {}, [] { return 0; }, {}, "is not the one in"},
        {"unreadable certificate file", [&] { std::ofstream(folder.path() / "QuonService.crt") << "no PEM here"; },
         [&] { return app->port(); }, {}, "cannot read the server certificate"},
        {"refused secret", [] {}, [&] { return app->port(); }, {std::string(kPeerSecretEnv) + "=not-the-secret"},
         "HTTP 40"},
        {"silent server", [] {}, [&] { return silentServer.port(); }, {}, "timed out"},
    };
    std::unique_ptr<web::App<hubtest::PassGate>> otherApp;
    std::future<void> otherDone;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(folder.path() / "QuonService.crt") << hubtest::cert().certPem;
        fs::remove_all(folder.path() / "logs");
        c.arrange();
        int port = c.port();
        if (port == 0) {  // a server presenting a certificate the agent does not pin
            otherApp = std::make_unique<web::App<hubtest::PassGate>>();
            otherApp->websocket(kPeerLinkSocketPath).onOpen([](web::websocket::Connection&) {});
            otherApp->bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(other.certPem, other.keyPem)).concurrency(2);
            otherDone = otherApp->runAsync();
            ASSERT_TRUE(otherApp->waitForServerStart());
            port = otherApp->port();
        }
        startAgent(port, c.env, {"retryEveryMs=100", "retryForMs=300", "connectTimeoutMs=500"});
        auto exit = waitExit();
        ASSERT_TRUE(exit) << diagnostics();
        EXPECT_EQ(*exit, 1) << diagnostics();
        const std::string log = agentLog();
        EXPECT_EQ(countOf(log, "giving up: "), 1u) << log;
        const size_t at = log.find("giving up: ");
        const size_t from = at == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        const std::string line = at == std::string::npos ? "" : log.substr(from, log.find('\n', at) - from);
        EXPECT_NE(line.find("[M6 L5] "), std::string::npos) << "the link's module: " << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        const std::string err = readFile(folder.path() / "stderr.txt");
        EXPECT_NE(err.find("PeerAgent cannot link to the service: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(err.find("not-the-secret"), std::string::npos) << err;
        EXPECT_EQ(log.find("not-the-secret"), std::string::npos) << log;
        if (otherApp) {
            otherApp->stop();
            otherDone.wait();
            otherApp.reset();
        }
    }
    EXPECT_FALSE(hub->sendSocketRequest<P2PRequestResult>(kP2PDisconnectTopic, P2PTaskRequest{}).has_value());
}

// The dump of a crashed agent is named with its software type.
TEST_F(AgentE2E, CrashDumpCarriesTheSoftwareType) {
    listenOn(0);
    startAgent(app->port());
    ASSERT_TRUE(subscribed()) << diagnostics();
    kill(agent, SIGSEGV);
    auto exit = waitExit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 128 + SIGSEGV);
    std::vector<std::string> dumps;
    for (auto& e : fs::directory_iterator(folder.path() / "logs"))
        if (e.path().extension() == ".dmp") dumps.push_back(e.path().filename().string());
    ASSERT_EQ(dumps.size(), 1u);
    char type[ARD_SOFTWARE_TYPE_SIZE] = {};
    ASSERT_EQ(WinUtilsSoftwareType(type, sizeof type), 0);
    EXPECT_TRUE(dumps[0].starts_with("PeerAgent_" + std::string(type) + "_")) << dumps[0];
}

// No worker waits for a session: with one worker, a second connect starts
// while the first runs, and a disconnect stops either; nothing secret reaches
// standard output or the log.
TEST_F(AgentE2E, OneWorkerServesConnectsThatRunAtOnce) {
    listenOn(0);
    startAgent(app->port(), {}, {"workers=1"});
    ASSERT_TRUE(subscribed()) << diagnostics();

    P2PTaskRequest first = silentRequest();
    P2PTaskRequest second = silentRequest();
    second.encryptInfo += "-second";
    auto firstAnswer = hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, first);
    auto secondAnswer = hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, second);
    ASSERT_TRUE(firstAnswer && secondAnswer);
    // Both requests reached the task service (each is copied to standard output first).
    ASSERT_TRUE(hubtest::eventually([&] { return countOf(readFile(folder.path() / "stdout.txt"), "\n") >= 2; }))
        << diagnostics();

    auto stopped = ask(kP2PDisconnectTopic, P2PDisconnectRequest{second.encryptInfo});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->errorCode, 0);
    ASSERT_EQ(secondAnswer->wait_for(20s), std::future_status::ready) << diagnostics();
    EXPECT_EQ(secondAnswer->get().errorCode, -1000004);
    EXPECT_NE(firstAnswer->wait_for(0s), std::future_status::ready) << "the first session still runs";

    stopped = ask(kP2PDisconnectTopic, P2PDisconnectRequest{first.encryptInfo});
    ASSERT_TRUE(stopped);
    ASSERT_EQ(firstAnswer->wait_for(20s), std::future_status::ready);
    EXPECT_EQ(firstAnswer->get().errorCode, -1000004);

    std::string out = readFile(folder.path() / "stdout.txt") + agentLog();
    for (const std::string& secret : {first.clientId, first.encryptInfo, std::string(hubtest::kAgentSecret)})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
}

TEST_F(AgentE2E, SessionLimitOverrideEndsAConnect) {
    listenOn(0);
    startAgent(app->port(), {}, {"sessionLimitMs=300"});
    ASSERT_TRUE(subscribed()) << diagnostics();
    auto answer = ask(kP2PConnectTopic, silentRequest());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->errorCode, -1000002);
    std::string log = agentLog();
    EXPECT_NE(log.find("start p2p normal error.request "), std::string::npos) << log;
    EXPECT_EQ(log.find(kRequestTemplate.encryptInfo), std::string::npos) << log;
}

// The real engine against the stand-in STUN server, cloud and remote device:
// the connect is answered with the punched path and the cloud's configuration,
// whose private parts never reach standard output or the log.
TEST_F(AgentE2E, ConnectIsAnsweredWithThePunchedPath) {
    StunStandInConfig config;
    config.addrs = {"127.0.0.1"};
    config.script = R"({"*": {"omit_changed": true}})";
    StunStandIn stunServer;
    ASSERT_TRUE(stunServer.start(config));
    StandIn cloudSide;
    StandIn device;
    cloudSide.start("cloud_control.py", {"--make-certs", (folder.path() / "certs").string(), "--lifetime", "60"});
    ASSERT_GT(cloudSide.port("listen "), 0) << cloudSide.errors();
    auto ca = cloudSide.waitFor("ca ");
    ASSERT_TRUE(ca);
    std::ofstream(folder.path() / "QuonService.properties") << "tls.extraCaFile=" << *ca << "\n";
    device.start("remote_device.py", {"--register", "127.0.0.1:" + std::to_string(cloudSide.port("side ")), "--bind",
                                      "127.0.0.1:0", "--interval", "0.2", "--lifetime", "30"});
    ASSERT_GT(device.port("listen "), 0) << device.errors();
    ASSERT_TRUE(cloudSide.waitFor("device ")) << "the device never registered";

    listenOn(0);
    startAgent(app->port(), {}, {"pollIntervalMs=100"});
    ASSERT_TRUE(subscribed()) << diagnostics();
    P2PTaskRequest request = kRequestTemplate;
    request.stunUrl = "127.0.0.1:" + std::to_string(stunServer.port());
    request.iceCloudUrl = "127.0.0.1:" + std::to_string(cloudSide.port("listen "));
    auto answer = ask(kP2PConnectTopic, request, 40s);
    ASSERT_TRUE(answer) << diagnostics();
    ASSERT_EQ(answer->errorCode, 0) << toLogText(*answer) << diagnostics();
    ASSERT_TRUE(answer->punchResult);
    EXPECT_GT(answer->punchResult->listenPort, 0);
    EXPECT_EQ(answer->punchResult->endPointAddress, "127.0.0.1");
    EXPECT_EQ(answer->punchResult->endPointPort, device.port("listen "));
    const std::string& config_ = answer->punchResult->cloudResponseJson;
    EXPECT_NE(config_.find("\"wgConfig\""), std::string::npos);

    std::string out = readFile(folder.path() / "stdout.txt") + agentLog();
    EXPECT_NE(out.find("start p2p normal error.request "), std::string::npos) << out;
    for (const std::string& secret : {request.clientId, request.encryptInfo, config_})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
    json parsed = json::parse(config_, nullptr, false);
    std::string privateKey;
    json flat = parsed.is_object() ? parsed.flatten() : json::object();
    for (const auto& item : flat.items())
        if (item.key().find("rivateKey") != std::string::npos && item.value().is_string())
            privateKey = item.value().get<std::string>();
    if (!privateKey.empty()) {
        EXPECT_EQ(out.find(privateKey), std::string::npos) << out;
    } else {
        ADD_FAILURE() << "no private key found in " << toLogText(*answer);
    }
}

// The cloud hands out no devices, so punching can only time out. The punch
// override ends it well inside the session limit; with the built-in punch
// time-out (10 s or more) the limit would answer first with -1000002.
TEST_F(AgentE2E, PunchTimeoutOverrideEndsAPunchWithoutPeers) {
    StunStandInConfig config;
    config.addrs = {"127.0.0.1"};
    config.script = R"({"*": {"omit_changed": true}})";
    StunStandIn stunServer;
    ASSERT_TRUE(stunServer.start(config));
    StandIn cloudSide;
    cloudSide.start("cloud_control.py",
                    {"--make-certs", (folder.path() / "certs").string(), "--ip-list", "empty", "--lifetime", "60"});
    ASSERT_GT(cloudSide.port("listen "), 0) << cloudSide.errors();
    auto ca = cloudSide.waitFor("ca ");
    ASSERT_TRUE(ca);
    std::ofstream(folder.path() / "QuonService.properties") << "tls.extraCaFile=" << *ca << "\n";

    listenOn(0);
    startAgent(app->port(), {}, {"pollIntervalMs=100", "sessionLimitMs=9000", "punchTimeoutMs=200"});
    ASSERT_TRUE(subscribed()) << diagnostics();
    P2PTaskRequest request = kRequestTemplate;
    request.stunUrl = "127.0.0.1:" + std::to_string(stunServer.port());
    request.iceCloudUrl = "127.0.0.1:" + std::to_string(cloudSide.port("listen "));
    auto answer = ask(kP2PConnectTopic, request, 30s);
    ASSERT_TRUE(answer) << diagnostics();
    EXPECT_EQ(answer->errorCode, -2028) << toLogText(*answer) << diagnostics();
    EXPECT_FALSE(answer->punchResult);
    ASSERT_TRUE(answer->eventTracking && answer->eventTracking->is_object()) << toLogText(*answer);
    const json& tracking = *answer->eventTracking;
    EXPECT_EQ(tracking.value("errorCode", 0), -2028) << tracking.dump();
    EXPECT_EQ(tracking.value("stage", 0), 3) << tracking.dump();  // ended while punching
    EXPECT_EQ(tracking.value("wanNum", -1), 0) << tracking.dump();
}

}  // namespace

// The agent ends with the service that started it. One whose parent is no
// longer the process the service named (the service died before the agent
// asked for its death signal) ends at once; one started by the named process
// links as usual.
TEST_F(AgentE2E, AnAgentWhoseServiceIsGoneEndsAtOnce) {
    listenOn(0);
    startAgent(app->port(), {std::string(kPeerServicePidEnv) + "=" + std::to_string(getppid())});
    EXPECT_EQ(waitExit(10s), std::optional<int>(1)) << diagnostics();

    startAgent(app->port(), {std::string(kPeerServicePidEnv) + "=" + std::to_string(getpid())});
    ASSERT_TRUE(subscribed()) << diagnostics();
    stop();
    EXPECT_EQ(waitExit(), std::optional<int>(0));
}

namespace {

int64_t folderBytes(const fs::path& folder) {
    int64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        auto size = it->file_size(sec);
        if (!sec) total += static_cast<int64_t>(size);
    }
    return total;
}

}  // namespace

// However many connects the agent serves, the logs folder stays within its cap
// ("log.maxTotalBytes", small here): the agent's lines are cut, its files move
// on at its share, and the service's clean-up (its logger here, on a short
// timer) removes the older ones while the same agent runs throughout.
// QUON_SOAK_CONNECTS sets the number of connects (default 200).
TEST_F(AgentE2E, TheLogsFolderStaysWithinItsCapOverManyConnects) {
    const char* wanted = std::getenv("QUON_SOAK_CONNECTS");
    const int connects = wanted ? std::max(1, std::atoi(wanted)) : 200;
    const int lifetime = 60 + connects / 10;  // seconds: far more than 4 connects at once take
    StunStandInConfig config;
    config.addrs = {"127.0.0.1"};
    config.script = R"({"*": {"omit_changed": true}})";
    config.lifetimeSeconds = lifetime;
    StunStandIn stunServer;
    ASSERT_TRUE(stunServer.start(config));
    StandIn cloudSide;
    cloudSide.start("cloud_control.py", {"--make-certs", (folder.path() / "certs").string(), "--ip-list", "empty",
                                         "--lifetime", std::to_string(lifetime)},
                    lifetime + 10);
    ASSERT_GT(cloudSide.port("listen "), 0) << cloudSide.errors();
    auto ca = cloudSide.waitFor("ca ");
    ASSERT_TRUE(ca);
    const int64_t cap = 512 * 1024;
    std::ofstream(folder.path() / "QuonService.properties")
        << "tls.extraCaFile=" << *ca << "\nlog.maxTotalBytes=" << cap << "\n";

    const fs::path logs = folder.path() / "logs";
    CrowFileLogger::Options o;
    o.basePath = logs / "tools";
    o.maxTotalBytes = cap;
    o.buffered = false;
    o.cleanupInterval = 100ms;
    o.agentProgram = fs::canonical(folder.path() / "PeerAgent");
    o.writers = {{o.agentProgram}, geteuid()};
    CrowFileLogger service(o);
    qlog::logger::setLogLevel(qlog::LogLevel::Info);  // the hub's lines still reach the test's capture

    listenOn(0);
    startAgent(app->port(), {}, {"pollIntervalMs=50", "punchTimeoutMs=50", "sessionLimitMs=9000"});
    ASSERT_TRUE(subscribed()) << diagnostics();
    const pid_t agentPid = agent;

    constexpr int kAtOnce = 4;
    int64_t most = 0;
    std::set<std::string> agentFiles;
    const auto started = std::chrono::steady_clock::now();
    for (int done = 0; done < connects;) {
        std::vector<std::optional<std::future<P2PRequestResult>>> answers;
        for (int k = 0; k < kAtOnce && done + k < connects; ++k) {
            P2PTaskRequest request = kRequestTemplate;
            request.encryptInfo += "-" + std::to_string(done + k);
            request.stunUrl = "127.0.0.1:" + std::to_string(stunServer.port());
            request.iceCloudUrl = "127.0.0.1:" + std::to_string(cloudSide.port("listen "));
            answers.push_back(hub->sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, request));
        }
        for (auto& answer : answers) {
            ASSERT_TRUE(answer && answer->wait_for(30s) == std::future_status::ready)
                << "connect " << done << " unanswered\n" << diagnostics();
            EXPECT_EQ(answer->get().errorCode, -2028) << "connect " << done;
            service.log("[VPN] connect " + std::to_string(done++) + " answered", qlog::LogLevel::Info);
        }
        most = std::max(most, folderBytes(logs));
        for (const auto& e : fs::directory_iterator(logs))
            if (e.path().filename().string().starts_with("PeerAgent_")) agentFiles.insert(e.path().filename());
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(waitpid(agentPid, nullptr, WNOHANG), 0) << "the agent ended";
    EXPECT_TRUE(waitUntil([&] { return folderBytes(logs) <= cap; }, 5s)) << folderBytes(logs) << " bytes";
    std::cout << "[ MEASURED ] " << connects << " connects in " << took.count() << " s: logs folder at most " << most
              << " bytes (cap " << cap << "), " << folderBytes(logs) << " at the end; " << agentFiles.size()
              << " agent files made" << std::endl;
    // The agent moved on to new files, and the older ones went.
    EXPECT_GT(agentFiles.size(), 2u);
    size_t left = 0;
    for (const auto& name : agentFiles) left += fs::exists(logs / name) ? 1 : 0;
    EXPECT_LT(left, agentFiles.size());
    // Every line of the agent is short, its answers' included.
    for (const auto& name : agentFiles) {
        if (!fs::exists(logs / name)) continue;
        std::istringstream in(readFile(logs / name));
        for (std::string line; std::getline(in, line);) ASSERT_LE(line.size(), 2048u + 64u) << name;
    }
}
