// Invitation import and the site-list operations of the connection manager
// against the stand-in cloud (testbed/cloud_control.py), with the test's own
// VPN parts (client database, cloud client, icon service) and the service log
// captured.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <thread>

#include "common/LanguageConfig.h"
#include "common/Properties.h"
#include "platform/Protect.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/db/Database.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"
#include "service/core/util/Utils.h"
#include "service/vpn/VpnInvitation.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/identity/AuthInitService.h"
#include "service/vpn/ConnectionTable.h"
#include "service/vpn/PeerAgentClient.h"
#include "service/vpn/StunHostSource.h"
#include "service/vpn/VpnSiteList.h"
#include "service/vpn/VpnSpeedMonitorService.h"
#include "service/vpn/VpnWebService.h"
#include "service/vpn/WireGuardControl.h"
#include "service/vpn/WireGuardTunnel.h"
#include "test_support/FakeCommandRunner.h"
#include "test_support/RawDb.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"
#include "test_support/LogCapture.h"
#include "test_support/TestCa.h"
#include "test_support/TrustedCloud.h"
#include "test_support/VpnChanges.h"
#include "test_support/VpnTestParts.h"
#include "test_support/TestStorage.h"

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kClientId = "C46A1B2C3D4E5F60718293A4B5C6D7E8";
const std::string kLink = "https://share.example.test/inv/9f1c2e7d5b3a4c6e8f0a1b2c3d4e5f60";
const std::string kLinkAgain = "https://share.example.test/inv/71aa0be35c924d1e8f6b2c4d7e9a0b1c";
const std::string kLink404 = "https://share.example.test/inv/404d0c1e5a7b9c3d2e4f6a8b0c1d3e5f";
const std::string kLinkBig = "https://share.example.test/inv/b16b1c0e5a7b9c3d2e4f6a8b0c1d3e5f";
const std::string kMac = "AA:BB:CC:46:00:01";
const std::string kEnc = "ENC-first-7f3e9a1c5b2d4e6f8a0b";
const std::string kEncAgain = "ENC-second-0c2e4a6b8d1f3e5a7c9b";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "stand-in office icon";
const std::string kJpeg = "\xFF\xD8\xFF\xE0 jpeg bytes";
constexpr uint64_t kIconCap = 4096;

json device(const std::string& mac, const std::string& enc, const std::string& icon, int online = 1) {
    return {{"deviceName", "Office"}, {"deviceType", "router"}, {"deviceMac", mac},
            {"encryptInfo", enc},     {"icon", icon},           {"onlineStatus", online}};
}

json defaultScenario() {
    return {{"invitations",
             {{kLink, device(kMac, kEnc, "office.png")},
              {kLinkAgain, device(kMac, kEncAgain, "office.png")},
              {kLink404, device("AA:BB:CC:46:00:02", "ENC-404", "missing.png")},
              {kLinkBig, device("AA:BB:CC:46:00:03", "ENC-big", "big.png")},
              {"photo", device("AA:BB:CC:46:00:04", "ENC-photo", "photo.JPG")}}},
            {"files",
             {{"office.png", {{"base64", base64Encode(kPng)}}},
              {"photo.JPG", {{"base64", base64Encode(kJpeg)}}},
              {"page.png", {{"text", "<html>Not Found</html>"}}},
              {"big.png", {{"size", kIconCap + 1}}}}},
            {"catalogue",
             json::array({{{"model", "I46-NAS"}, {"modelVersion", "3"}, {"type", "nas"},
                           {"images", {{"Small_Icon", "office.png"}}}}})}};
}

