// The levels of the service's log when the cloud is simply not reachable (a
// closed loopback port) against a cloud that answers with an error: the first
// is a warning naming the host, the second stays critical. Both answer the
// same codes to their callers.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/Properties.h"
#include "CloudParts.h"
#include "service/cloud/DeviceModelService.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/db/Database.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"
#include "service/core/http/LoopbackHttp.h"
#include "service/vpn/StunHostSource.h"
#include "test_support/LogCapture.h"
#include "test_support/LoopbackPort.h"
#include "test_support/TempDir.h"
#include "test_support/TestStorage.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LogCapture;

namespace {

class UnreachableCloud : public ::testing::Test {
protected:
    void SetUp() override {
        qlog::logger::setHandler(&log);
        qlog::logger::setLogLevel(qlog::LogLevel::Info);
        std::ofstream(dir.path() / "QuonService.properties")
            << deviceModelAccessKeySetting << "=TestModelAccessKey42\n"
            << deviceModelSigningKeySetting << "=VGVzdCBzaWduaW5nIGtleSAwMSE=\n";
    }
    void TearDown() override { qlog::logger::setHandler(nullptr); }

    // The cloud's three requests of a start and a connect: the device models
    // (directly and through the icon sync) and the STUN host, each by parts
    // of this test over `base`.
    void askTheCloud(const std::string& base) {
        CloudParts parts(dir.path() / "QuonService.properties", base);
        parts.endpoints.cloudBaseUrl = base;
        answers.push_back(parts.models.updateInfo().code);
        Database db(dir.path() / "vpn_client.db", testStorageFor(dir.path() / "vpn_client.db"));
        ResourceIconService icons(dir.path() / "icon_cache", db, parts.models, parts.http);
        EXPECT_FALSE(icons.pullUpdateInfo("", false));
        StunHostSource stun(parts.http, parts.settings, [&parts] { return parts.endpoints; }, {.fetchDelay = 0ms});
        stun.fetchStunUrl();
    }

    TempDir dir;
    LogCapture log;
    std::vector<int32_t> answers;
};

TEST_F(UnreachableCloud, IsAWarningNamingTheHostNotACriticalLine) {
    const int port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    askTheCloud("http://" + host);

    // The callers still learn that the request failed, as before.
    EXPECT_EQ(answers, std::vector<int32_t>{-1100013});
    EXPECT_EQ(log.levelOf("[DEVICE MODEL] updateInfo: cloud not reachable: " + host), qlog::LogLevel::Warning)
        << log.all();
    EXPECT_EQ(log.levelOf("[RESOURCE ICON] pullUpdateInfo: cloud not reachable: " + host), qlog::LogLevel::Warning)
        << log.all();
    EXPECT_EQ(log.levelOf("[CLOUD RES ERROR] cloud not reachable: " + host), qlog::LogLevel::Warning) << log.all();
    EXPECT_EQ(log.count("", qlog::LogLevel::Critical), 0u) << log.all();
    EXPECT_EQ(log.count("", qlog::LogLevel::Error), 0u) << log.all();
    EXPECT_FALSE(log.levelOf("Failed to create HTTP client")) << log.all();
}

TEST_F(UnreachableCloud, ACloudThatAnswersWithAnErrorStaysCritical) {
    LoopbackHttp cloud;
    cloud.server().set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        return httplib::Server::HandlerResponse::Handled;
    });
    askTheCloud(cloud.url(""));

    EXPECT_EQ(answers, std::vector<int32_t>{500});
    EXPECT_EQ(log.levelOf("[DEVICE MODEL] updateInfo http error: HTTP Error: 500"), qlog::LogLevel::Critical)
        << log.all();
    EXPECT_EQ(log.levelOf("[RESOURCE ICON] pullUpdateInfo failed: HTTP Error: 500"), qlog::LogLevel::Critical)
        << log.all();
    EXPECT_EQ(log.levelOf("[CLOUD RES ERROR] HTTP Error: 500"), qlog::LogLevel::Critical) << log.all();
    EXPECT_FALSE(log.levelOf("not reachable")) << log.all();
}

}  // namespace
