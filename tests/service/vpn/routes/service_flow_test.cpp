// The real QuonService in a private program folder on loopback: the stand-in
// cloud (invitations, STUN host), the scripted stand-in agent (under a name of
// its own) as its agent and the stand-in tunnel programs; the VPN routes driven
// over TLS with the session cookie the service stored, pushes read by a
// "/websocket" subscriber.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/HttpsTestClient.h"
#include "test_support/ServiceProgram.h"
#include "test_support/ServiceProgramStore.h"
#include "test_support/StandIn.h"
#include "test_support/TestCa.h"
#include "test_support/WsTestClient.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kLink = "https://share.example.test/inv/48aa0be35c924d1e8f6b2c4d7e9a0b1c";
const std::string kMac = "AA:BB:CC:48:00:01";
const std::string kEnc = "ENC-flow-48";
const std::string kPriv = "CA4Je/JjGSClzxI9EClIu+rJuZyGwz7uG2Qfk+DqlE8=";
const std::string kPub = "3saKP9KNQiwr0vU+W9HYwHaWeA5kLNtLmOvhaEwe8X0=";
const std::string kSuccess = R"({"errorCode":0,"message":"success."})";

// The cloud's VPN configuration as the agent hands it over; the DNS server is a
// loopback address, so the monitor's echo stays on this machine.
json vpnConfig() {
    return {{"deviceName", "Office"},
            {"version", "2.1"},
            {"p2pInfo", {{"ipList", json::array({{{"priIp", "192.168.5.1"}}})}, {"sessionId", "S1"}}},
            {"wgConfig",
             {{"wgInterface", {{"address", "10.8.0.2/32"}, {"privateKey", kPriv}, {"dnsServer1", "127.0.0.53"}}},
              {"wgPeer", json::array({{{"allowedIpList", json::array({"10.8.0.0/24"})},
                                       {"keepAlive", 25},
                                       {"publicKey", kPub}}})}}}};
}

json agentAnswer() {
    return {{"cloudErrorResult", nullptr},
            {"errorCode", 0},
            {"msg", ""},
            {"eventTracking", {{"stage", 9}}},
            {"punchResult",
             {{"cloudResponseJson", vpnConfig().dump()},
              {"endPointAddress", "127.0.0.1"},
              {"endPointPort", 40000},
              {"listenPort", 51820}}}};
}