class CloudTest : public ::testing::Test {
protected:
    // SIGPIPE is ignored so that a write to a socket the peer has closed returns an error instead
    // of ending the test process; this matters for the cloud helpers and for BarrierCloud, which
    // both talk over sockets.
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        // The log handler is installed before the cloud and the VPN parts start, so log.all()
        // holds everything they log, including what goes wrong during SetUp itself.
        qlog::logger::setHandler(&log);
        qlog::logger::setLogLevel(qlog::LogLevel::Info);
        // The cloud must be running before the options are filled, because base, the URL it
        // answers on, becomes the cloud, host and common-data endpoints below.
        startCloud();
        testsupport::VpnTestOptions o;
        o.folder = dir.path();
        o.settingsFile = dir.path() / "QuonService.properties";
        o.endpoints = testsupport::closedCloudEndpoints();
        o.endpoints.cloudBaseUrl = base;
        o.endpoints.cloudHost = hostOfUrl(base);
        o.endpoints.commonDataBaseUrl = base;
        o.wireGuard = fake.options();
        o.wireGuardPaths =
            WireGuardPaths{fakeWireguardProgram(), fakeWgProgram(), dir.path() / "Config" / "wireguard"};
        // The parts are built on the shared hub with folder, settings file and WireGuard paths all
        // under the temporary directory, and the client id is inserted right after. Without that
        // id, the cloud calls refuse to run, as NoClientCredentials shows with -1100001.
        parts = std::make_unique<testsupport::VpnTestParts>(hub, o);
        ASSERT_TRUE(parts->db.insertClientId(kClientId)) << log.all();
        sites = &parts->sites();
    }

    // The cloud stops first so nothing answers late requests. The parts are then destroyed while
    // the log handler still points at the live capture, and only after that is the handler
    // cleared.
    void TearDown() override {
        cloud.stop();
        parts.reset();
        qlog::logger::setHandler(nullptr);
    }

    // The same file the parts' Database writes; RawDb opens it separately to count rows or install
    // triggers behind the service's back.
    fs::path dbFile() const { return dir.path() / "vpn_client.db"; }
    Database& database() { return parts->db; }

    // The stand-in with the shipped keys, trusted through settings of the test's own.
    void startCloud() {
        testsupport::TrustedCloudOptions o;
        o.folder = dir.path();
        o.keysFrom = testsupport::shippedSettingsFile();
        o.scenario = dir.path() / "cloud.json";
        o.settingsFile = dir.path() / "QuonService.properties";
        o.settings = {{kMaxIconBytesKey, std::to_string(kIconCap)}};
        o.lifetimeSeconds = 120;
        testca::writeFile(o.scenario, defaultScenario().dump());
        base = testsupport::startTrustedCloud(cloud, o);
    }

    // Replaces the stand-in's scenario: the default one with `changes` merged in.
    void scenario(const json& changes) {
        // json::update replaces top-level keys whole rather than merging deeply, so each call
        // drops any earlier "overrides". Calling scenario(json::object()) therefore puts back the
        // plain default answers.
        json s = defaultScenario();
        s.update(changes);
        std::string answer = cloud.sideMessage(json{{"control", "scenario"}, {"scenario", s}}.dump());
        ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer << cloud.errors();
    }
    // The cloud's answer to every request of `kind` from now on.
    void answerWith(const std::string& kind, const json& body) { scenario({{"overrides", {{kind, {{"body", body}}}}}}); }

    // Bodies the stand-in received for `kind`, as JSON.
    std::vector<json> bodies(const std::string& kind) {
        std::vector<json> out;
        // Each recorded line is itself JSON whose "body" member is the request body as a string,
        // hence the two parses: one for the line, one for the body.
        for (const auto& line : cloud.all("http " + kind + " ")) out.push_back(json::parse(json::parse(line)["body"].get<std::string>()));
        return out;
    }

    // Counts every row of vpn_connections through a separate connection, so the count reflects
    // what was committed, not what the service believes it wrote.
    int rows() { return std::stoi(RawDb(dbFile()).one("SELECT COUNT(*) FROM vpn_connections")); }

    std::string iconUrl(const std::string& name) { return base + "/device-icons/" + name; }
    static std::string pngUri() { return "data:image/png;base64," + base64Encode(kPng); }

    TempDir dir;
    StandIn cloud;
    testsupport::LogCapture log;
    std::string base;
    // Declared after dir because its folder is built from dir.path(); members are initialised in
    // declaration order.
    FakeCommandRunner fake{dir.path() / "net"};  // the tunnel commands of the connection manager
    WebsocketContext hub;
    std::unique_ptr<testsupport::VpnTestParts> parts;
    // Borrowed from parts in SetUp; it is valid only while parts is alive.
    VpnSiteList* sites = nullptr;  // the parts' site list, over their connection table
};

// Counts overlapping matches because each search restarts one character after the last hit; for
// example countOf("aaa", "aa") finds positions 0 and 1 and returns 2.
size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

using Invitation = CloudTest;
using VpnOnlineStatus = CloudTest;
using ResourceIcons = CloudTest;

// ---- import ---------------------------------------------------------------------

