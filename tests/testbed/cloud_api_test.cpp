// The stand-in cloud's API for the service (testbed/cloud_control.py), spoken
// to over TLS verified against the CA it made: each endpoint's answer, the
// refusals of a wrong key, signature or body form, presigned icons that expire
// with the scenario clock, the installer and its variants, overrides, scenario
// switches and the report lines.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support/HttpsTestClient.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The scenario each case starts with; the keys, hosts, icon expiry of 600 seconds and the
// installer size of 70000 bytes are what the cases below expect back. The "lab" device has no icon
// and is offline; "office" has one and is online.
const std::string kScenario = R"({
  "keys": {"cloudAccessKey": "c3PpivFjhR0bhVJqpEQvgX83UVTcK2Qqh2Wgn3N0CFVmFbK=",
           "deviceModelAccessKey": "TestModelAccessKey12",
           "deviceModelSigningKey": "dGKrcPUqbBaznF1qEJlhrPHkQhJ=",
           "analyticsAccessKeyId": "0123456789abcdef0123456789abcdef",
           "analyticsAccessSecret": "fedcba9876543210fedcba9876543210"},
  "stunHost": "stun.test.example:3478",
  "invitations": {
    "https://share.example/i/office": {"deviceName": "Office", "deviceType": "router", "deviceMac": "AA:BB:CC:00:00:01",
                                       "encryptInfo": "enc-office", "icon": "office.png", "onlineStatus": 1},
    "https://share.example/i/lab": {"deviceName": "Lab", "deviceType": "nas", "deviceMac": "AA:BB:CC:00:00:02",
                                    "encryptInfo": "enc-lab", "onlineStatus": 0}},
  "files": {"office.png": {"text": "office icon bytes"}, "m1-small.png": {"text": "m1 small"},
            "m1-large.png": {"text": "m1 large"}},
  "catalogue": [{"model": "M1", "modelVersion": "2.0", "type": "router", "imgName": "m1",
                 "images": {"Small_Icon": "m1-small.png"}, "appImages": {"largeImage": "m1-large.png"}}],
  "iconExpires": 600,
  "firmware": {"version": "1.0.24", "releaseLog": "fixes", "size": 70000}
})";

const std::string kHwId = "5D2E8A0C7B41F3966A0D4C1E8B27F053";
const std::string kOemId = "C4E91B07D3A85F62E1C07B9D45F28A3E";
// The query the software-validation and firmware-list endpoints expect; fwVer is left empty on
// purpose of the form it checks.
const std::string kValidateQuery =
    "model=default&hwId=" + kHwId + "&hwVer=1.0&oemId=" + kOemId + "&fwVer=&deviceType=VELMAR.TREVAD.CLIENTSOFTWARE";

// Lower-case hex, two digits per byte: 0xAB gives "ab".
std::string hex(const unsigned char* p, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}
// HMAC of text under key, in lower-case hex; SHA-256 gives 64 characters.
std::string hmacHex(const EVP_MD* md, const std::string& key, const std::string& text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         out, &n);
    return hex(out, n);
}
// The MD5 digest in hex, or in base64: 16 bytes need ((16 + 2) / 3) * 4 = 24 characters, plus one
// for the terminating zero EVP_EncodeBlock writes, which the resize drops again.
std::string md5(const std::string& data, bool base64) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    if (!base64) return hex(out, n);
    std::string b(((n + 2) / 3) * 4 + 1, '\0');
    b.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b.data()), out, static_cast<int>(n))));
    return b;
}
// "%3A" becomes ':'; a '%' without two characters after it is kept as it stands.
std::string percentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}
// "https://127.0.0.1:PORT/path?query" -> "/path?query"
std::string target(const std::string& url) { return url.substr(url.find('/', std::string("https://").size())); }

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kJson = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
// The stun case "no origin" shows the X-Client-Origin field is required there.
const Headers kCloud = {
    {"Accept", "application/json"}, {"X-Client-Origin", "pc-win"}, {"Content-Type", "application/json"}};