class ServiceFlow : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        const fs::path shipped = fs::path(QUON_RUN_DIR) / "QuonService.properties";
        const fs::path scenario = work.path() / "cloud.json";
        testca::writeFile(scenario,
                          json({{"stunHost", "127.0.0.1"},
                                {"invitations",
                                 {{kLink,
                                   {{"deviceName", "Office"}, {"deviceType", "router"}, {"deviceMac", kMac},
                                    {"encryptInfo", kEnc}, {"icon", ""}, {"onlineStatus", 1}}}}}})
                              .dump());
        cloud.start("cloud_control.py", {"--make-certs", (work.path() / "certs").string(), "--keys-from",
                                         shipped.string(), "--scenario", scenario.string()},
                    300);
        auto ca = cloud.waitFor("ca ", 60s);
        ASSERT_TRUE(ca) << cloud.errors();
        const int port = cloud.port("listen ");
        ASSERT_NE(port, 0) << cloud.errors();

        program.useCloud("https://127.0.0.1:" + std::to_string(port), *ca);
        program.useStandInWireGuard();
        program.useRestartingPeerAgent(STAND_IN_AGENT);
        agentJournal = work.path() / "agent.log";
        std::ofstream(work.path() / "agent.json")
            << json({{"connect", json::array({{{"data", agentAnswer()}, {"delayMs", connectDelayMs}}})}}).dump();
        setenv("QUON_AGENT_LOG", agentJournal.c_str(), 1);
        setenv("QUON_AGENT_SCENARIO", (work.path() / "agent.json").c_str(), 1);

        started = startOnFreePorts(program);
        ASSERT_GT(started.pid, 0) << program.log();
        ASSERT_TRUE(eventually([&] { return !readStored(program).token.empty(); })) << program.log();
        token = readStored(program).token;
        // The agent is connected and subscribed once it has sent its two subscriptions.
        ASSERT_TRUE(eventually([&] { return count(readWholeFile(agentJournal), "message " + kSuccess) >= 2; }))
            << readWholeFile(agentJournal) << program.log();
    }

    void TearDown() override {
        if (started.pid > 0) {
            kill(started.pid, SIGINT);
            EXPECT_EQ(waitExit(started.pid), 0) << program.log();
        }
        unsetenv("QUON_AGENT_LOG");
        unsetenv("QUON_AGENT_SCENARIO");
    }

    // Whether the process is there and stopped (not a zombie, not gone).
    static bool stopped(pid_t pid) {
        const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    }

    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    HttpTestResponse call(const std::string& method, const std::string& path, const std::string& body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpsTestClient c(static_cast<uint16_t>(started.port), {}, 90000);
        headers.push_back({"Cookie", "QuonSessionID=" + token});
        auto r = c.request(method, path, body, headers);
        EXPECT_TRUE(r.has_value()) << method << " " << path << ": " << c.lastError();
        return r.value_or(HttpTestResponse{});
    }
    json callJson(const std::string& method, const std::string& path, const std::string& body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
        auto r = call(method, path, body, std::move(headers));
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
        return json::parse(r.body, nullptr, false);
    }

    // A raw request with the session cookie, its body sized.
    std::string rawRequest(const std::string& path, const std::string& body) const {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(started.port) +
               "\r\nCookie: QuonSessionID=" + token +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }

    std::string addVpn() {
        json added = callJson("POST", "/api/v1/vpn/add", json({{"invitationUrl", kLink}}).dump());
        EXPECT_EQ(added.value("errorCode", -99), 0) << added << program.log();
        return added.contains("result") ? added["result"].value("vpnId", "") : "";
    }

    // The stand-in tunnels installed now.
    size_t tunnels() const {
        std::error_code ec;
        size_t n = 0;
        for (fs::directory_iterator it(program.dir.path() / "wireGuard" / "tunnels", ec), end; !ec && it != end;
             it.increment(ec))
            ++n;
        return n;
    }

    // The status of `vpnId` in a getConnectionStatus answer; -1 when not listed.
    static int statusOf(const json& reply, const std::string& vpnId) {
        if (!reply.is_object() || !reply.contains("result") || !reply["result"].is_object()) return -1;
        for (const auto& item : reply["result"].value("connectionStatusList", json::array()))
            if (item.value("vpnId", "") == vpnId) return item.value("status", -1);
        return -1;
    }

    // The agent's answer to a connect waits this long.
    int connectDelayMs = 0;
    TempDir work;
    StandIn cloud;
    ServiceProgram program;
    ConsoleStart started;
    std::string token;
    fs::path agentJournal;
};

// The agent takes 3 s to answer a connect.
class ServiceFlowSlowAgent : public ServiceFlow {
protected:
    ServiceFlowSlowAgent() { connectDelayMs = 3000; }
};

// The service started as a terminal's foreground job (a process group of its own).
class ServiceFlowInTerminal : public ServiceFlow {
protected:
    ServiceFlowInTerminal() { program.ownProcessGroup = true; }
};