TEST_F(Invitation, NewImportStoresOneRowAndAnswersTheDeviceWithItsIcon) {
    // Taken before the call, so the stored createTime must fall between this and the time read
    // after the import.
    const int64_t before = std::time(nullptr);
    auto added = sites->addVpn(kLink);
    ASSERT_EQ(added.code, 0) << added.message << log.all();
    EXPECT_EQ(added.message, "success.");
    const DeviceInvitation& inv = added.data;
    ASSERT_TRUE(inv.vpnId);
    // The id is "vpn" followed by 17 digits that do not start with 0. Dividing those digits by
    // 10000000 gives seconds: an id of vpn17000000000000000 corresponds to createTime 1700000000,
    // which is what the check below holds to within one second.
    EXPECT_TRUE(std::regex_match(*inv.vpnId, std::regex("vpn[1-9][0-9]{16}"))) << *inv.vpnId;
    EXPECT_EQ(inv.deviceName, "Office");
    EXPECT_EQ(inv.deviceType, "router");
    EXPECT_EQ(inv.deviceMac, kMac);
    // On success the device's icon URL is replaced by a data URI of the fetched bytes, so callers
    // never receive the cloud's icon link.
    EXPECT_EQ(inv.deviceIconUrl, pngUri());
    EXPECT_EQ(json(inv), json({{"deviceIconUrl", pngUri()}, {"deviceMac", kMac}, {"deviceName", "Office"},
                               {"deviceType", "router"}, {"vpnId", *inv.vpnId}}));

    // The id's ticks and the row's seconds come from the same clock.
    auto stored = database().findVpnConnectionByDeviceMac(kMac);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->vpnId, *inv.vpnId);
    EXPECT_EQ(stored->encryptInfo, kEnc);
    EXPECT_GE(stored->createTime, before);
    EXPECT_LE(stored->createTime, std::time(nullptr));
    EXPECT_LE(std::abs(std::stoll(inv.vpnId->substr(3)) / 10000000 - stored->createTime), 1);
    EXPECT_EQ(rows(), 1);

    // The cloud got the client id and the link, compact, in this order.
    auto sent = cloud.all("http invitationInfo ");
    ASSERT_EQ(sent.size(), 1u);
    // Compared as a raw string rather than parsed JSON, so key order ("clientId" before "url") and
    // the absence of whitespace are both checked.
    EXPECT_EQ(json::parse(sent[0])["body"], R"({"clientId":")" + kClientId + R"(","url":")" + kLink + R"("})");
}

TEST_F(Invitation, SecondImportForAStoredMacKeepsIdAndCreateTimeAndReplacesOnlyEncryptInfo) {
    // A row already exists for kMac; both imports must reuse its id and createTime and overwrite
    // only encryptInfo, leaving one row.
    ASSERT_TRUE(database().saveVpnConnection({"vpn1600000000000000000", "ENC-old", kMac, 1600000000}));
    auto first = sites->importInvitation(kLink);
    auto second = sites->importInvitation(kLinkAgain);
    for (const auto* r : {&first, &second}) {
        ASSERT_EQ(r->code, 0) << r->message;
        EXPECT_EQ(r->data.code, 0);
        EXPECT_EQ(r->data.message, "success");
        EXPECT_EQ(r->data.vpnId, "vpn1600000000000000000");
    }
    auto stored = database().findVpnConnectionByDeviceMac(kMac);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->vpnId, "vpn1600000000000000000");
    EXPECT_EQ(stored->createTime, 1600000000);
    EXPECT_EQ(stored->encryptInfo, kEncAgain);
    EXPECT_EQ(rows(), 1);
}

TEST_F(Invitation, RefusalsAndUnreadableAnswersStoreNothing) {
    struct Case {
        const char* what;
        std::optional<json> body;  // the cloud's answer; none: the stand-in's own (unknown link)
        int32_t outer;
        std::string outerMessage;
        int32_t payload;
        std::string payloadMessage;
    };
    // The first case must stay first: it relies on the default scenario, and each later answerWith
    // leaves its override in place for the cases after it. Unparseable text fails the outer call
    // with -1, a shape the reader rejects fails it with -2, and only a well-formed refusal comes
    // back as outer 0 with the cloud's code in the payload.
    const std::vector<Case> cases = {
        {"unknown link", std::nullopt, 0, "success.", -501001, "invitation not found"},
        {"refusal with a null result", json{{"errorCode", -501002}, {"msg", "expired"}, {"result", nullptr}}, -2,
         "system internal error.", 0, ""},
        {"not JSON", json("<html>bad gateway</html>"), -1, "Invalid JSON response", 0, ""},
        {"array", json::array({1}), -2, "system internal error.", 0, ""},
        {"errorCode not a number", json{{"errorCode", "0"}}, -2, "system internal error.", 0, ""},
        {"empty deviceMac",
         json{{"errorCode", 0}, {"result", {{"deviceMac", ""}, {"encryptInfo", "E"}, {"deviceName", "n"}}}}, -2,
         "system internal error.", 0, ""},
        {"no result at all", json{{"errorCode", 0}, {"msg", "success"}}, -2, "system internal error.", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.body) answerWith("invitationInfo", *c.body);
        auto r = sites->importInvitation("https://share.example.test/inv/unknown");
        EXPECT_EQ(r.code, c.outer);
        EXPECT_EQ(r.message, c.outerMessage);
        EXPECT_EQ(r.data.code, c.payload);
        EXPECT_EQ(r.data.message, c.payloadMessage);
        EXPECT_EQ(r.data.vpnId, "");
        EXPECT_EQ(r.data.deviceMac, "");
        EXPECT_EQ(rows(), 0);
    }
}

