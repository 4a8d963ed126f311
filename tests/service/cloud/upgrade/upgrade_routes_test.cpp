// The upgrade routes behind the session-cookie gate over TLS on 127.0.0.1,
// against the stand-in cloud's firmware service (trusted through
// tls.extraCaFile); pushes read by a "/websocket" subscriber of the hub.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Properties.h"
#include "platform/Protect.h"
#include "service/cloud/SoftwareUpgradeController.h"
#include "service/cloud/SoftwareUpgradeService.h"
#include "service/core/db/Database.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/http/DownloadProgress.h"
#include "service/core/http/FileUtils.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/hub/WebsocketRoute.h"
#include "service/core/identity/SessionToken.h"
#include "service/core/settings/Constants.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"
#include "test_support/TestCert.h"
#include "test_support/WsTestClient.h"
#include "test_support/TestStorage.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The token is stored in the database in SetUp and sent as the session cookie with every call that
// carries one.
const std::string kToken = "UpgradeRoutesSessionToken0123456";
const std::string kInstaller = "stand-in installer\n";
// This is the expected digest of kInstaller in lower case. The firmware table offers its
// upper-case form and expects a file holding kInstaller to count as already downloaded.
const std::string kInstallerMd5 = "c99937b9913edb74f50ab42879000f36";
// These are the exact reply bodies for success and for an invalid parameter, compared byte for
// byte.
const std::string kSuccess = R"({"errorCode":0,"message":"success."})";
const std::string kInvalid = R"({"errorCode":-1102400,"message":"invalid parameter."})";
// This value is written to the properties file as the installer size limit. A download of one byte
// more must fail in FailedDownloadsLeaveNoFile.
constexpr int kMaxInstallerBytes = 4096;

// One stand-in cloud for the whole suite; each test sets its scenario.
struct Cloud {
    TempDir dir;
    StandIn process;
    // This is the CA file path that the cloud process prints after "ca ". SetUp writes it as
    // tls.extraCaFile.
    std::string ca;
    // This is the cloud process's HTTPS port, read from its "listen " line. It stays 0 when no
    // such line came.
    int port = 0;
    // A failure while starting is stored here instead of aborting the suite, so each test's SetUp
    // reports it.
    std::string error;
};
// It is created in SetUpTestSuite, deleted in TearDownTestSuite, and shared by every test of the
// suite.
Cloud* g_cloud = nullptr;

class UpgradeRoutesTest : public ::testing::Test {
protected:
    // This starts the cloud process, which makes its certificates under the suite's temporary
    // folder, and waits up to 60 seconds for its CA line. Failures are only recorded, because an
    // ASSERT here could not stop the individual tests.
    static void SetUpTestSuite() {
        g_cloud = new Cloud;
        g_cloud->process.start("cloud_control.py", {"--make-certs", (g_cloud->dir.path() / "certs").string()}, 200);
        auto ca = g_cloud->process.waitFor("ca ", 60s);
        if (!ca) {
            g_cloud->error = "no CA: " + g_cloud->process.errors();
            return;
        }
        g_cloud->ca = *ca;
        g_cloud->port = g_cloud->process.port("listen ");
        if (g_cloud->port == 0) g_cloud->error = "no port: " + g_cloud->process.errors();
    }
    static void TearDownTestSuite() {
        delete g_cloud;
        g_cloud = nullptr;
    }

