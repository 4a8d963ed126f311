#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "service/core/settings/AppSettings.h"
#include "service/core/settings/Constants.h"
#include "service/core/log/Logging.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

namespace {
struct Capture : web::ILogHandler {
    std::vector<std::string> lines;
    void log(const std::string& m, web::LogLevel) override { lines.push_back(m); }
};

// Settings with overrides for production and staging, keys for both kinds.
struct SettingsFixture : ::testing::Test {
    TempDir dir;
    Capture cap;
    fs::path oldCwd = fs::current_path();
    void SetUp() override {
        std::ofstream(dir.path() / "QuonService.properties")
            << "cloud.production.baseUrl=https://127.0.0.1:9443\n"
               "cloud.staging.baseUrl=https://stage.i.ardenta.example/\n"
               "cloud.accessKey.production=PRODKEY\n"
               "cloud.accessKey.nonProduction=TESTKEY\n";
        ProgramSettings::instance().useFile(dir.path() / "QuonService.properties");
        fs::current_path(dir.path());
        web::logger::setHandler(&cap);
        web::logger::setLogLevel(web::LogLevel::Critical);
    }
    void TearDown() override {
        fs::current_path(oldCwd);
        web::logger::setHandler(nullptr);
    }
    void writeMainLog(const std::string& text) { std::ofstream(dir.path() / "mainLog.properties") << text; }
};
}  // namespace

TEST_F(SettingsFixture, EnvironmentTable) {
    struct Case {
        const char* value;
        int32_t env;
    } cases[] = {
        {"BETA", ENV_BETA}, {"staging beta", ENV_BETA}, {"Alpha", ENV_ALPHA}, {"STAGING", ENV_STAGING},
        {"production", ENV_PRODUCTION}, {"", ENV_PRODUCTION}, {"gamma", ENV_PRODUCTION},
    };
    for (const auto& c : cases) {
        applyEnvironment({{"ENVIRONMENT", c.value}});
        EXPECT_EQ(currentEnvironment, c.env) << c.value;
    }
    applyEnvironment({});
    EXPECT_EQ(currentEnvironment, ENV_PRODUCTION);
    EXPECT_EQ(cloudBaseUrl, "https://127.0.0.1:9443");
    EXPECT_EQ(cloudHost, "127.0.0.1:9443");
    EXPECT_EQ(cloudAccessKey, "PRODKEY");
    EXPECT_EQ(commonDataBaseUrl, "https://commondata.ardenta.example");
    EXPECT_EQ(AppSettings::getInstance().firmwareApiBaseUrl(), "https://firmware.ardenta.example");
    applyEnvironment({{"ENVIRONMENT", "staging"}});
    EXPECT_EQ(cloudHost, "stage.i.ardenta.example");
    EXPECT_EQ(cloudAccessKey, "TESTKEY");
    EXPECT_EQ(commonDataBaseUrl, "https://commondata-beta.ardenta.example");
    EXPECT_EQ(AppSettings::getInstance().firmwareApiBaseUrl(), "https://firmware-beta.ardenta.example");
}

TEST_F(SettingsFixture, LogLevelTable) {
    struct Case {
        const char* value;
        web::LogLevel level;
    } cases[] = {
        {"debug", web::LogLevel::Info}, {"TRACE,INFO", web::LogLevel::Info}, {"warning", web::LogLevel::Warning},
        {"ERROR", web::LogLevel::Error}, {"FATAL", web::LogLevel::Critical},
    };
    for (const auto& c : cases) {
        web::logger::setLogLevel(web::LogLevel::Critical);
        applyLogLevel({{logLevelKey, c.value}});
        EXPECT_EQ(web::logger::get_current_log_level(), c.level) << c.value;
    }
    web::logger::setLogLevel(web::LogLevel::Error);
    applyLogLevel({{logLevelKey, "nothing"}});
    EXPECT_EQ(web::logger::get_current_log_level(), web::LogLevel::Error);
    applyLogLevel({{logLevelKey + " ", "INFO"}});  // a blank before '=' is part of the key
    EXPECT_EQ(web::logger::get_current_log_level(), web::LogLevel::Error);
}

TEST_F(SettingsFixture, LoadLogConfigFromFile) {
    writeMainLog("ENVIRONMENT=STAGING\r\n");
    loadLogConfig();
    EXPECT_EQ(web::logger::get_current_log_level(), web::LogLevel::Critical);
    EXPECT_EQ(currentEnvironment, ENV_STAGING);

    writeMainLog(logLevelKey + "=INFO\nENVIRONMENT=beta\n");
    loadLogConfig();
    EXPECT_EQ(web::logger::get_current_log_level(), web::LogLevel::Info);
    EXPECT_EQ(currentEnvironment, ENV_BETA);
    ASSERT_GE(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[cap.lines.size() - 2], "[VPN] Using log level INFO successfully");
    EXPECT_EQ(cap.lines.back(), "[VPN] Using environment BETA successfully");
}

TEST_F(SettingsFixture, MissingFileKeepsCriticalAndEnvironment) {
    applyEnvironment({{"ENVIRONMENT", "ALPHA"}});
    web::logger::setLogLevel(web::LogLevel::Critical);
    loadLogConfig();
    EXPECT_EQ(currentEnvironment, ENV_ALPHA);
    EXPECT_EQ(web::logger::get_current_log_level(), web::LogLevel::Critical);
    ASSERT_FALSE(cap.lines.empty());
    EXPECT_EQ(cap.lines.back(), "[VPN] Failed to load log config");
}

TEST(AppSettingsInitial, VersionAndConstants) {
    EXPECT_EQ(AppSettings::getInstance().latestVersion(), QUON_VERSION);
    EXPECT_EQ(AppSettings::getInstance().downloadUrl(), "");
    EXPECT_EQ(validateForSoftwarePath.rfind("/ovk/v1/validateForSoftware?model=default&hwId=", 0), 0u);
    EXPECT_TRUE(validateForSoftwarePath.ends_with("deviceType=VELMAR.TREVAD.CLIENTSOFTWARE"));
    EXPECT_TRUE(firmwareListPath.ends_with("&user=default&deviceId=default&deviceToken=default"));
    // Without a configuration the common-data service starts on its beta endpoint.
    EXPECT_EQ(commonDataBaseUrl, "https://commondata-beta.ardenta.example");
    EXPECT_EQ(currentEnvironment, ENV_PRODUCTION);
}