TEST_F(Invitation, RefusedInvitationAnswersTheCloudsCodeWithAnEmptyDeviceInvitation) {
    answerWith("invitationInfo", json{{"errorCode", -501006}, {"msg", "invitation revoked"}});
    auto added = sites->addVpn(kLink);
    // addVpn, unlike importInvitation, puts the cloud's own refusal code and msg into the outer
    // response, and its data serialises to JSON null instead of an empty object.
    EXPECT_EQ(added.code, -501006);
    EXPECT_EQ(added.message, "invitation revoked");
    EXPECT_TRUE(json(added.data).is_null());

    answerWith("invitationInfo", json("not json"));
    added = sites->addVpn(kLink);
    EXPECT_EQ(added.code, -1);
    EXPECT_EQ(added.message, "Invalid JSON response");
    EXPECT_TRUE(json(added.data).is_null());
}

TEST_F(Invitation, EmptyLinkIsSentUnchanged) {
    auto r = sites->importInvitation("");
    EXPECT_EQ(r.code, 0);
    // An empty link is not rejected locally: it is sent to the cloud as is, and the cloud's "not
    // found" comes back in the payload.
    EXPECT_EQ(r.data.code, -501001);
    auto sent = bodies("invitationInfo");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], json({{"clientId", kClientId}, {"url", ""}}));
}

TEST_F(Invitation, IconThatCannotBeHadLeavesTheCloudsUrlAndTheImportSucceeds) {
    struct Case {
        const char* what;
        std::string link;
        std::string expected;  // "" = the URL the cloud gave
    } cases[] = {{"404", kLink404, ""}, {"oversize", kLinkBig, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = sites->importInvitation(c.link);
        ASSERT_EQ(r.code, 0) << r.message;
        EXPECT_EQ(r.data.code, 0);
        // A failed icon fetch, whether a 404 or a file over kIconCap, leaves the cloud's own URL
        // in place and does not fail the import; the row is still written, so vpnId is set.
        EXPECT_EQ(r.data.deviceIconUrl, iconUrl(c.link == kLink404 ? "missing.png" : "big.png"));
        EXPECT_FALSE(r.data.vpnId.empty());
    }
    // A URL of another scheme is not fetched.
    answerWith("invitationInfo", json{{"errorCode", 0},
                                      {"result",
                                       {{"deviceMac", "AA:BB:CC:46:00:09"},
                                        {"encryptInfo", "ENC-file"},
                                        {"deviceIconUrl", "file:///etc/hostname"}}}});
    auto r = sites->importInvitation(kLink);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.data.code, 0);
    EXPECT_EQ(r.data.deviceIconUrl, "file:///etc/hostname");
    // Three rows, one each for the 404 device, the oversize device and the AA:BB:CC:46:00:09
    // device that the override answered for kLink.
    EXPECT_EQ(rows(), 3);
}

TEST_F(Invitation, DownloadAndConvertIconPicksTheMediaTypeFromTheWholeUrl) {
    struct Case {
        std::string path;  // under the stand-in; or a whole URL
        std::string expected;
    } cases[] = {
        {"/device-icons/office.png", pngUri()},
        {"/device-icons/photo.JPG", "data:image/png;base64," + base64Encode(kJpeg)},
        {"/device-icons/office.png?x=.gif", "data:image/gif;base64," + base64Encode(kPng)},
        {"/device-icons/office.png?v=.jpeg.gif", "data:image/jpeg;base64," + base64Encode(kPng)},
        {"/device-icons/missing.png", ""},
        {"/device-icons/big.png", ""},
        {"", ""},
    };
    // What comes back must be an image.
    answerWith("deviceIcon", "<html>Not Found</html>");
    // A 200 answer whose bytes are HTML is still refused, so only image content becomes a data
    // URI.
    EXPECT_EQ(downloadAndConvertIcon(parts->http, base + "/device-icons/office.png"), "");
    scenario(json::object());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(downloadAndConvertIcon(parts->http, c.path.empty() ? "" : base + c.path), c.expected);
    }
    // Not fetched at all: an empty URL, or one of another scheme.
    const int before = cloud.count("http deviceIcon ");
    for (const std::string url : {"", "file:///etc/hostname", "ftp://127.0.0.1/x.png", "HTTPS-ish://x"})
        EXPECT_EQ(downloadAndConvertIcon(parts->http, url), "") << url;
    EXPECT_EQ(cloud.count("http deviceIcon "), before);
}