    void SetUp() override {
        // ASSERT inside SetUp ends this test before anything else runs when the cloud process
        // never came up.
        ASSERT_TRUE(g_cloud->error.empty()) << g_cloud->error;
        // The settings file makes the HTTP client trust the cloud process's CA and caps the
        // installer size, so it must exist before the client reads it.
        testca::writeFile(dir_.path() / "QuonService.properties",
                          "tls.extraCaFile=" + g_cloud->ca + "\n" +
                              "download.maxInstallerBytes=" + std::to_string(kMaxInstallerBytes) + "\n");
        // The token is stored so that the cookie gate accepts kToken. The routes fail with 401 for
        // any other cookie.
        db_ = std::make_unique<Database>(dir_.path() / "vpn_client.db", testStorageFor(dir_.path() / "vpn_client.db"));
        token_ = std::make_unique<SessionToken>(*db_);
        ASSERT_TRUE(token_->set(kToken));
        // The installer path lies under the "program" folder given to the upgrade service. The
        // install push reports it relative to that folder as "./files/temp/...".
        installer_ = dir_.path() / "program" / "files" / "temp" / "Quon setup";
        endpoints_.firmwareApiBaseUrl = cloudBase();
        // The cloud process is shared by all tests, so each test starts from its default scenario
        // and one test's overrides never leak into the next.
        scenario(json::object());

        // The "/websocket" route speaks for the hub it was made over.
        app_.getMiddleware().bind([this] { return token_->current(); }, {});
        SoftwareUpgradeController::registerRoutes(app_, upgrade_);
        WebsocketRoute().registerRoutes(app_, hub_, PeerLinkPolicy{});
        app_.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert_.certPem, cert_.keyPem)).concurrency(4);
        running_ = app_.runAsync();
        ASSERT_TRUE(app_.waitForServerStart());
        // Port 0 lets the system pick a free port. Its number is only known after the start, so it
        // is handed to the middleware here.
        app_.getMiddleware().setServerPort(app_.port());
    }

    void TearDown() override {
        // The server is stopped, and the future of runAsync is awaited, before the members it uses
        // are destroyed.
        app_.stop();
        if (running_.valid()) running_.wait();
    }

    static std::string cloudBase() { return "https://127.0.0.1:" + std::to_string(g_cloud->port); }

    // Switches the stand-in to `s` (defaults for what it leaves out).
    static void scenario(const json& s) {
        // The scenario is sent as a control message. An empty answer parses as {} and so fails the
        // "ok" check below.
        std::string answer = g_cloud->process.sideMessage(json{{"control", "scenario"}, {"scenario", s}}.dump());
        // An ASSERT in this void helper only returns from the helper; the calling test goes on
        // after the failure is recorded.
        ASSERT_EQ(json::parse(answer.empty() ? "{}" : answer).value("ok", false), true) << answer;
    }

    HttpTestResponse call(const std::string& method, const std::string& path, const std::string& body = {},
                          bool withCookie = true) {
        HttpsTestClient c(app_.port(), cert_.certPem, 20000);
        std::vector<std::pair<std::string, std::string>> headers;
        if (withCookie) headers.push_back({"Cookie", "QuonSessionID=" + kToken});
        if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
        auto r = c.request(method, path, body, headers);
        EXPECT_TRUE(r.has_value()) << method << " " << path;
        // A failed request is recorded as a failure and answered with a default response, so the
        // caller's own checks still run.
        return r.value_or(HttpTestResponse{});
    }

    json check() {
        auto r = call("GET", "/api/v1/vpn/checkLastAppVersion");
        EXPECT_EQ(r.status, 200) << r.body;
        // With exceptions off, a body that is not JSON becomes a discarded value, which compares
        // unequal to any expected reply instead of throwing.
        return json::parse(r.body, nullptr, false);
    }

    HttpTestResponse install(const std::string& body) { return call("POST", "/api/v1/vpn/installSoftware", body); }

    // A "/websocket" connection subscribed to `topic`.
    std::unique_ptr<WsTestClient> subscriber(const std::string& topic) {
        // The first frame must be "o" and the subscribe must be confirmed with kSuccess. After
        // that, every further read is a push or the answer to a later request.
        auto c = std::make_unique<WsTestClient>(app_.port(), cert_.certPem, 20s);
        EXPECT_TRUE(c->connect("/websocket", {{"Cookie", "QuonSessionID=" + kToken}})) << c->lastError();
        EXPECT_EQ(c->read().value_or("<none>"), "o");
        c->sendText(json{{"method", "subscribe"}, {"topic", topic}}.dump());
        EXPECT_EQ(c->read().value_or("<none>"), kSuccess);
        return c;
    }

    // Nothing reached `c` since its last read: a connect sent now is answered next.
    static void expectNothingPushed(WsTestClient& c) {
        // If any push had arrived since the last read, read would return it instead of the connect
        // reply, and the comparison would fail.
        ASSERT_TRUE(c.sendText(R"({"method":"connect"})"));
        EXPECT_EQ(c.read().value_or("<none>"), kSuccess);
    }

    // Progress messages up to and including the final one (status 1 or 2).
    static std::vector<json> progressToTheEnd(WsTestClient& c) {
        std::vector<json> messages;
        // Reading stops at the first message whose status is not 0, or when no message comes. Each
        // push carries its data as a JSON string, so the data is parsed a second time.
        while (auto text = c.read()) {
            json push = json::parse(*text);
            EXPECT_EQ(push["topic"], kDownloadProgressTopic);
            messages.push_back(json::parse(push["data"].get<std::string>()));
            if (messages.back()["status"] != 0) break;
        }
        return messages;
    }

    // A check that stores the default scenario's version, MD5 and address, then a
    // download to its end; answers the final progress message.
    json checkAndDownload() {
        // The subscription is made before the check and the download, so no progress message can
        // be missed.
        auto progress = subscriber(kDownloadProgressTopic);
        check();
        EXPECT_EQ(call("GET", "/api/v1/vpn/downloadSoftware").body, kSuccess);
        auto messages = progressToTheEnd(*progress);
        // An empty result gives a null JSON, whose "status" matches no expected value.
        return messages.empty() ? json() : messages.back();
    }

    void writeInstaller(const std::string& bytes) {
        fs::create_directories(installer_.parent_path());
        testca::writeFile(installer_, bytes);
    }

    TempDir dir_;
    // Members are built in declaration order, and each one below uses those above it. The settings
    // read the properties path under dir_, the HTTP client uses settings_ and endpoints_, and the
    // upgrade service uses http_, hub_ and endpoints_.
    ProgramSettings settings_{dir_.path() / "QuonService.properties"};
    EnvironmentEndpoints endpoints_;
    CloudHttpClient http_{settings_, endpoints_};
    WebsocketContext hub_;
    SoftwareUpgradeService upgrade_{http_, hub_, endpoints_, dir_.path() / "program"};
    std::unique_ptr<Database> db_;
    std::unique_ptr<SessionToken> token_;
    // This reference into upgrade_ is valid because upgrade_ is declared, and so constructed,
    // before it.
    UpgradeState& state_ = upgrade_.state();
    TestCert cert_ = makeTestCert();
    web::App<SecurityHeadersMiddleware> app_;
    std::future<void> running_;
    fs::path installer_;
};

