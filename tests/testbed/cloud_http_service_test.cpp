// The service's cloud HTTP client pointed at the stand-in cloud through
// QuonService.properties: requests verified against the stand-in's CA named by
// tls.extraCaFile, and refused without it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "common/Properties.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/settings/Constants.h"
#include "service/core/settings/ServiceSettings.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kAccessKey = "c2FfatpoIPF0VSB1NXFwt5RlCGGxX8BchzHqAQloKBLeLPS=";

class CloudHttpServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        testca::writeFile(
            dir_.path() / "scenario.json",
            R"({"keys": {"cloudAccessKey": ")" + kAccessKey +
                R"("}, "stunHost": "stun.service.example",)"
                R"( "invitations": {"https://share.example/i/1": {"deviceName": "Home", "deviceType": "router",)"
                R"( "deviceMac": "AA:00:00:00:00:01", "encryptInfo": "enc-1", "icon": "home.png"}},)"
                R"( "files": {"home.png": {"text": "home icon"}}})");
        cloud_.start("cloud_control.py", {"--make-certs", (dir_.path() / "certs").string(), "--scenario",
                                          (dir_.path() / "scenario.json").string()});
        auto ca = cloud_.waitFor("ca ", 60s);
        ASSERT_TRUE(ca) << cloud_.errors();
        ca_ = *ca;
        // A port of 0 is taken to mean no listen line was reported.
        port_ = cloud_.port("listen ");
        ASSERT_NE(port_, 0) << cloud_.errors();
    }
    // Settings naming the stand-in as the production cloud, with or without its CA;
    // the endpoints are then taken as the environment selection takes them, and
    // the client is made over both.
    void useSettings(bool withCa) {
        std::string text = "cloud.production.baseUrl=https://127.0.0.1:" + std::to_string(port_) + "\n" +
                           "cloud.accessKey.production=" + kAccessKey + "\n" +
                           "tls.extraCaFile=" + (withCa ? ca_ : std::string()) + "\n";
        testca::writeFile(dir_.path() / "QuonService.properties", text);
        // The old client is dropped before the properties and settings it was made over are
        // replaced on the next lines.
        http_.reset();
        properties_ = std::make_unique<ProgramSettings>(dir_.path() / "QuonService.properties");
        settings_ = std::make_unique<ServiceSettings>(*properties_, dir_.path());
        http_ = std::make_unique<CloudHttpClient>(*properties_, settings_->endpoints());
        // The URL and key are read back from the endpoints rather than from the text above, so the
        // test also covers how the environment selection takes them.
        cloudBaseUrl_ = settings_->endpoints().cloudBaseUrl;
        accessKey_ = settings_->endpoints().cloudAccessKey;
    }

    OperationResponse<std::string> askStunHost() {
        RequestConfig config;
        config.headers = {{"Accept", "application/json"}, {"X-Client-Origin", "pc-win"}};
        config.contentType = "application/json";
        return http_->post(cloudBaseUrl_ + "/api/v1/app/ferroquay/stun",
                                 R"({"accessKey": ")" + accessKey_ + R"(", "version": "1.0"})", config);
    }

    TempDir dir_;
    StandIn cloud_;
    std::string ca_;
    int port_ = 0;
    std::unique_ptr<ProgramSettings> properties_;
    std::unique_ptr<ServiceSettings> settings_;
    std::unique_ptr<CloudHttpClient> http_;
    std::string cloudBaseUrl_;
    std::string accessKey_;
};

TEST_F(CloudHttpServiceTest, StunHostComesOverTlsVerifiedAgainstTheStandInsCa) {
    useSettings(true);
    auto r = askStunHost();
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(json::parse(r.data)["result"]["host"], "stun.service.example");
    EXPECT_EQ(cloud_.count("answer stun 200 0"), 1);
    json sent = json::parse(cloud_.all("http stun ").at(0));
    EXPECT_EQ(sent["headers"]["Content-Type"], "application/json");

    // The invitation import's two calls go to the same address.
    RequestConfig config;
    config.headers = {{"Accept", "application/json"}};
    config.contentType = "application/json";
    auto info = http_->post(cloudBaseUrl_ + "/api/v1/app/ferroquay/invitations/info",
                            R"({"clientId":"client-1","url":"https://share.example/i/1"})", config);
    ASSERT_EQ(info.code, 0) << info.message;
    json result = json::parse(info.data)["result"];
    EXPECT_EQ(result["encryptInfo"], "enc-1");
    auto icon = http_->get(result["deviceIconUrl"].get<std::string>());
    EXPECT_EQ(icon.code, 0) << icon.message;
    EXPECT_EQ(icon.data, "home icon");
}

TEST_F(CloudHttpServiceTest, WithoutTheExtraCaTheStandInIsRefused) {
    useSettings(false);
    auto r = askStunHost();
    // The "Request failed: " prefix shows the request itself failed, rather than an HTTP status
    // coming back.
    EXPECT_EQ(r.code, -1100013);
    EXPECT_EQ(r.message.rfind("Request failed: ", 0), 0u) << r.message;
    // The client refused the certificate within the handshake, so the
    // stand-in's side of it failed and no request came.
    EXPECT_TRUE(cloud_.waitFor("tls-failed "));
    EXPECT_EQ(cloud_.count("http "), 0);
}

}  // namespace