TEST_F(Invitation, DatabaseFailureAnswersPayloadMinus10) {
    RawDb raw(dbFile());
    // The trigger makes SQLite abort every insert, which drives the save-failure branch: payload
    // -10 with empty vpnId and icon.
    ASSERT_TRUE(raw.exec("CREATE TRIGGER refuse_insert BEFORE INSERT ON vpn_connections "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto r = sites->importInvitation(kLink);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.data.code, -10);
    EXPECT_EQ(r.data.message, "Failed to save VPN connection");
    EXPECT_EQ(r.data.vpnId, "");
    EXPECT_EQ(r.data.deviceIconUrl, "");
    // Zero icon requests shows the icon is fetched only after the row is saved, so a failed save
    // costs no download.
    EXPECT_EQ(cloud.count("http deviceIcon "), 0);  // no icon before the row is written

    ASSERT_TRUE(raw.exec("DROP TRIGGER refuse_insert"));
    ASSERT_TRUE(database().saveVpnConnection({"vpn1700000000000000000", "ENC-old", kMac, 1700000000}));
    // With inserts allowed again and a row present for kMac, an abort on UPDATE drives the other
    // -10 message. The stored encryptInfo must stay "ENC-old".
    ASSERT_TRUE(raw.exec("CREATE TRIGGER refuse_update BEFORE UPDATE ON vpn_connections "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    r = sites->importInvitation(kLink);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.data.code, -10);
    EXPECT_EQ(r.data.message, "Failed to update existing VPN connection");
    EXPECT_EQ(r.data.vpnId, "");
    EXPECT_EQ(database().findVpnConnectionByDeviceMac(kMac)->encryptInfo, "ENC-old");
}

// A plain-HTTP cloud on 127.0.0.1 that holds every request until `expected`
// have come in, then answers them all at once with `body`.
class BarrierCloud {
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back into
    // port_. Any failed step throws, so a half-built object is never used.
    BarrierCloud(int expected, std::string body) : expected_(expected), body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listen on 127.0.0.1");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // shutdown wakes an accept that is still blocked when fewer than expected requests arrived, so
    // join cannot hang; serve then answers whatever it holds.
    ~BarrierCloud() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Each connection is read until the blank line after the headers plus Content-Length bytes of
    // body, then kept open unanswered. Only when expected_ connections are held, or accept fails,
    // does every one get the same answer. For example, with expected_ 16, the first 15 clients
    // wait until the 16th request is read.
    void serve() {
        std::vector<int> held;
        while (static_cast<int>(held.size()) < expected_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            std::string in;
            char buf[4096];
            for (;;) {  // the headers, then the body by its Content-Length
                auto end = in.find("\r\n\r\n");
                if (end != std::string::npos) {
                    auto at = in.find("Content-Length: ");
                    // The header name is matched with this exact spelling and case; the 16 skipped
                    // characters are "Content-Length: ". With no such header the body is taken as
                    // empty.
                    size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
                    if (in.size() >= end + 4 + length) break;
                }
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                // A peer that closes or errors before its request is complete is still held and
                // counted, so the barrier does not wait for it again.
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
            }
            held.push_back(c);
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE on this thread.
        for (int c : held) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        for (int c : held) ::close(c);
    }

    int expected_;
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(Invitation, ConcurrentImportsOfOneDeviceLeaveOneRow) {
    constexpr int kImports = 16;
    // The answers reach all imports at once; other devices' rows make each
    // look-up by MAC a scan, and a long credential takes a while to protect
    // before its write: unless the imports are kept apart, later look-ups run
    // before the first write.
    const std::string credential(256 << 10, 'k');
    BarrierCloud barrier(kImports, json{{"errorCode", 0},
                                        {"result", {{"deviceMac", kMac}, {"encryptInfo", credential}}}}
                                       .dump());
    // One request first: the HTTP library builds its parsing statics on first
    // use, in a library the thread sanitizer cannot see into.
    ASSERT_EQ(parts->http.get(iconUrl("office.png")).code, 0);
    // Later invitation requests from the site list go to the barrier, while the warm-up above went
    // to the regular cloud.
    parts->endpoints.cloudBaseUrl = barrier.url();
    // Inserts 100000 extra rows, 'other1' to 'other100000' with MACs 'MAC-1' and up, so none
    // matches kMac and the final count can only come from the imports.
    ASSERT_TRUE(RawDb(dbFile()).exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                                     "INSERT INTO vpn_connections SELECT 'other' || i, x'00', 'MAC-' || i, 0 FROM n"));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates under them.
    std::vector<OperationResponse<InvitationImportResult>> results(kImports);
    for (int i = 0; i < kImports; ++i) threads.emplace_back([&, i] { results[i] = sites->importInvitation(kLink); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_EQ(r.code, 0) << r.message;
        ASSERT_EQ(r.data.code, 0) << r.data.message;
        // Every import must report the same id, and exactly one row may hold kMac, so the imports
        // that did not write must have found the first one's row.
        EXPECT_EQ(r.data.vpnId, results[0].data.vpnId);
    }
    EXPECT_EQ(RawDb(dbFile()).one("SELECT COUNT(*) FROM vpn_connections WHERE device_mac = '" + kMac + "'"), "1");
}

TEST_F(Invitation, LogCarriesNoLinkClientIdOrEncryptInfoInTheClear) {
    // Covers the new-row and existing-row imports, a status request that sends the client id and
    // encryptInfo, and a failed import whose raw answer contains kEnc, so each logging path is
    // exercised before the log is searched.
    ASSERT_EQ(sites->addVpn(kLink).code, 0);
    auto r = sites->importInvitation(kLinkAgain);
    ASSERT_EQ(r.code, 0);
    auto vpnId = r.data.vpnId;
    ASSERT_EQ(sites->getVpnStatus({{vpnId, kMac}}).code, 0);
    answerWith("invitationInfo", json("garbage " + kEnc));
    static_cast<void>(sites->importInvitation(kLink));  // the log tells

    const std::string text = log.all();
    // The log lines are required to exist, so the absence checks below are not passing just
    // because nothing was logged.
    EXPECT_NE(text.find("Importing invitation from URL: "), std::string::npos) << text;
    EXPECT_NE(text.find("[CLOUD REQ BODY] "), std::string::npos);
    EXPECT_NE(text.find("[CLOUD RES BODY] "), std::string::npos);
    for (const std::string& secret : {kLink, kLinkAgain, kClientId, kEnc, kEncAgain})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

// ---- device status ----------------------------------------------------------------

TEST_F(VpnOnlineStatus, OnlyStoredVpnsAreAskedAboutAndAnEmptyListIsStillSent) {
    auto& service = *sites;
    // With nothing stored and an empty request, a request is still sent (sent[0] below), and an
    // empty list comes back with code 0.
    auto none = service.getVpnStatus({});
    EXPECT_EQ(none.code, 0);
    EXPECT_TRUE(none.data.empty());

    ASSERT_TRUE(database().saveVpnConnection({"vpnA", kEnc, kMac, 1700000000}));
    // vpnMissing has no stored row and is dropped before the request, so the cloud is asked only
    // about kMac with its stored encryptInfo.
    auto some = service.getVpnStatus({{"vpnMissing", "AA:BB:CC:46:00:02"}, {"vpnA", kMac}});
    EXPECT_EQ(some.code, 0) << some.message;
    ASSERT_EQ(some.data.size(), 1u);
    EXPECT_EQ(some.data[0].deviceMac, kMac);
    EXPECT_EQ(some.data[0].onlineStatus, 1);
    EXPECT_EQ(json(some.data[0]), json::parse(R"({"deviceMac":")" + kMac + R"(","onlineStatus":1})"));

    auto sent = cloud.all("http status ");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::parse(sent[0])["body"], R"({"clientId":")" + kClientId + R"(","deviceInfoList":[]})");
    EXPECT_EQ(json::parse(sent[1])["body"], R"({"clientId":")" + kClientId + R"(","deviceInfoList":[{"deviceMac":")" +
                                                kMac + R"(","encryptInfo":")" + kEnc + R"("}]})");
}