// The default scenario offers 1.0.24 against the running 1.0.23 and serves no installer
// beforehand, so hasDownload is false.
TEST_F(UpgradeRoutesTest, CheckReportsTheCloudsNewerVersionAndStoresIt) {
    json reply = check();
    EXPECT_EQ(reply, json::parse(R"({"errorCode":0,"message":"success.","result":{"currentVersion":"1.0.23",)"
                                 R"("hasDownload":false,"latestVersion":"1.0.24","needUpgrade":true,"releaseLog":""}})"));
    UpgradeState& s = state_;
    EXPECT_EQ(s.latestVersion(), "1.0.24");
    EXPECT_EQ(s.installerMd5(), kInstallerMd5);
    // rfind with position 0 is a prefix test. The download address is the cloud process's firmware
    // path plus a token query.
    EXPECT_EQ(s.downloadUrl().rfind(cloudBase() + "/firmware/quon-setup-1.0.24.exe?token=", 0), 0u) << s.downloadUrl();
    // The stand-in accepted both bodies and queries as the software's.
    EXPECT_EQ(g_cloud->process.count("answer validate 200 0"), g_cloud->process.count("http validate "));
    EXPECT_GE(g_cloud->process.count("answer firmwareList 200 0"), 1);
}

// A non-empty serverUrlV2 is preferred. The first case gives serverUrl a dead address on port 1 to
// show that it is then unused. When both are empty, missing or of the wrong type, the answer is -2
// with a general error message and only currentVersion.
TEST_F(UpgradeRoutesTest, ValidateAnswerChoosesTheFirmwareServer) {
    const std::string dead = "https://127.0.0.1:1";
    struct Case {
        json result;
        int code;
    } cases[] = {
        {{{"serverUrlV2", cloudBase()}, {"serverUrl", dead}}, 0},
        {{{"serverUrlV2", ""}, {"serverUrl", cloudBase()}}, 0},
        {{{"serverUrl", cloudBase()}}, 0},
        {{{"serverUrlV2", ""}, {"serverUrl", ""}}, -2},
        {json::object(), -2},
        {{{"serverUrl", 5}}, -2},
    };
    for (const auto& c : cases) {
        scenario({{"overrides", {{"validate", {{"body", {{"error_code", 0}, {"result", c.result}}}}}}}});
        json reply = check();
        EXPECT_EQ(reply["errorCode"], c.code) << c.result;
        if (c.code == 0) {
            EXPECT_EQ(reply["result"]["latestVersion"], "1.0.24") << c.result;
        } else {
            EXPECT_EQ(reply["message"], "system internal error.");
            EXPECT_EQ(reply["result"], json::parse(R"({"currentVersion":"1.0.23"})")) << c.result;
        }
    }
}

