// The levels of the service's log when the cloud is simply not reachable (a
// closed loopback port) against a cloud that answers with an error: the first
// is a warning naming the host, the second stays critical. Both answer the
// same codes to their callers.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/Properties.h"
#include "CloudParts.h"
#include "service/cloud/DeviceModelService.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/db/Database.h"
#include "service/core/http/HttpService.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"
#include "service/core/http/LoopbackHttp.h"
#include "service/vpn/VpnWebService.h"
#include "test_support/LoopbackPort.h"
#include "test_support/WaitUntil.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class LevelCapture : public web::ILogHandler {
public:
    struct Line {
        web::LogLevel level;
        std::string text;
    };
    void log(const std::string& message, web::LogLevel level) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, message});
    }
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t count(web::LogLevel level) {
        size_t n = 0;
        for (const auto& l : lines()) n += l.level == level;
        return n;
    }
    // The level of the first line holding `part`, or nullopt.
    std::optional<web::LogLevel> levelOf(const std::string& part) {
        for (const auto& l : lines())
            if (l.text.find(part) != std::string::npos) return l.level;
        return std::nullopt;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    std::string all() {
        std::string out;
        for (const auto& l : lines()) out += std::to_string(static_cast<int>(l.level)) + " " + l.text + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

class UnreachableCloud : public ::testing::Test {
protected:
    void SetUp() override {
        web::logger::setHandler(&log);
        web::logger::setLogLevel(web::LogLevel::Info);
        std::ofstream(dir.path() / "QuonService.properties")
            << deviceModelAccessKeySetting << "=TestModelAccessKey42\n"
            << deviceModelSigningKeySetting << "=VGVzdCBzaWduaW5nIGtleSAwMSE=\n";
        ProgramSettings::instance().useFile(dir.path() / "QuonService.properties");
        reloadCloudTrustTable();
        VpnWebService::setStunFetchDelay(0ms);
    }
    void TearDown() override {
        VpnWebService::setStunFetchDelay(1h);
        cloudBaseUrl = savedCloud;
        ProgramSettings::instance().useFile(fs::path(QUON_SOURCE_DIR) / "service/core/settings/QuonService.properties");
        reloadCloudTrustTable();
        web::logger::setHandler(nullptr);
    }

    // The connection manager queues a STUN fetch when it is made: made once,
    // that fetch finished, so that the fetches of the tests run alone.
    VpnWebService& manager() {
        static bool settled = false;
        if (!settled) {
            cloudBaseUrl = "http://127.0.0.1:" + std::to_string(freeLoopbackPort());
            VpnWebService::getInstance();
            EXPECT_TRUE(waitUntil([&] { return log.levelOf("[CLOUD RES ERROR]").has_value(); }, 60s)) << log.all();
            // Past its last line, the fetch lets go of its lock.
            EXPECT_TRUE(waitUntil([&] {
                log.clear();
                VpnWebService::getInstance().fetchStunUrl();
                return log.levelOf("[CLOUD RES ERROR]").has_value();
            }, 60s));
            log.clear();
            settled = true;
        }
        return VpnWebService::getInstance();
    }

    // The cloud's three requests of a start and a connect: the device models
    // (directly and through the icon sync) and the STUN host.
    void askTheCloud(const std::string& base) {
        VpnWebService& vpn = manager();
        cloudBaseUrl = base;
        CloudParts parts(dir.path() / "QuonService.properties", base);
        answers.push_back(parts.models.updateInfo().code);
        Database db(dir.path() / "vpn_client.db");
        ResourceIconService icons(dir.path() / "icon_cache", db, parts.models, parts.http);
        EXPECT_FALSE(icons.pullUpdateInfo("", false));
        vpn.fetchStunUrl();
    }

    TempDir dir;
    LevelCapture log;
    std::vector<int32_t> answers;
    const std::string savedCloud = cloudBaseUrl;
};

TEST_F(UnreachableCloud, IsAWarningNamingTheHostNotACriticalLine) {
    const int port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    askTheCloud("http://" + host);

    // The callers still learn that the request failed, as before.
    EXPECT_EQ(answers, std::vector<int32_t>{-1100013});
    EXPECT_EQ(log.levelOf("[DEVICE MODEL] updateInfo: cloud not reachable: " + host), web::LogLevel::Warning)
        << log.all();
    EXPECT_EQ(log.levelOf("[RESOURCE ICON] pullUpdateInfo: cloud not reachable: " + host), web::LogLevel::Warning)
        << log.all();
    EXPECT_EQ(log.levelOf("[CLOUD RES ERROR] cloud not reachable: " + host), web::LogLevel::Warning) << log.all();
    EXPECT_EQ(log.count(web::LogLevel::Critical), 0u) << log.all();
    EXPECT_EQ(log.count(web::LogLevel::Error), 0u) << log.all();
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
    EXPECT_EQ(log.levelOf("[DEVICE MODEL] updateInfo http error: HTTP Error: 500"), web::LogLevel::Critical)
        << log.all();
    EXPECT_EQ(log.levelOf("[RESOURCE ICON] pullUpdateInfo failed: HTTP Error: 500"), web::LogLevel::Critical)
        << log.all();
    EXPECT_EQ(log.levelOf("[CLOUD RES ERROR] HTTP Error: 500"), web::LogLevel::Critical) << log.all();
    EXPECT_FALSE(log.levelOf("not reachable")) << log.all();
}

}  // namespace