TEST_F(VpnOnlineStatus, AnswersAreReadElementByElement) {
    struct Case {
        const char* what;
        json body;
        int32_t code;
        std::vector<std::pair<std::string, int32_t>> expected;
    };
    // Here, unlike invitation import, unparseable text gives -2. A missing result or list gives an
    // empty success; elements lacking deviceMac or onlineStatus are skipped one by one; but a
    // deviceMac of the wrong type fails the whole call.
    const std::vector<Case> cases = {
        {"not JSON", json("<html>oops</html>"), -2, {}},
        {"result not an object", json{{"errorCode", 0}, {"result", json::array()}}, -2, {}},
        {"no result", json{{"errorCode", 0}}, 0, {}},
        {"no list", json{{"errorCode", 0}, {"result", json::object()}}, 0, {}},
        {"elements lacking a member are skipped",
         json{{"result",
               {{"deviceStatusList",
                 json::array({{{"deviceMac", "m1"}, {"onlineStatus", 1}}, {{"deviceMac", "m2"}},
                              {{"onlineStatus", 0}}, {{"deviceMac", "m3"}, {"onlineStatus", 0}}})}}}},
         0,
         {{"m1", 1}, {"m3", 0}}},
        {"deviceMac not a string",
         json{{"result", {{"deviceStatusList", json::array({{{"deviceMac", 7}, {"onlineStatus", 1}}})}}}}, -2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answerWith("status", c.body);
        auto r = sites->getVpnStatus({});
        EXPECT_EQ(r.code, c.code);
        if (c.code == -2) {
            EXPECT_EQ(r.message, "Internal system error");
        }
        std::vector<std::pair<std::string, int32_t>> got;
        for (const auto& s : r.data) got.emplace_back(s.deviceMac, s.onlineStatus);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(VpnOnlineStatus, FailedCloudCallAnswersItsOwnCode) {
    cloud.stop();  // nothing listens on the port any more
    // Posting directly to the now closed port learns the code and message the HTTP client reports
    // for it, and getVpnStatus must pass both through unchanged.
    auto direct = parts->http.post(parts->endpoints.cloudBaseUrl + kDeviceStatusPath, "{}");
    ASSERT_NE(direct.code, 0);
    auto r = sites->getVpnStatus({});
    EXPECT_EQ(r.code, direct.code);
    EXPECT_EQ(r.message, direct.message);
    EXPECT_TRUE(r.data.empty());
}

TEST_F(VpnOnlineStatus, NoClientCredentials) {
    // A fresh database without a client id, wired to the parts' table, icons and HTTP client, to
    // check the credential guard on its own.
    Database empty(dir.path() / "empty.db", testStorageFor(dir.path() / "empty.db"));
    AuthInitService auth(empty);
    VpnSiteList list(empty, parts->table, parts->icons, auth, parts->http, [this] { return parts->endpoints; });
    auto r = list.getVpnStatus({{"vpnA", kMac}});
    EXPECT_EQ(r.code, -1100001);
    EXPECT_EQ(r.message, "No client credentials found");
    // The guard stops the call before any request is made.
    EXPECT_EQ(cloud.count("http status "), 0);
}

// ---- connection states and icons -----------------------------------------------------

TEST_F(ResourceIcons, ListIsEmptyAtFirstAndStoredVpnsAreNotListed) {
    // A stored row alone does not make a VPN appear in the connection states or icons; only
    // entries in the connection table are listed.
    ASSERT_TRUE(database().saveVpnConnection({"vpnA", kEnc, kMac, 1700000000}));
    auto states = sites->getConnectionStatus();
    EXPECT_EQ(states.code, 0);
    EXPECT_TRUE(states.data.empty());
    auto icons = sites->getResourceIcons();
    EXPECT_EQ(icons.code, 0);
    EXPECT_TRUE(icons.data.empty());
}

// A connected VPN granting devices (one modelled twice, one without a model,
// one with an empty model) and a disconnected one that failed.
void listTwoVpns(ConnectionTable& table) {
    // The NAS is listed twice with the same model and version, the PC has no model and the TV an
    // empty one. Only the NAS yields an icon key, and only one, in getResourceIcons.
    AllowedDevice nas{"nas", "192.168.5.9", std::nullopt, "nas", "I46-NAS", "3"};
    AllowedDevice bare{"pc", "192.168.5.3", std::nullopt, "pc", std::nullopt, std::nullopt};
    AllowedDevice unnamed{"tv", "192.168.5.4", std::nullopt, "tv", "", std::nullopt};
    ConnectedTunnel on;
    on.deviceName = "Office";
    on.version = "2.1";
    on.serverIp = "192.168.5.1";
    on.connectedAt = 1700000100;
    on.accessResource = AccessResource{};
    on.accessResource->allowedDevices = std::vector<AllowedDevice>{nas, bare, unnamed, nas};
    ConnectedTunnel off;
    off.deviceName = "Lab";
    // Entries are listed in the order connections began, so vpnOn comes first even though vpnOff
    // is marked earlier.
    table.beginConnect("vpnOn");
    table.beginConnect("vpnOff");
    // Marking vpnOff connected first records its device name. The failure afterwards leaves it
    // Disconnected with lastErrorCode -1100016 and no access resource, but still named "Lab".
    table.markConnected("vpnOff", off);  // its name, then its failure
    table.markFailed("vpnOff", -1100016);
    table.markConnected("vpnOn", on);
}

TEST_F(ResourceIcons, ListedEntriesAndTheIconsOfTheirModelledDevices) {
    listTwoVpns(parts->table);
    auto states = sites->getConnectionStatus();
    ASSERT_EQ(states.code, 0);
    ASSERT_EQ(states.data.size(), 2u);
    EXPECT_EQ(states.data[0].vpnId, "vpnOn");
    EXPECT_EQ(states.data[0].status, VpnStatus::Connected);
    EXPECT_EQ(states.data[0].serverIp, "192.168.5.1");
    EXPECT_EQ(states.data[0].connectedAt, 1700000100);
    ASSERT_TRUE(states.data[0].accessResource);
    EXPECT_EQ(states.data[1].vpnId, "vpnOff");
    EXPECT_EQ(states.data[1].status, VpnStatus::Disconnected);
    EXPECT_EQ(states.data[1].deviceName, "Lab");
    EXPECT_EQ(states.data[1].lastErrorCode, -1100016);
    EXPECT_FALSE(states.data[1].accessResource);

    auto icons = sites->getResourceIcons();
    ASSERT_EQ(icons.code, 0) << log.all();
    ASSERT_EQ(icons.data.size(), 1u) << log.all();
    // The key is model, a space, then model version; the value is a path under /icons joining
    // model and version with an underscore.
    EXPECT_EQ(icons.data.begin()->first, "I46-NAS 3");
    EXPECT_EQ(icons.data.begin()->second, "/icons/I46-NAS_3.png");
}

// Ending VPNs through the connection manager; the tunnel commands are faked.
class VpnStatusEnd : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        // Every "ip link show" reports the interface missing with exit code 1, and all other
        // tunnel commands succeed with no output.
        fake.answer = [](const std::vector<std::string>& a) {
            if (FakeCommandRunner::join(a).rfind(systemProgram("ip") + " link show", 0) == 0)
                return FakeCommandRunner::out(1, "Device does not exist.\n");
            return FakeCommandRunner::out(0, "");
        };
        listTwoVpns(parts->table);
        ASSERT_TRUE(database().saveVpnConnection({"vpnOn", kEnc, kMac, 1700000000}));
        ASSERT_TRUE(database().saveVpnConnection({"vpnOff", "ENC-off", "AA:BB:CC:46:00:07", 1700000000}));
        // This first call makes the single icon lookup that
        // DisconnectedVpnStaysListedWithoutItsIcons later counts as its baseline of one.
        ASSERT_EQ(sites->getResourceIcons().data.size(), 1u) << log.all();
    }

    std::vector<std::string> listed() {
        std::vector<std::string> ids;
        for (const auto& s : sites->getConnectionStatus().data) ids.push_back(s.vpnId);
        return ids;
    }

    VpnWebService& manager() { return parts->vpn(); }
};
using VpnStatusAfterEnd = VpnStatusEnd;

TEST_F(VpnStatusAfterEnd, DisconnectedVpnStaysListedWithoutItsIcons) {
    ASSERT_EQ(manager().disconnectVpn("vpnOn").code, 0) << log.all();
    auto states = sites->getConnectionStatus();
    ASSERT_EQ(states.code, 0);
    ASSERT_EQ(states.data.size(), 2u);
    EXPECT_EQ(states.data[0].vpnId, "vpnOn");
    EXPECT_EQ(states.data[0].status, VpnStatus::Disconnected);
    EXPECT_EQ(states.data[0].deviceName, "Office");
    // A disconnected entry keeps its id and device name but loses its access resource, which is
    // why the icon list below is empty.
    EXPECT_FALSE(states.data[0].accessResource);

    auto iconLookups = [this] { return countOf(log.all(), "[RESOURCE ICON] ensureIcons done"); };
    const size_t before = iconLookups();
    ASSERT_EQ(before, 1u) << log.all();
    auto icons = sites->getResourceIcons();
    EXPECT_EQ(icons.code, 0);
    EXPECT_TRUE(icons.data.empty());
    // An unchanged count of "ensureIcons done" lines shows that with no modelled devices listed,
    // getResourceIcons returns without a lookup.
    EXPECT_EQ(iconLookups(), before) << log.all();  // no key was asked for
}

TEST_F(VpnStatusAfterEnd, DeletedVpnIsGone) {
    ASSERT_EQ(testsupport::deleteAndWait(manager(), "vpnOff").code, 0) << log.all();
    EXPECT_EQ(listed(), std::vector<std::string>{"vpnOn"});
    ASSERT_EQ(testsupport::deleteAndWait(manager(), "vpnOn").code, 0) << log.all();
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(sites->getResourceIcons().data.empty());
    // Its status is no longer asked about either.
    EXPECT_TRUE(sites->getVpnStatus({{"vpnOn", kMac}}).data.empty());
    // After both deletions the status request carries an empty device list, showing the stored
    // rows went with the table entries.
    EXPECT_EQ(bodies("status").back()["deviceInfoList"], json::array());
}

}  // namespace