TEST_F(ServiceFlow, AddConnectStatusDisconnectDeleteThroughTheRealProgram) {
    // Add the invitation.
    json added = callJson("POST", "/api/v1/vpn/add", json({{"invitationUrl", kLink}}).dump());
    ASSERT_EQ(added.value("errorCode", -99), 0) << added << program.log();
    const std::string vpnId = added["result"].value("vpnId", "");
    ASSERT_FALSE(vpnId.empty()) << added;
    EXPECT_EQ(added["result"]["deviceMac"], kMac);

    // A subscriber of the toasts and the speed pushes.
    WsTestClient ws(static_cast<uint16_t>(started.port), {}, 60s);
    ASSERT_TRUE(ws.connect("/websocket", {{"Cookie", "QuonSessionID=" + token}})) << ws.lastError();
    ASSERT_EQ(ws.read().value_or("<none>"), "o");
    for (const char* topic : {"/topic/vpn/winToast", "/topic/vpn/speed"}) {
        ws.sendText(json({{"method", "subscribe"}, {"topic", topic}}).dump());
        ASSERT_EQ(ws.read().value_or("<none>"), kSuccess) << topic;
    }

    // Connect.
    json connected = callJson("POST", "/api/v1/vpn/connect", json({{"vpnId", vpnId}}).dump());
    ASSERT_EQ(connected.value("errorCode", -99), 0) << connected << program.log();
    EXPECT_EQ(connected["result"].value("deviceName", ""), "Office");

    bool toast = false, speed = false;
    for (int i = 0; i < 20 && !(toast && speed); ++i) {
        auto text = ws.read();
        if (!text) break;
        json push = json::parse(*text, nullptr, false);
        if (push.value("topic", "") == "/topic/vpn/winToast") toast = true;
        if (push.value("topic", "") == "/topic/vpn/speed") speed = true;
    }
    EXPECT_TRUE(toast) << program.log();
    EXPECT_TRUE(speed) << program.log();

    json status = callJson("GET", "/api/v1/vpn/getConnectionStatus");
    ASSERT_EQ(status["result"]["connectionStatusList"].size(), 1u) << status;
    EXPECT_EQ(status["result"]["connectionStatusList"][0]["status"], 1);
    EXPECT_EQ(status["result"]["connectionStatusList"][0]["vpnId"], vpnId);

    // The agent was asked with the stored credential and the gateway type.
    json request;
    for (std::istringstream in(readWholeFile(agentJournal)); !in.eof();) {
        std::string line;
        std::getline(in, line);
        if (line.rfind("message ", 0) != 0) continue;
        json m = json::parse(line.substr(8), nullptr, false);
        if (m.is_object() && m.contains("data") && m["data"].is_object() && m["data"].contains("encryptInfo")) request = m["data"];
    }
    EXPECT_EQ(request.value("encryptInfo", ""), kEnc) << readWholeFile(agentJournal);
    EXPECT_EQ(request.value("deviceType", ""), "gateway") << request;

    EXPECT_EQ(call("POST", "/api/v1/vpn/disconnect", json({{"vpnId", vpnId}}).dump()).body, kSuccess);
    EXPECT_EQ(call("POST", "/api/v1/vpn/delete", json({{"vpnId", vpnId}}).dump()).body, kSuccess);
    EXPECT_EQ(callJson("GET", "/api/v1/vpn/getConnectionStatus")["result"]["connectionStatusList"], json::array());
    // The routes that changed something left their lines at the INFO level the
    // folder's settings ask for; the polled reads did not.
    const std::string log = program.log();
    for (const char* line : {"[INFO] [TID:", "] [HTTP] VPN connect request received", "] [HTTP] VPN disconnect request received",
                             "] [HTTP] VPN delete request received", "] [HTTP] [REQ BODY] {\"vpnId\":\"",
                             "] [HTTP] VPN add request received"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("[HTTP] Get connection status request received"), std::string::npos);

    // The tunnel programs: installed from the written configuration, counters read, removed.
    const auto calls = program.wireGuardCalls();
    std::string all;
    for (const auto& c : calls) all += c + "\n";
    ASSERT_FALSE(calls.empty()) << program.log();
    json install = json::parse(calls.front());
    EXPECT_EQ(install["program"], "wireguard") << all;
    ASSERT_EQ(install["args"].size(), 2u) << all;
    EXPECT_EQ(install["args"][0], "/installtunnelservice");
    const fs::path conf = install["args"][1].get<std::string>();
    EXPECT_EQ(conf.parent_path(), program.dir.path() / "Config" / "wireguard");
    EXPECT_NE(all.find(R"({"program": "wg", "args": ["show", ")" + conf.stem().string() + R"(", "transfer"]})"),
              std::string::npos) << all;
    EXPECT_NE(all.find(R"({"program": "wireguard", "args": ["/uninstalltunnelservice", ")" + conf.stem().string() + "\"]}"),
              std::string::npos) << all;

    // The stand-in cloud saw the invitation import and, after its delay, the STUN host request.
    EXPECT_GE(cloud.count("http invitationInfo "), 1);
    EXPECT_TRUE(eventually([&] { return cloud.count("http stun ") >= 1; })) << program.log();
}