class CloudApiTest : public ::testing::Test {
protected:
    // One throw-away CA for the whole suite, made by the stand-in itself.
    static void SetUpTestSuite() {
        // A static pointer so that the certificates live for the whole suite and are removed only
        // in TearDownTestSuite.
        certs_ = new TempDir;
        StandIn maker;
        // The same script run with --make-certs writes a CA and a server certificate naming the
        // extra addresses; MadeCertificateCoversLoopbackAndTheExtraAddresses checks them.
        maker.start("cloud_control.py", {"--make-certs", (certs_->path() / "certs").string(), "--san", "203.0.113.10",
                                         "--san", "cloud.lab.test", "--lifetime", "30"});
        // An assertion here only ends SetUpTestSuite; caPem_ would then stay empty and every
        // case's TLS check would fail.
        ASSERT_TRUE(maker.waitFor("listen ", 60s)) << maker.errors();
        caPem_ = readWholeFile(certs_->path() / "certs" / "ca.crt");
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }

    // Every case gets a fresh cloud process, so the report counts and the scenario clock start
    // anew.
    void SetUp() override { start(kScenario); }

    void start(const std::string& scenario, const std::vector<std::string>& extra = {}) {
        // Stops the running process first, so that a case may call start() again with other
        // arguments.
        cloud_.stop();
        testca::writeFile(dir_.path() / "scenario.json", scenario);
        std::vector<std::string> args = {"--cert",     (certs_->path() / "certs" / "server.crt").string(),
                                         "--key",      (certs_->path() / "certs" / "server.key").string(),
                                         "--scenario", (dir_.path() / "scenario.json").string(),
                                         "--idle",     "5"};
        args.insert(args.end(), extra.begin(), extra.end());
        cloud_.start("cloud_control.py", args);
        // Read from the process's "listen " line; 0 means no such line came.
        port_ = cloud_.port("listen ");
        ASSERT_NE(port_, 0) << cloud_.errors();
        // A new client each time, since the port changes with every start.
        client_ = std::make_unique<HttpsTestClient>(static_cast<uint16_t>(port_), caPem_);
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

    HttpTestResponse call(const std::string& method, const std::string& path, const std::string& body = {},
                          const Headers& headers = {}) {
        // An EXPECT rather than an ASSERT: a failed request gives an empty response with status 0,
        // and the case goes on to report what else is wrong.
        auto r = client_->request(method, path, body, headers);
        EXPECT_TRUE(r) << client_->lastError();
        return r ? *r : HttpTestResponse{};
    }
    json callJson(const std::string& method, const std::string& path, const std::string& body = {},
                  const Headers& headers = {}, int status = 200) {
        auto r = call(method, path, body, headers);
        EXPECT_EQ(r.status, status) << path << " " << r.body;
        // Parsed without exceptions, so a body that is not JSON gives a discarded value instead of
        // throwing.
        return json::parse(r.body, nullptr, false);
    }

    // Sends a message over the process's side channel and parses its answer the same way.
    json control(const json& message) { return json::parse(cloud_.sideMessage(message.dump()), nullptr, false); }

    // The query and Signature of a catalogue request, signed with `signingKey`.
    std::pair<std::string, std::string> updateInfoRequest(const std::string& accessKey, const std::string& signingKey) {
        // Only these five parameters, in this order, are signed; the two type parameters appended
        // after them are not, and reordering them is refused as a malformed request rather than as
        // a bad signature.
        std::string signedText = "currentVersion=5.15.24&accessKey=" + accessKey +
                                 "&timestamp=1765000000000&id=18446744073709551615&controllerVersion=6.3.0.79";
        return {"/api/secure/v4/devicemodeltemplate/updateInfo?" + signedText +
                    "&includeDataTypes=imageInfo&fullDataTypes=imageInfo",
                hmacHex(EVP_sha256(), signingKey, signedText)};
    }
    json catalogue() {
        // Signed with the scenario's access and signing keys, so this call is expected to succeed.
        auto [path, signature] = updateInfoRequest("TestModelAccessKey12", "dGKrcPUqbBaznF1qEJlhrPHkQhJ=");
        return callJson("GET", path, {}, {{"Accept", "application/json"}, {"Signature", signature}});
    }

    std::string analyticsAuthorization(const std::string& body, const std::string& keyId, const std::string& secret) {
        std::string ts = std::to_string(std::time(nullptr));
        // The signed text is the base64 MD5 of the body, the timestamp, the Id 7 and the path, one
        // per line; the Id in the header must be the same 7.
        std::string signature =
            hmacHex(EVP_sha1(), secret, md5(body, true) + "\n" + ts + "\n7\n/api/data/web/uploadBasicData");
        return "Id=7, Timestamp=" + ts + ", AccessKey=" + keyId + ", Signature=" + signature;
    }

    static TempDir* certs_;
    static std::string caPem_;
    TempDir dir_;
    StandIn cloud_;
    int port_ = 0;
    std::unique_ptr<HttpsTestClient> client_;
};
TempDir* CloudApiTest::certs_ = nullptr;
std::string CloudApiTest::caPem_;

TEST_F(CloudApiTest, StunAnswersTheHostOnlyForTheKeyInTheBlankedForm) {
    const std::string key = "c3PpivFjhR0bhVJqpEQvgX83UVTcK2Qqh2Wgn3N0CFVmFbK=";
    struct Case {
        const char* name;
        std::string body;
        Headers headers;
        int status;
        const char* refusal;
    };
    // Only the spaced form in this key order is accepted; the compact form and swapped keys are
    // refused with 400, an unknown key with 401.
    const Case cases[] = {
        {"right", R"({"accessKey": ")" + key + R"(", "version": "1.0"})", kCloud, 200, nullptr},
        {"compact", R"({"accessKey":")" + key + R"(","version":"1.0"})", kCloud, 400,
         "refused stun body is not written"},
        {"keys swapped", R"({"version": "1.0", "accessKey": ")" + key + R"("})", kCloud, 400,
         "refused stun body is not {"},
        {"wrong key", R"({"accessKey": "AAAA", "version": "1.0"})", kCloud, 401, "refused stun wrong access key"},
        {"no origin", R"({"accessKey": ")" + key + R"(", "version": "1.0"})", kJson, 400,
         "refused stun X-Client-Origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal still carries a JSON body, whose errorCode is the negated HTTP status.
        json j = callJson("POST", "/api/v1/app/ferroquay/stun", c.body, c.headers, c.status);
        if (c.status == 200) {
            EXPECT_EQ(j["errorCode"], 0);
            EXPECT_EQ(j["result"]["host"], "stun.test.example:3478");
        } else {
            EXPECT_EQ(j["errorCode"], -c.status);
            // Each refusal is reported exactly once, under its own reason.
            EXPECT_EQ(cloud_.count(c.refusal), 1);
        }
    }
    // Only the first case was answered.
    EXPECT_EQ(cloud_.count("answer stun 200 0"), 1);
}

TEST_F(CloudApiTest, InvitationInfoNamesTheDeviceAndItsIcon) {
    json j = callJson("POST", "/api/v1/app/ferroquay/invitations/info",
                      R"({"clientId":"client-1","url":"https://share.example/i/office"})", kCloud);
    EXPECT_EQ(j["errorCode"], 0);
    EXPECT_EQ(j["result"]["deviceName"], "Office");
    EXPECT_EQ(j["result"]["deviceType"], "router");
    EXPECT_EQ(j["result"]["deviceMac"], "AA:BB:CC:00:00:01");
    EXPECT_EQ(j["result"]["encryptInfo"], "enc-office");
    std::string iconUrl = j["result"]["deviceIconUrl"];
    // Icons are served by the same process, at its own address.
    EXPECT_EQ(iconUrl, base() + "/device-icons/office.png");
    auto icon = call("GET", target(iconUrl));
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.header("Content-Type"), "image/png");
    EXPECT_EQ(icon.body, "office icon bytes");

    // A device without an icon, an unknown link, and bodies of the wrong form.
    j = callJson("POST", "/api/v1/app/ferroquay/invitations/info",
                 R"({"clientId":"client-1","url":"https://share.example/i/lab"})", kCloud);
    EXPECT_EQ(j["result"]["deviceIconUrl"], "");
    j = callJson("POST", "/api/v1/app/ferroquay/invitations/info", R"({"clientId":"client-1","url":""})", kCloud);
    // An unknown link is answered with status 200 and an error code in the body.
    EXPECT_EQ(j["errorCode"], -501001);
    // The opposite rule to stun: here the spaced form is refused, as are keys out of order.
    callJson("POST", "/api/v1/app/ferroquay/invitations/info", R"({"clientId": "client-1", "url": "x"})", kCloud, 400);
    callJson("POST", "/api/v1/app/ferroquay/invitations/info", R"({"url":"x","clientId":"client-1"})", kCloud, 400);
    // A catalogue image is not served as a device icon.
    EXPECT_EQ(call("GET", "/device-icons/m1-small.png").status, 404);  // no invitation's icon
}

TEST_F(CloudApiTest, StatusListsTheKnownDevicesForACompactSortedBody) {
    const Headers headers = {{"X-Client-Origin", "pc-win"}, {"Content-Type", "application/json;charset=UTF-8"}};
    // The request lists the lab, the office twice and an unknown address; the answer keeps request
    // order, names each known address once and drops the unknown one.
    json j = callJson("POST", "/api/v1/app/ferroquay/status",
                      R"({"clientId":"c","deviceInfoList":[{"deviceMac":"AA:BB:CC:00:00:02","encryptInfo":"enc-lab"},)"
                      R"({"deviceMac":"AA:BB:CC:00:00:01","encryptInfo":"enc-office"},)"
                      R"({"deviceMac":"AA:BB:CC:00:00:01","encryptInfo":"stale"},)"
                      R"({"deviceMac":"FF:FF:FF:FF:FF:FF","encryptInfo":"x"}]})",
                      headers);
    EXPECT_EQ(j["errorCode"], 0);
    EXPECT_EQ(j["result"]["deviceStatusList"], json::parse(R"([{"deviceMac":"AA:BB:CC:00:00:02","onlineStatus":0},)"
                                                           R"({"deviceMac":"AA:BB:CC:00:00:01","onlineStatus":1}])"));
    j = callJson("POST", "/api/v1/app/ferroquay/status", R"({"clientId":"c","deviceInfoList":[]})", headers);
    EXPECT_EQ(j["result"]["deviceStatusList"], json::array());

    // encryptInfo before deviceMac breaks the ascending key order.
    callJson("POST", "/api/v1/app/ferroquay/status",
             R"({"clientId":"c","deviceInfoList":[{"encryptInfo":"enc-lab","deviceMac":"AA:BB:CC:00:00:02"}]})",
             headers, 400);
    // Spaces after the separators make the body not compact; each of the two refusals is counted
    // once.
    callJson("POST", "/api/v1/app/ferroquay/status", R"({"clientId": "c", "deviceInfoList": []})", headers, 400);
    EXPECT_EQ(cloud_.count("refused status keys not in ascending order"), 1);
    EXPECT_EQ(cloud_.count("refused status body is not compact"), 1);
}

// Each connect opens a new session; a device that registers again for it (the
// same private address) is named once: the answer is as long at the 500th
// connect as at the first.
TEST_F(CloudApiTest, VpnConfigNamesEachDeviceOnceHoweverManyConnectsCame) {
    const std::string connect =
        R"({"clientId":"client-1","deviceType":"pc","encryptInfo":"enc-office",)"
        R"("clientInfo":{"mac":"m","name":"n","version":"1"},)"
        R"("p2pInfo":{"natType":6,"priIp":"198.18.1.20","priPort":5000,"publicIpList":[{"pubIp":"198.51.100.2","pubPort":5000}]}})";
    const std::string device =
        R"({"natType":6,"priIp":"198.19.1.20","priPort":5000,"publicIpList":[{"pubIp":"192.0.2.2","pubPort":5000}]})";
    const std::string vpnConfig = R"({"clientId":"client-1","encryptInfo":"enc-office"})";
    // The body length of every answer; a list growing with each session would make the last longer
    // than the first.
    std::vector<size_t> sizes;
    for (int round = 1; round <= 500; ++round) {
        SCOPED_TRACE("connect " + std::to_string(round));
        ASSERT_EQ(callJson("POST", "/api/v1/app/ferroquay/connect", connect, kJson)["errorCode"], 0);
        // The remote device learns the new session as it registers.
        const json joined = json::parse(cloud_.sideMessage(device), nullptr, false);
        ASSERT_TRUE(joined.is_object()) << cloud_.errors();
        auto r = call("POST", "/api/v1/app/ferroquay/vpnConfig", vpnConfig, kJson);
        const json answer = json::parse(r.body, nullptr, false);
        ASSERT_EQ(answer.value("errorCode", -1), 0) << r.body;
        const json& ipList = answer["result"]["p2pInfo"]["ipList"];
        // One address, however many sessions were opened before.
        ASSERT_EQ(ipList.size(), 1u) << r.body.substr(0, 400);
        EXPECT_EQ(answer["result"]["p2pInfo"]["sessionId"], joined["sessionId"]);
        sizes.push_back(r.body.size());
    }
    EXPECT_EQ(sizes.front(), sizes.back());
}

TEST_F(CloudApiTest, CatalogueNeedsTheAccessKeyAndTheSignature) {
    json j = catalogue();
    EXPECT_EQ(j["code"], 0);
    ASSERT_EQ(j["data"]["imgInfos"].size(), 1u);
    const json& info = j["data"]["imgInfos"][0];
    EXPECT_EQ(info["model"], "M1");
    EXPECT_EQ(info["modelVersion"], "2.0");
    std::string small = info["imageBucketPathCollection"]["Small_Icon"];
    // A presigned URL on the process's own address; the expiry in its query is the scenario's
    // iconExpires.
    EXPECT_EQ(small.rfind(base() + "/model-icons/m1-small.png?", 0), 0u) << small;
    EXPECT_NE(small.find("&X-Amz-Expires=600&"), std::string::npos);
    EXPECT_TRUE(info["imageBucketPathAppCollection"].contains("largeImage"));

    struct Case {
        const char* name;
        std::string accessKey, signingKey;
        const char* refusal;
    };
    const Case cases[] = {
        {"wrong signature", "TestModelAccessKey12", "another signing key", "refused updateInfo wrong signature"},
        {"wrong access key", "AnotherAccessKey1234",
         "dGKrcPUqbBaznF1qEJlhrPHkQhJ=", "refused updateInfo wrong access key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [path, signature] = updateInfoRequest(c.accessKey, c.signingKey);
        // Both refusals share the status 401 and code -401; only the report line tells them apart.
        j = callJson("GET", path, {}, {{"Accept", "application/json"}, {"Signature", signature}}, 401);
        EXPECT_EQ(j["code"], -401);
        EXPECT_EQ(cloud_.count(c.refusal), 1);
    }
    auto [path, signature] = updateInfoRequest("TestModelAccessKey12", "dGKrcPUqbBaznF1qEJlhrPHkQhJ=");
    // The right request without a Signature field is refused too.
    callJson("GET", path, {}, {{"Accept", "application/json"}}, 401);  // no Signature header
    std::string reordered = path;
    reordered.replace(reordered.find("&includeDataTypes=imageInfo&fullDataTypes=imageInfo"), std::string::npos,
                      "&fullDataTypes=imageInfo&includeDataTypes=imageInfo");
    // The same signature, but the unsigned parameters swapped: refused as malformed with 400.
    callJson("GET", reordered, {}, {{"Accept", "application/json"}, {"Signature", signature}}, 400);
}

TEST_F(CloudApiTest, PresignedIconIsRefusedOnceTheScenarioClockPassesItsExpiry) {
    std::string url = catalogue()["data"]["imgInfos"][0]["imageBucketPathCollection"]["Small_Icon"];
    auto icon = call("GET", target(url));
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.body, "m1 small");
    std::string forged = target(url);
    // Changes the last character of the query (between '0' and '1' as needed), so the URL differs
    // and must be refused.
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_EQ(call("GET", forged).status, 403);

    // 590 of its 600 seconds: still good (the clock also runs on by itself, far less than 10 s here).
    EXPECT_EQ(control({{"control", "advance"}, {"seconds", 590}})["ok"], true);
    EXPECT_EQ(call("GET", target(url)).status, 200);
    // 590 + 10 reaches the 600 seconds of the URL's lifetime, so it is refused from here on.
    EXPECT_EQ(control({{"control", "advance"}, {"seconds", 10}})["ok"], true);
    EXPECT_EQ(call("GET", target(url)).status, 403);
    EXPECT_EQ(cloud_.count("refused modelIcon presigned URL expired"), 1);

    // A new catalogue answer is dated by the moved clock and works again.
    std::string fresh = catalogue()["data"]["imgInfos"][0]["imageBucketPathCollection"]["Small_Icon"];
    // The new URL differs because it is dated by the advanced clock.
    EXPECT_NE(fresh, url);
    EXPECT_EQ(call("GET", target(fresh)).status, 200);
}

TEST_F(CloudApiTest, FirmwareServiceNamesItselfAndServesTheInstallerWithItsMd5) {
    const std::string deviceInfo =
        R"({"deviceType":"VELMAR.TREVAD.CLIENTSOFTWARE","deviceModel":"default","hwId":")" + kHwId +
        R"(","deviceHwVer":"default","fwVer":"","fwId":"","controllerVersion":"","trevadcId":"xxx","oemId":")" +
        kOemId + R"(","deviceName":"default","deviceMac":"default"})";
    json j = callJson("POST", "/ovk/v1/validateForSoftware?" + kValidateQuery, deviceInfo, kJson);
    // Both service addresses point back at this process, so the client's later calls come here.
    EXPECT_EQ(j["result"]["serverUrlV2"], base());
    EXPECT_EQ(j["result"]["serverUrl"], base());
    // A body without the expected fields is refused.
    callJson("POST", "/ovk/v1/validateForSoftware?" + kValidateQuery, R"({"deviceType":"x"})", kJson, 400);
    // A query without the validation parameters is refused.
    callJson("POST", "/ovk/v1/validateForSoftware?model=default", deviceInfo, kJson, 400);