TEST_F(UpgradeRoutesTest, FirmwareListAnswerTable) {
    const std::string upperMd5 = "C99937B9913EDB74F50AB42879000F36";
    const json onlyCurrent = json::parse(R"({"currentVersion":"1.0.23"})");
    struct Case {
        std::string name;
        json body;
        bool installerPresent;
        int code;
        json result;
        // This field checks whether the check overwrote the stored latest version. Only readable
        // answers with a usable fwVer change it. The running version 1.0.23 is stored but marked
        // as needing no upgrade.
        std::string storedLatest;  // after the check, from "1.0.30"
    } cases[] = {
        {"no fwVer keeps the stored version", {{"result", {{"fwList", {{{"fwReleaseLog", "notes"}}}}}}}, false, 0,
         {{"currentVersion", "1.0.23"}, {"needUpgrade", false}, {"releaseLog", "notes"}}, "1.0.30"},
        {"the running version is not offered again", {{"result", {{"fwList", {{{"fwVer", "1.0.23"}}}}}}}, false, 0,
         {{"currentVersion", "1.0.23"}, {"latestVersion", "1.0.23"}, {"needUpgrade", false}, {"releaseLog", ""}},
         "1.0.23"},
        {"upper-case MD5 of the installer present",
         {{"result", {{"fwList", {{{"fwVer", "1.0.24"}, {"fwMd5", upperMd5}}}}}}}, true, 0,
         {{"currentVersion", "1.0.23"}, {"hasDownload", true}, {"latestVersion", "1.0.24"}, {"needUpgrade", true},
          {"releaseLog", ""}},
         "1.0.24"},
        {"MD5 of another installer", {{"result", {{"fwList", {{{"fwVer", "1.0.24"}, {"fwMd5", "00ff"}}}}}}}, true, 0,
         {{"currentVersion", "1.0.23"}, {"hasDownload", false}, {"latestVersion", "1.0.24"}, {"needUpgrade", true},
          {"releaseLog", ""}},
         "1.0.24"},
        {"two empty digests are no match", {{"result", {{"fwList", {{{"fwVer", "1.0.24"}, {"fwMd5", ""}}}}}}}, false,
         0,
         {{"currentVersion", "1.0.23"}, {"hasDownload", false}, {"latestVersion", "1.0.24"}, {"needUpgrade", true},
          {"releaseLog", ""}},
         "1.0.24"},
        {"isBeta as a boolean", {{"result", {{"fwList", {{{"fwVer", "1.0.24"}, {"isBeta", true}}}}}}}, false, -2,
         onlyCurrent, "1.0.30"},
        {"error_code set", {{"error_code", 7}, {"result", {{"fwList", {{{"fwVer", "1.0.24"}}}}}}}, false, -2,
         onlyCurrent, "1.0.30"},
        {"empty list", {{"result", {{"fwList", json::array()}}}}, false, -2, onlyCurrent, "1.0.30"},
        {"no list", {{"error_code", 0}}, false, -2, onlyCurrent, "1.0.30"},
    };
    // Each case starts with no installer file and a stored version of 1.0.30, so nothing is
    // carried over from the previous case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(installer_);
        if (c.installerPresent) writeInstaller(kInstaller);
        state_.setLatestVersion("1.0.30");
        scenario({{"overrides", {{"firmwareList", {{"body", c.body}}}}}});
        json reply = check();
        EXPECT_EQ(reply["errorCode"], c.code);
        EXPECT_EQ(reply["result"], c.result);
        EXPECT_EQ(state_.latestVersion(), c.storedLatest);
    }
}

TEST_F(UpgradeRoutesTest, CheckOfAnUnreachableCloudAnswersItsFailure) {
    endpoints_.firmwareApiBaseUrl = "https://127.0.0.1:1";
    // The unreachable cloud's code is passed through together with the current version. An address
    // with another scheme instead gives HTTP 500 with -2 and the full request URL in the message.
    json reply = check();
    EXPECT_EQ(reply["errorCode"], -1100013) << reply;
    EXPECT_EQ(reply["result"], json::parse(R"({"currentVersion":"1.0.23"})"));

    endpoints_.firmwareApiBaseUrl = "ftp://127.0.0.1";
    auto r = call("GET", "/api/v1/vpn/checkLastAppVersion");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"errorCode":-2,"message":"Invalid URL format: ftp://127.0.0.1/ovk/v1/validateForSoftware?)"
                      R"(model=default&hwId=5D2E8A0C7B41F3966A0D4C1E8B27F053&hwVer=1.0&oemId=)"
                      R"(C4E91B07D3A85F62E1C07B9D45F28A3E&fwVer=&deviceType=VELMAR.TREVAD.CLIENTSOFTWARE"})");
}