// Eight connects queued behind an agent that does not answer (stopped) hold
// no server thread: the other routes answer at once, and each connect gets its
// own answer, the first after the agent's whole wait (60 s) unless the agent's
// link ended sooner (its process ended: killed from outside the test).
TEST_F(ServiceFlow, ConnectsWaitingOnAStoppedAgentLeaveTheOtherRoutesAnswering) {
    json added = callJson("POST", "/api/v1/vpn/add", json({{"invitationUrl", kLink}}).dump());
    ASSERT_EQ(added.value("errorCode", -99), 0) << added << program.log();
    const std::string vpnId = added["result"].value("vpnId", "");
    const std::string journal = readWholeFile(agentJournal);
    const size_t at = journal.rfind("connected pid=");
    ASSERT_NE(at, std::string::npos) << journal;
    const pid_t agentPid = std::atoi(journal.c_str() + at + 14);
    ASSERT_GT(agentPid, 1);
    ASSERT_EQ(kill(agentPid, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{agentPid};

    constexpr int kConnects = 8;
    const auto started_at = std::chrono::steady_clock::now();
    std::vector<std::future<std::pair<HttpTestResponse, std::chrono::steady_clock::duration>>> connects;
    for (int i = 0; i < kConnects; ++i)
        connects.push_back(std::async(std::launch::async, [&] {
            HttpsTestClient c(static_cast<uint16_t>(started.port), {}, 300000);
            auto r = c.request("POST", "/api/v1/vpn/connect", json({{"vpnId", vpnId}}).dump(),
                               {{"Cookie", "QuonSessionID=" + token}});
            return std::pair(r.value_or(HttpTestResponse{}), std::chrono::steady_clock::now() - started_at);
        }));
    ASSERT_TRUE(eventually([&] { return count(program.log(), "[HTTP] VPN connect request received") >= kConnects; }))
        << program.log();

    const auto asked = std::chrono::steady_clock::now();
    json outbound = callJson("GET", "/api/v1/vpn/getOutbound");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(outbound.value("errorCode", -99), 0) << outbound;
    std::cout << "getOutbound with " << kConnects << " connects waiting: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
    for (auto& c : connects)
        EXPECT_EQ(c.wait_for(0s), std::future_status::timeout) << "a connect was answered before the agent's wait ended";

    // The connect that ran first ends with the agent's wait and still gets its answer.
    size_t first = connects.size();
    ASSERT_TRUE(eventually(
        [&] {
            for (size_t i = 0; i < connects.size(); ++i)
                if (connects[i].wait_for(0s) == std::future_status::ready) first = i;
            return first < connects.size();
        },
        120s));
    auto answered = connects[first].get();
    EXPECT_EQ(answered.first.status, 200) << program.log();
    EXPECT_EQ(json::parse(answered.first.body, nullptr, false).value("errorCode", 0), -1100016) << answered.first.body;
    // Only the end of the agent's link ends the wait sooner, and a stopped
    // agent keeps its link: the link ends when the agent's process does.
    if (answered.second < 59s) {
        EXPECT_NE(program.log().find("the agent's link closed while the connect request was pending"), std::string::npos)
            << "answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(answered.second).count()
            << " ms\n" << program.log();
        EXPECT_FALSE(stopped(agentPid)) << "the link of a stopped agent closed\n" << program.log();
    }
    kill(agentPid, SIGCONT);
    for (size_t i = 0; i < connects.size(); ++i) {
        if (i == first) continue;
        auto r = connects[i].get();
        EXPECT_EQ(r.first.status, 200) << i;
        EXPECT_TRUE(json::parse(r.first.body, nullptr, false).contains("errorCode")) << r.first.body;
    }
}

TEST_F(ServiceFlow, OutsideValuesOfAnySizeMakeShortLogLines) {
    const std::string hugeId(1000000, 'v');  // a megabyte, within the body limit
    const size_t before = program.log().size();
    auto r = call("POST", "/api/v1/vpn/delete", json({{"vpnId", hugeId}}).dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(eventually([&] { return program.log().find("[VPN] VPN connection not found: ", before) != std::string::npos; }))
        << program.log().substr(before, 4096);
    const std::string written = program.log().substr(before);
    EXPECT_LT(written.size(), 32u * 1024) << "the request added " << written.size() << " bytes to the log";
    std::istringstream lines(written);
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
    EXPECT_EQ(written.find(std::string(4096, 'v')), std::string::npos);
}

TEST_F(ServiceFlow, OneLogBundleAtATimeAndNoneForAnotherSite) {
    const fs::path logs = program.dir.path() / "logs";
    auto bundles = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(logs))
            if (e.path().filename().string().rfind("Quon_Desktop_log_", 0) == 0) names.push_back(e.path().filename());
        return names;
    };
    // A page of another site (another port of this host is the same site to a
    // browser, which sends the cookie along) starts nothing.
    for (const char* site : {"same-site", "cross-site"}) {
        auto refused = call("GET", "/api/v1/vpn/downloadLog", {}, {{"Sec-Fetch-Site", site}});
        EXPECT_EQ(refused.status, 403) << site;
        EXPECT_EQ(call("GET", "/api/v1/vpn/openLicense", {}, {{"Sec-Fetch-Site", site}}).status, 403) << site;
    }
    EXPECT_TRUE(bundles().empty());

    std::string last;
    for (int i = 0; i < 3; ++i) {
        json reply = callJson("GET", "/api/v1/vpn/downloadLog", {}, {{"Sec-Fetch-Site", "same-origin"}});
        ASSERT_EQ(reply.value("errorCode", -99), 0) << reply;
        last = reply["result"].value("path", "");
        if (i < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // bundles are named by the second
    }
    auto names = bundles();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(last.find(names[0]), std::string::npos) << last;
}

TEST_F(ServiceFlow, AnInvitationIconOutsideTheCloudIsNotFetched) {
    const std::string icon = "office.png";
    const std::string port = std::to_string(cloud.port("listen "));
    json scenario = {{"stunHost", "127.0.0.1"},
                     {"files", {{icon, {{"base64", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR42mP4z8AAAAMBAQAY3Y2wAAAAAElFTkSuQmCC"}}}}},
                     {"invitations",
                      {{kLink,
                        {{"deviceName", "Office"}, {"deviceType", "router"}, {"deviceMac", kMac},
                         {"encryptInfo", kEnc}, {"icon", icon}, {"onlineStatus", 1}}}}}};
    std::string answer = cloud.sideMessage(json{{"control", "scenario"}, {"scenario", scenario}}.dump());
    ASSERT_TRUE(json::parse(answer.empty() ? "{}" : answer).value("ok", false)) << answer;

    // From the cloud's own address the icon comes as a picture.
    json added = callJson("POST", "/api/v1/vpn/add", json({{"invitationUrl", kLink}}).dump());
    ASSERT_EQ(added.value("errorCode", -99), 0) << added;
    EXPECT_EQ(added["result"].value("deviceIconUrl", "").rfind("data:image/png;base64,", 0), 0u) << added;
    const int fetched = cloud.count("http deviceIcon ");
    EXPECT_EQ(fetched, 1);

    // The same icon named by another address of this machine is left alone.
    json other = scenario;
    other["overrides"]["invitationInfo"]["body"] = {
        {"errorCode", 0},
        {"msg", "success"},
        {"result",
         {{"deviceName", "Office"}, {"deviceType", "router"}, {"deviceMac", kMac}, {"encryptInfo", kEnc},
          {"deviceIconUrl", "https://localhost:" + port + "/device-icons/" + icon}}}};
    answer = cloud.sideMessage(json{{"control", "scenario"}, {"scenario", other}}.dump());
    ASSERT_TRUE(json::parse(answer.empty() ? "{}" : answer).value("ok", false)) << answer;
    added = callJson("POST", "/api/v1/vpn/add", json({{"invitationUrl", kLink}}).dump());
    ASSERT_EQ(added.value("errorCode", -99), 0) << added;
    EXPECT_EQ(added["result"].value("deviceIconUrl", "").rfind("data:", 0), std::string::npos) << added;
    EXPECT_EQ(cloud.count("http deviceIcon "), fetched);
    EXPECT_NE(program.log().find("[VPN] Failed to download icon: Request refused: the host resolves to an internal address"),
              std::string::npos);
}


// A write is in the file once it is answered: killed at once, the program
// leaves it stored, and the run after reads it back.
TEST_F(ServiceFlow, AnAnsweredWriteSurvivesAKillAndReadsBackAfterTheRestart) {
    struct Case {
        const char* set;
        const char* body;
        const char* get;
        json result;
    } cases[] = {
        {"/api/v1/vpn/setOutbound", R"({"mode":"global"})", "/api/v1/vpn/getOutbound", {{"mode", "global"}}},
        {"/api/v1/vpn/setUserExperience", R"({"enable":1})", "/api/v1/vpn/getUserExperience", {{"enable", 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(callJson("POST", c.set, c.body).value("errorCode", -1), 0) << c.set;
    kill(started.pid, SIGKILL);
    EXPECT_EQ(waitExit(started.pid), -SIGKILL);
    started.pid = -1;

    {
        Database stored(program.database(), StorageProtection::inFolder(program.dir.path()));
        EXPECT_EQ(stored.getOutboundMode(), "global");
        auto consent = stored.getClientCache({"userExperience"});
        ASSERT_EQ(consent.size(), 1u);
        EXPECT_EQ(consent[0].value, "true");
    }

    const std::string before = token;
    started = startOnFreePorts(program);
    ASSERT_GT(started.pid, 0) << program.log();
    ASSERT_TRUE(eventually([&] { return readStored(program).token != before; })) << program.log();
    token = readStored(program).token;
    for (const auto& c : cases)
        EXPECT_EQ(call("GET", c.get).body, json({{"errorCode", 0}, {"message", "success."}, {"result", c.result}}).dump());
}

// The terminal of a console run closes (SIGHUP): the run ends as on Ctrl+C,
// with code 0: the tunnel is removed, the agent ended and the servers
// stopped. A page polling all along never hears "connected" once the tunnel
// is gone.
TEST_F(ServiceFlow, SighupEndsAConsoleRunAndNoAnswerSaysConnectedWithoutItsTunnel) {
    const std::string vpnId = addVpn();
    ASSERT_FALSE(vpnId.empty());
    json connected = callJson("POST", "/api/v1/vpn/connect", json({{"vpnId", vpnId}}).dump());
    ASSERT_EQ(connected.value("errorCode", -99), 0) << connected << program.log();
    ASSERT_EQ(tunnels(), 1u);
    const std::string journal = readWholeFile(agentJournal);
    const pid_t agentPid = std::atoi(journal.c_str() + journal.rfind("connected pid=") + 14);
    ASSERT_GT(agentPid, 1);

    std::atomic<bool> done{false};
    std::atomic<int> polled{0}, connectedWithoutTunnel{0}, connectedSeen{0};
    std::thread poller([&] {
        while (!done) {
            // Looked at before the request: the answer is made after it.
            const bool tunnelGone = tunnels() == 0;
            HttpsTestClient c(static_cast<uint16_t>(started.port), {}, 5000);
            auto r = c.request("GET", "/api/v1/vpn/getConnectionStatus", {}, {{"Cookie", "QuonSessionID=" + token}});
            if (!r) continue;  // the server has stopped
            ++polled;
            const int status = statusOf(json::parse(r->body, nullptr, false), vpnId);
            if (status == 1) ++connectedSeen;
            if (status == 1 && tunnelGone) ++connectedWithoutTunnel;
        }
    });
    EXPECT_TRUE(eventually([&] { return connectedSeen >= 3; })) << program.log();
    ASSERT_EQ(kill(started.pid, SIGHUP), 0);
    const int code = waitExit(started.pid);
    started.pid = -1;
    done = true;
    poller.join();
    EXPECT_EQ(code, 0) << program.log();
    EXPECT_EQ(connectedWithoutTunnel.load(), 0) << "of " << polled.load() << " answers";
    EXPECT_EQ(tunnels(), 0u);
    const std::string log = program.log();
    EXPECT_NE(log.find("[Main] Received exit signal, cleaning up..."), std::string::npos) << log;
    EXPECT_NE(log.find("[VPN] The service stops: VPN reset: " + vpnId), std::string::npos) << log;
    // The tunnel the connect installed was uninstalled by the stop.
    const auto calls = program.wireGuardCalls();
    size_t install = calls.size();
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].find("/installtunnelservice") != std::string::npos) install = i;
    ASSERT_LT(install, calls.size());
    EXPECT_TRUE(std::any_of(calls.begin() + static_cast<long>(install), calls.end(),
                            [](const std::string& c) { return c.find("/uninstalltunnelservice") != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return kill(agentPid, 0) != 0; })) << "the agent outlived the service";
    HttpsTestClient after(static_cast<uint16_t>(started.port), {}, 2000);
    EXPECT_FALSE(after.connect()) << "the API server still answers";
}

// Ctrl+C in the terminal of a console run reaches its whole foreground job:
// the service ends its agent itself, which runs in a session of its own, and
// starts none while it stops.
TEST_F(ServiceFlowInTerminal, AStopFromTheTerminalStartsNoAgentAgain) {
    ASSERT_EQ(getpgid(started.pid), started.pid);
    const size_t agentsBefore = count(readWholeFile(agentJournal), "connected pid=");
    // A start that lost its ports before this one was stopped the same way.
    const size_t logFrom = program.log().size();
    ASSERT_EQ(kill(-started.pid, SIGINT), 0);
    EXPECT_EQ(waitExit(started.pid), 0) << program.log();
    started.pid = -1;
    const std::string log = program.log();
    const size_t stop = log.find("[Main] Received system signal 2, cleaning up...", logFrom);
    ASSERT_NE(stop, std::string::npos) << log;
    EXPECT_EQ(log.find("P2P Service started", stop), std::string::npos) << log.substr(stop);
    EXPECT_EQ(log.find("Failed to start P2P Service", stop), std::string::npos) << log.substr(stop);
    EXPECT_EQ(count(readWholeFile(agentJournal), "connected pid="), agentsBefore);
}

// A client that half-closes its side (a shutdown of writing, with or without
// a close_notify first) after sending its request still reads the answer, of
// a connect as of a disconnect.
TEST_F(ServiceFlow, AClientThatHalfClosesAfterItsRequestReadsItsAnswer) {
    const std::string vpnId = addVpn();
    ASSERT_FALSE(vpnId.empty());
    const std::string body = json({{"vpnId", vpnId}}).dump();
    for (bool closeNotify : {false, true}) {
        for (const char* path : {"/api/v1/vpn/connect", "/api/v1/vpn/disconnect"}) {
            SCOPED_TRACE(std::string(path) + (closeNotify ? ", close_notify first" : ""));
            HttpsTestClient c(static_cast<uint16_t>(started.port), {}, 60000);
            ASSERT_TRUE(c.sendRaw(rawRequest(path, body))) << c.lastError();
            ASSERT_TRUE(c.shutdownWrite(closeNotify)) << c.lastError();
            auto r = c.readResponse();
            ASSERT_TRUE(r) << c.lastError() << program.log();
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(json::parse(r->body, nullptr, false).value("errorCode", -99), 0) << r->body;
            EXPECT_EQ(tunnels(), std::string(path).find("disconnect") == std::string::npos ? 1u : 0u);
        }
    }
    EXPECT_EQ(program.log().find("Tunnel change dropped"), std::string::npos);
}

// A connect whose client closed its socket while it waited behind another is
// dropped: its own INFO line, nothing sent to the agent, and no error line.
TEST_F(ServiceFlowSlowAgent, ADroppedConnectOfAClientThatLeftWritesNoError) {
    const std::string vpnId = addVpn();
    ASSERT_FALSE(vpnId.empty());
    // The connect requests the agent received.
    auto agentConnects = [&] {
        size_t n = 0;
        std::istringstream in(readWholeFile(agentJournal));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("message ", 0) == 0 && line.find("/topic/p2p/vpn/connect") != std::string::npos &&
                line.find(kEnc) != std::string::npos)
                ++n;
        return n;
    };
    const std::string body = json({{"vpnId", vpnId}}).dump();
    auto first = std::async(std::launch::async, [&] { return call("POST", "/api/v1/vpn/connect", body); });
    ASSERT_TRUE(eventually([&] { return agentConnects() == 1; })) << readWholeFile(agentJournal);
    {
        HttpsTestClient leaving(static_cast<uint16_t>(started.port), {}, 10000);
        ASSERT_TRUE(leaving.sendRaw(rawRequest("/api/v1/vpn/connect", body))) << leaving.lastError();
        ASSERT_TRUE(eventually([&] { return count(program.log(), "[HTTP] VPN connect request received") >= 2; }))
            << program.log();
    }  // closed while the first connect waits for the agent
    EXPECT_EQ(json::parse(first.get().body, nullptr, false).value("errorCode", -99), 0);
    EXPECT_TRUE(eventually([&] {
        return program.log().find("Tunnel change dropped, its caller has gone: connect " + vpnId) != std::string::npos;
    })) << program.log();
    kill(started.pid, SIGINT);
    EXPECT_EQ(waitExit(started.pid), 0);
    started.pid = -1;
    const std::string log = program.log();
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_EQ(agentConnects(), 1u) << readWholeFile(agentJournal);
}

}  // namespace