    const std::string listPath =
        "/v1/firmware/batchGetSecureFwList?" + kValidateQuery + "&user=default&deviceId=default&deviceToken=default";
    const std::string query = R"({"queryList":[{"hwId":")" + kHwId + R"(","oemId":")" + kOemId +
                              R"(","currentFwVer":"1.0.23","fwId":"","locale":"en_US"}],"bizId":"xxx"})";
    j = callJson("POST", listPath, query, kJson);
    EXPECT_EQ(j["error_code"], 0);
    const json& fw = j["result"]["fwList"][0];
    EXPECT_EQ(fw["fwVer"], "1.0.24");
    EXPECT_EQ(fw["fwReleaseLog"], "fixes");
    std::string secureUrl = fw["fwSecureUrl"];
    // The installer address must come percent-encoded, so none of these characters may appear raw.
    EXPECT_EQ(secureUrl.find_first_of(":/?&="), std::string::npos) << "percent-encoded: " << secureUrl;
    std::string installerUrl = percentDecode(secureUrl);
    EXPECT_EQ(installerUrl.rfind(base() + "/firmware/", 0), 0u) << installerUrl;

    auto installer = call("GET", target(installerUrl));
    EXPECT_EQ(installer.status, 200);
    // The length is the scenario's firmware size.
    EXPECT_EQ(installer.header("Content-Length"), "70000");
    EXPECT_EQ(installer.body.size(), 70000u);
    // fwMd5 is the hex MD5 of the bytes actually served.
    EXPECT_EQ(md5(installer.body, false), fw["fwMd5"]);

    // The variants of the installer download.
    struct Case {
        const char* variant;
        int status;
        const char* length;
        bool md5Matches;
    };
    const Case cases[] = {
        {"404", 404, "0", false}, {"wrongBytes", 200, "70000", false}, {"oversize", 200, "4294967296", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        json scenario = json::parse(kScenario);
        scenario["firmware"]["variant"] = c.variant;
        // Swaps the scenario in the running process, so the installer address stays the same.
        ASSERT_EQ(control({{"control", "scenario"}, {"scenario", scenario}})["ok"], true);
        HttpsTestClient fresh(static_cast<uint16_t>(port_), caPem_);
        // A raw request on a fresh connection, so that only the head of the answer is read and
        // checked.
        ASSERT_TRUE(fresh.sendRaw("GET " + target(installerUrl) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        auto head = fresh.readResponse(true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, c.status);
        EXPECT_EQ(head->header("Content-Length"), c.length);
        if (std::string(c.variant) == "wrongBytes") {
            // Only this variant's body is read through, to show its bytes do not match the
            // announced MD5.
            auto r = call("GET", target(installerUrl));
            EXPECT_EQ(r.body.size(), 70000u);
            EXPECT_NE(md5(r.body, false), fw["fwMd5"]);
        }
    }
}

TEST_F(CloudApiTest, AnalyticsUploadNeedsAValidXAuthorization) {
    const std::string body =
        R"({"el":[{"ct":1,"eid":"vpnInfo","ep":{},"usi":"u"}],"pclt":"app.windows.quon","sr":"Windows",)"
        R"("srp":{"apn":"Vesk VPN"},"uvi":"UUID"})";
    const std::string keyId = "0123456789abcdef0123456789abcdef", secret = "fedcba9876543210fedcba9876543210";
    struct Case {
        const char* name;
        std::string authorization;
        int status;
    };
    // Each wrong case changes one input of the signature; the timestamp is the current time when
    // the cases are built.
    const Case cases[] = {
        {"right", analyticsAuthorization(body, keyId, secret), 200},
        {"wrong secret", analyticsAuthorization(body, keyId, "00000000000000000000000000000000"), 401},
        {"wrong key id", analyticsAuthorization(body, "ffffffffffffffffffffffffffffffff", secret), 401},
        {"signed another body", analyticsAuthorization(body + " ", keyId, secret), 401},
        {"missing", "", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers headers = {{"Content-Type", "application/json;charset=UTF-8"}};
        // The "missing" case sends no X-Authorization field at all.
        if (!c.authorization.empty()) headers.emplace_back("X-Authorization", c.authorization);
        json j = callJson("POST", "/api/data/web/uploadBasicData", body, headers, c.status);
        EXPECT_EQ(j["error_code"], c.status == 200 ? 0 : -401);
    }
    // Correctly signed, but the body lacks the expected fields, so it is refused with 400 rather
    // than 401.
    EXPECT_EQ(call("POST", "/api/data/web/uploadBasicData", R"({"uvi":"U","el":[]})",
                   {{"Content-Type", "application/json"},
                    {"X-Authorization", analyticsAuthorization(R"({"uvi":"U","el":[]})", keyId, secret)}})
                  .status,
              400);
}

TEST_F(CloudApiTest, ReportLinesCarryEachRequestAndCountItsKind) {
    const std::string key = "c3PpivFjhR0bhVJqpEQvgX83UVTcK2Qqh2Wgn3N0CFVmFbK=";
    const std::string body = R"({"accessKey": ")" + key + R"(", "version": "1.0"})";
    call("POST", "/api/v1/app/ferroquay/stun", body, kCloud);
    call("POST", "/api/v1/app/ferroquay/stun", body, kCloud);
    call("GET", "/nowhere?x=1");
    // One JSON report line per request, with the prefix naming the kind; the unknown path has its
    // own kind.
    auto lines = cloud_.all("http stun ");
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        json line = json::parse(lines[i]);
        // n counts the requests of the kind from 1.
        EXPECT_EQ(line["n"], i + 1);
        EXPECT_EQ(line["method"], "POST");
        EXPECT_EQ(line["path"], "/api/v1/app/ferroquay/stun");
        EXPECT_EQ(line["query"], "");
        EXPECT_EQ(line["headers"]["X-Client-Origin"], "pc-win");
        EXPECT_EQ(line["body"], body);
    }
    json unknown = json::parse(cloud_.all("http unknown ").at(0));
    EXPECT_EQ(unknown["path"], "/nowhere");
    // The report splits the query from the path.
    EXPECT_EQ(unknown["query"], "x=1");
    EXPECT_EQ(cloud_.count("answer unknown 404"), 1);
    // The counts from the side channel agree with the report lines.
    json counts = control({{"control", "counts"}})["counts"];
    EXPECT_EQ(counts["stun"], 2);
    EXPECT_EQ(counts["unknown"], 1);
}

TEST_F(CloudApiTest, OverridesAndScenarioSwitchesChangeTheAnswers) {
    const std::string body = R"({"accessKey": "c3RhbmQtaW4gdGVzdCBjbG91ZCBhY2Nlc3Mga2V5IDEyMzQ=", "version": "1.0"})";
    json scenario = json::parse(kScenario);
    scenario["stunHost"] = "other.stun.example";
    // Overrides are keyed by endpoint: "status" answers with a fixed status and body.
    scenario["overrides"]["status"] = {{"status", 503}, {"body", {{"errorCode", -503}}}};
    scenario["overrides"]["invitationInfo"] = {{"noAnswer", true}};
    ASSERT_EQ(control({{"control", "scenario"}, {"scenario", scenario}})["ok"], true);
    EXPECT_EQ(callJson("POST", "/api/v1/app/ferroquay/stun", body, kCloud)["result"]["host"], "other.stun.example");
    // The override answers even this bare request with its status and body.
    EXPECT_EQ(callJson("POST", "/api/v1/app/ferroquay/status", "{}", {}, 503)["errorCode"], -503);

    // A client with a short time-out, since the overridden endpoint never answers.
    HttpsTestClient patient(static_cast<uint16_t>(port_), caPem_, 500);
    EXPECT_FALSE(patient.request("POST", "/api/v1/app/ferroquay/invitations/info", "{}", kCloud));
    // The process reports that it gave no answer.
    EXPECT_TRUE(cloud_.waitFor("answer invitationInfo none"));

    // A scenario file, and a broken one that leaves the current scenario in place.
    testca::writeFile(dir_.path() / "second.json", R"({"stunHost": "third.stun.example"})");
    // A scenario may also be loaded from a file.
    EXPECT_EQ(control({{"control", "scenario"}, {"file", (dir_.path() / "second.json").string()}})["ok"], true);
    testca::writeFile(dir_.path() / "broken.json", R"({"invitations": {"x": {}}})");
    json refused = control({{"control", "scenario"}, {"file", (dir_.path() / "broken.json").string()}});
    // The broken file is refused, and the second scenario stays in place.
    EXPECT_EQ(refused["ok"], false);
    // The second scenario has the default keys, so the old key is refused now.
    EXPECT_EQ(call("POST", "/api/v1/app/ferroquay/stun", body, kCloud).status, 401);
}

TEST_F(CloudApiTest, KeysFromASettingsFileReplaceTheScenarios) {
    testca::writeFile(dir_.path() / "QuonService.properties",
                      "cloud.accessKey.production=FromTheSettingsFileFromTheSettingsFile0000=\n"
                      "cloud.accessKey.nonProduction=NotThisOne\n");
    // Restarts the process with the settings file; the production key from the file is the one
    // offered below.
    start(kScenario, {"--keys-from", (dir_.path() / "QuonService.properties").string()});
    json j = callJson("POST", "/api/v1/app/ferroquay/stun",
                      R"({"accessKey": "FromTheSettingsFileFromTheSettingsFile0000=", "version": "1.0"})", kCloud);
    EXPECT_EQ(j["result"]["host"], "stun.test.example:3478");
    // Keys the file does not carry stay the scenario's.
    EXPECT_EQ(catalogue()["code"], 0);
}

TEST_F(CloudApiTest, MadeCertificateCoversLoopbackAndTheExtraAddresses) {
    std::string pem = readWholeFile(certs_->path() / "certs" / "server.crt");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    // The certificate covers loopback and localhost as well as both --san values.
    EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert, "203.0.113.10", 0), 1);
    EXPECT_EQ(X509_check_host(cert, "cloud.lab.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
    // An address that was not given is not covered.
    EXPECT_NE(X509_check_ip_asc(cert, "203.0.113.11", 0), 1);
    X509_free(cert);
}

TEST(CloudStandInStart, AnUnreadableScenarioStopsItWithAReason) {
    TempDir dir;
    testca::writeFile(dir.path() / "bad.json", "{not json");
    StandIn cloud;
    cloud.start("cloud_control.py",
                {"--make-certs", (dir.path() / "certs").string(), "--scenario", (dir.path() / "bad.json").string()});
    // Waits up to 500 × 10 ms for the process to report an error.
    for (int i = 0; i < 500 && cloud.errors().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(cloud.errors().find("cannot read the scenario"), std::string::npos) << cloud.errors();
    // The process ended without ever listening.
    EXPECT_EQ(cloud.count("listen "), 0);
}

}  // namespace