// The download address is percent-decoded, and a literal '+' becomes a space while %2B becomes
// '+'.
TEST_F(UpgradeRoutesTest, DownloadAddressIsDecoded) {
    scenario({{"overrides",
               {{"firmwareList",
                 {{"body", {{"result", {{"fwList", {{{"fwVer", "1.0.24"}, {"fwSecureUrl", "https%3A//h/a+b%2Bc"}}}}}}}}}}}}});
    check();
    EXPECT_EQ(state_.downloadUrl(), "https://h/a b+c");
}

// No check has stored an address yet, so the download is refused as an invalid parameter, although
// still with HTTP 200.
TEST_F(UpgradeRoutesTest, DownloadBeforeAnyCheckIsInvalid) {
    auto r = call("GET", "/api/v1/vpn/downloadSoftware");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kInvalid);
}

// The 3000 bytes stay under the 4096-byte cap. Every message before the last has status 0 with
// non-decreasing progress and ends at 100. The last has status 1, and the saved file has the
// checked digest and the full size.
TEST_F(UpgradeRoutesTest, DownloadPushesProgressAndLeavesTheCheckedInstaller) {
    scenario({{"firmware", {{"size", 3000}}}});
    auto progress = subscriber(kDownloadProgressTopic);
    check();
    EXPECT_EQ(call("GET", "/api/v1/vpn/downloadSoftware").body, kSuccess);
    auto messages = progressToTheEnd(*progress);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.back(), json::parse(R"({"downloadProgress":100,"status":1,"topic":")" +
                                           std::string(kDownloadProgressTopic) + "\"}"));
    int last = 0;
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
        EXPECT_EQ(messages[i]["status"], 0);
        EXPECT_GE(messages[i]["downloadProgress"].get<int>(), last);
        last = messages[i]["downloadProgress"];
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(calculateFileMD5(installer_), state_.installerMd5());
    EXPECT_EQ(fs::file_size(installer_), 3000u);
}

// An earlier installer is written before each case. A missing file afterwards therefore shows that
// a failed download removes even a file that was there before. Each failure ends with status 2 at
// progress 100.
TEST_F(UpgradeRoutesTest, FailedDownloadsLeaveNoFile) {
    // wrong bytes: the MD5 differs; oversize: a Content-Length beyond the limit;
    // larger: a true length beyond the limit; 404: no installer.
    const json cases[] = {{{"variant", "wrongBytes"}},
                          {{"variant", "oversize"}},
                          {{"size", kMaxInstallerBytes + 1}},
                          {{"variant", "404"}}};
    for (const auto& firmware : cases) {
        SCOPED_TRACE(firmware.dump());
        writeInstaller("an earlier installer");
        scenario({{"firmware", firmware}});
        json final = checkAndDownload();
        EXPECT_EQ(final["status"], 2);
        EXPECT_EQ(final["downloadProgress"], 100);
        EXPECT_FALSE(fs::exists(installer_));
    }
}

TEST_F(UpgradeRoutesTest, InstallerAddressesOutsideTheCloudAreRefused) {
    check();
    const std::string url = state_.downloadUrl();
    const std::string own = cloudBase() + "/firmware/";
    ASSERT_EQ(url.rfind(own, 0), 0u) << url;
    // `rest` keeps ":port/firmware/..." from just after the host, so only the host or the scheme
    // is swapped.
    const std::string rest = url.substr(std::string("https://127.0.0.1").size());
    // The stand-in's own installer, by another name of this machine or over plain http.
    for (const std::string& elsewhere : {"https://localhost" + rest, "http://127.0.0.1" + rest}) {
        SCOPED_TRACE(elsewhere);
        writeInstaller("an earlier installer");
        const int before = g_cloud->process.count("http installer ");
        auto progress = subscriber(kDownloadProgressTopic);
        state_.setDownloadUrl(elsewhere);
        EXPECT_EQ(call("GET", "/api/v1/vpn/downloadSoftware").body, kSuccess);
        auto messages = progressToTheEnd(*progress);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages.back()["status"], 2);
        EXPECT_FALSE(fs::exists(installer_));
        EXPECT_EQ(g_cloud->process.count("http installer "), before);
    }
    // From the cloud's own address it still comes.
    state_.setDownloadUrl(url);
    EXPECT_EQ(checkAndDownload()["status"], 1);
    EXPECT_TRUE(fs::exists(installer_));
}

// The installer is refused when the version was never checked, when there is no file, when the
// bytes are wrong, and when a symbolic link points to the right bytes. None of these may push
// anything to the install topic.
TEST_F(UpgradeRoutesTest, InstallHandsOverOnlyTheCheckedInstaller) {
    auto pushes = subscriber(kInstallTopic);
    // The checked version without a download, and before that without a check.
    EXPECT_EQ(install(R"({"latestVersion":"1.0.23"})").body, kInvalid);
    check();
    EXPECT_EQ(install(R"({"latestVersion":"1.0.24"})").body, kInvalid);
    // A file that is not the checked installer.
    writeInstaller("something else");
    EXPECT_EQ(install(R"({"latestVersion":"1.0.24"})").body, kInvalid);
    // A symbolic link to the right bytes is not handed over either.
    testca::writeFile(dir_.path() / "elsewhere", kInstaller);
    fs::remove(installer_);
    fs::create_symlink(dir_.path() / "elsewhere", installer_);
    EXPECT_EQ(install(R"({"latestVersion":"1.0.24"})").body, kInvalid);
    fs::remove(installer_);
    expectNothingPushed(*pushes);

    // After a real download, the file's mode is set to 0600. A successful install must then leave
    // it at 0755 and push the path relative to the program folder.
    EXPECT_EQ(checkAndDownload()["status"], 1);
    ::chmod(installer_.c_str(), 0600);
    // Another version than the checked one.
    EXPECT_EQ(install(R"({"latestVersion":"1.0.23"})").body, kInvalid);
    expectNothingPushed(*pushes);

    auto r = install(R"({"latestVersion":"1.0.24"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kSuccess);
    EXPECT_EQ(pushes->read().value_or("<none>"),
              json({{"data", "./files/temp/Quon setup"}, {"topic", kInstallTopic}}).dump());
    EXPECT_EQ(fs::status(installer_).permissions(), fs::perms(0755));
}

// A missing, null or unchecked version is answered as an invalid parameter with HTTP 200. A wrong
// type, a non-object or an unparsable body gives HTTP 500 with the parser's message.
TEST_F(UpgradeRoutesTest, InstallBodyTable) {
    struct Case {
        std::string body;
        int status;
        std::string reply;  // exact, or the start of the 500 message
    } cases[] = {
        {"{}", 200, kInvalid},
        {R"({"latestVersion":null})", 200, kInvalid},
        {R"({"latestVersion":"9.9.9"})", 200, kInvalid},
        {R"({"latestVersion":1})", 500, "type must be string, but is number"},
        {R"({"latestVersion":["1.0.23"]})", 500, "type must be string, but is array"},
        {"[]", 500, "request body is not a JSON object"},
        {"not json", 500, "parse error"},
        {"", 500, "parse error"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/vpn/installSoftware", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.reply) << c.body;
            continue;
        }
        json reply = json::parse(r.body);
        // A 500 reply holds exactly errorCode and message; the expected text only has to appear in
        // the message.
        EXPECT_EQ(reply.size(), 2u) << r.body;
        EXPECT_EQ(reply["errorCode"], -2);
        EXPECT_NE(reply["message"].get<std::string>().find(c.reply), std::string::npos) << r.body;
    }
}

// Each route answers only its own method, with 405 otherwise. Without the cookie, even the right
// method is refused with 401.
TEST_F(UpgradeRoutesTest, EachRouteHasItsOneMethodBehindTheGate) {
    EXPECT_EQ(call("GET", "/api/v1/vpn/installSoftware").status, 405);
    EXPECT_EQ(call("POST", "/api/v1/vpn/checkLastAppVersion", "{}").status, 405);
    EXPECT_EQ(call("POST", "/api/v1/vpn/downloadSoftware", "{}").status, 405);
    auto r = call("GET", "/api/v1/vpn/checkLastAppVersion", {}, false);
    EXPECT_EQ(r.status, 401);
}

}  // namespace
