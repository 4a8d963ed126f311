/*
 * Tests settings loading through ServiceSettings and the free helpers. The fixture writes
 * QuonService.properties with production and staging base URLs and keys, and each test writes
 * mainLog.properties into the same folder. load builds a fresh ServiceSettings that reads both
 * files, so successive calls see the latest file. Log lines go to a Capture handler installed in
 * SetUp and detached in TearDown. The transitional test also changes the working directory and the
 * process-wide endpoint globals, and puts them back at the end.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "service/core/log/Logging.h"
#include "service/core/settings/AppSettings.h"
#include "service/core/settings/Constants.h"
#include "service/core/settings/ServiceSettings.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

namespace {
// Keeps each logged message in order; the tests compare the last ones.
struct Capture : web::ILogHandler {
    std::vector<std::string> lines;
    void log(const std::string& m, web::LogLevel) override { lines.push_back(m); }
};

// Settings with overrides for production and staging, keys for both kinds.
struct SettingsFixture : ::testing::Test {
    TempDir dir;
    Capture cap;
    // Built in SetUp only after the file it reads has been written.
    std::unique_ptr<ProgramSettings> properties;
    void SetUp() override {
        std::ofstream(dir.path() / "QuonService.properties")
            << "cloud.production.baseUrl=https://127.0.0.1:9443\n"
               "cloud.staging.baseUrl=https://stage.i.ardenta.example/\n"
               "cloud.accessKey.production=PRODKEY\n"
               "cloud.accessKey.nonProduction=TESTKEY\n"
               "deviceModel.accessKey=MODELKEY\n";
        properties = std::make_unique<ProgramSettings>(dir.path() / "QuonService.properties");
        web::logger::setHandler(&cap);
        // Critical is the baseline that later tests expect to stay when no log level is given.
        web::logger::setLogLevel(web::LogLevel::Critical);
    }
    // cap dies with the fixture, so the logger must not keep pointing at it.
    void TearDown() override { web::logger::setHandler(nullptr); }
    void writeMainLog(const std::string& text) { std::ofstream(dir.path() / "mainLog.properties") << text; }
    ServiceSettings load() { return ServiceSettings(*properties, dir.path()); }
};
}  // namespace

// The cases show that case is ignored and that a value naming both staging and beta gives beta. An
// empty, unknown or absent value gives production.
TEST_F(SettingsFixture, EnvironmentTable) {
    struct Case {
        const char* value;
        int32_t env;
    } cases[] = {
        {"BETA", ENV_BETA}, {"staging beta", ENV_BETA}, {"Alpha", ENV_ALPHA}, {"STAGING", ENV_STAGING},
        {"production", ENV_PRODUCTION}, {"", ENV_PRODUCTION}, {"gamma", ENV_PRODUCTION},
    };
    for (const auto& c : cases) EXPECT_EQ(environmentOf({{"ENVIRONMENT", c.value}}), c.env) << c.value;
    EXPECT_EQ(environmentOf({}), ENV_PRODUCTION);
}

// A config file without ENVIRONMENT still counts as loaded and gives production.
TEST_F(SettingsFixture, EndpointsOfTheSelectedEnvironment) {
    writeMainLog("nothing=here\n");
    {
        ServiceSettings settings = load();
        EXPECT_TRUE(settings.logConfigLoaded());
        EXPECT_EQ(settings.environment(), ENV_PRODUCTION);
        const EnvironmentEndpoints& e = settings.endpoints();
        EXPECT_EQ(e.cloudBaseUrl, "https://127.0.0.1:9443");
        EXPECT_EQ(e.cloudHost, "127.0.0.1:9443");
        EXPECT_EQ(e.cloudAccessKey, "PRODKEY");
        // Production uses the data hosts without -beta; staging below switches both to -beta and
        // takes the nonProduction key.
        EXPECT_EQ(e.commonDataBaseUrl, "https://commondata.ardenta.example");
        EXPECT_EQ(e.firmwareApiBaseUrl, "https://firmware.ardenta.example");
        EXPECT_EQ(settings.key("deviceModel.accessKey"), "MODELKEY");
        // A key absent from the properties gives nullopt, not an empty string.
        EXPECT_EQ(settings.key("deviceModel.signingKey"), std::nullopt);
    }
    writeMainLog("ENVIRONMENT=staging\n");
    ServiceSettings staging = load();
    EXPECT_EQ(staging.environment(), ENV_STAGING);
    EXPECT_EQ(staging.endpoints().cloudHost, "stage.i.ardenta.example");
    EXPECT_EQ(staging.endpoints().cloudAccessKey, "TESTKEY");
    EXPECT_EQ(staging.endpoints().commonDataBaseUrl, "https://commondata-beta.ardenta.example");
    EXPECT_EQ(staging.endpoints().firmwareApiBaseUrl, "https://firmware-beta.ardenta.example");
}

// Values map onto the four levels: debug and TRACE,INFO both give Info, and FATAL gives Critical.
TEST_F(SettingsFixture, LogLevelTable) {
    struct Case {
        const char* value;
        web::LogLevel level;
    } cases[] = {
        {"debug", web::LogLevel::Info}, {"TRACE,INFO", web::LogLevel::Info}, {"warning", web::LogLevel::Warning},
        {"ERROR", web::LogLevel::Error}, {"FATAL", web::LogLevel::Critical},
    };
    for (const auto& c : cases) {
        // Reset before each case so that a value which changes nothing shows up as a mismatch.
        web::logger::setLogLevel(web::LogLevel::Critical);
        applyLogLevel({{logLevelKey, c.value}});
        EXPECT_EQ(web::logger::get_current_log_level(), c.level) << c.value;
    }
    web::logger::setLogLevel(web::LogLevel::Error);
    // An unknown value and, below, a key with a trailing blank both leave the level as it was.
    applyLogLevel({{logLevelKey, "nothing"}});
    EXPECT_EQ(web::logger::get_current_log_level(), web::LogLevel::Error);
    applyLogLevel({{logLevelKey + " ", "INFO"}});  // a blank before '=' is part of the key
    EXPECT_EQ(web::logger::get_current_log_level(), web::LogLevel::Error);
}

TEST_F(SettingsFixture, LogConfigFromTheProgramFolder) {
    // The CRLF ending must not stop STAGING from matching. With no level key, the level stays at
    // Critical.
    writeMainLog("ENVIRONMENT=STAGING\r\n");
    EXPECT_EQ(load().environment(), ENV_STAGING);
    EXPECT_EQ(web::logger::get_current_log_level(), web::LogLevel::Critical);

    writeMainLog(logLevelKey + "=INFO\nENVIRONMENT=beta\n");
    EXPECT_EQ(load().environment(), ENV_BETA);
    EXPECT_EQ(web::logger::get_current_log_level(), web::LogLevel::Info);
    ASSERT_GE(cap.lines.size(), 2u);
    // The level line is logged before the environment line.
    EXPECT_EQ(cap.lines[cap.lines.size() - 2], "[VPN] Using log level INFO successfully");
    EXPECT_EQ(cap.lines.back(), "[VPN] Using environment BETA successfully");
}

// Unlike a config file that lacks ENVIRONMENT, a missing file gives the production URL and key but
// the -beta common data host, and logConfigLoaded is false.
TEST_F(SettingsFixture, MissingLogConfigGivesProductionWithTheBetaCommonData) {
    web::logger::setLogLevel(web::LogLevel::Critical);
    ServiceSettings settings = load();
    EXPECT_FALSE(settings.logConfigLoaded());
    EXPECT_EQ(settings.environment(), ENV_PRODUCTION);
    EXPECT_EQ(settings.endpoints().cloudBaseUrl, "https://127.0.0.1:9443");
    EXPECT_EQ(settings.endpoints().cloudAccessKey, "PRODKEY");
    EXPECT_EQ(settings.endpoints().firmwareApiBaseUrl, "https://firmware.ardenta.example");
    EXPECT_EQ(settings.endpoints().commonDataBaseUrl, "https://commondata-beta.ardenta.example");
    EXPECT_EQ(web::logger::get_current_log_level(), web::LogLevel::Critical);
    ASSERT_FALSE(cap.lines.empty());
    EXPECT_EQ(cap.lines.back(), "[VPN] Failed to load log config");
}

// Transitional: loadLogConfig writes the process's endpoints only when the
// configuration was read (the other programs' parts still read them).
TEST_F(SettingsFixture, LoadLogConfigWritesTheProcessEndpointsOnlyFromARealConfiguration) {
    // The working directory, the environment and the endpoint globals are saved and restored at
    // the end, because loadLogConfig writes process-wide state that other tests read.
    const fs::path oldCwd = fs::current_path();
    const EnvironmentEndpoints saved = transitionalEndpoints();
    const int32_t savedEnvironment = currentEnvironment;
    ProgramSettings::instance().useFile(dir.path() / "QuonService.properties");
    // The fixture folder becomes the working directory for the loadLogConfig calls.
    fs::current_path(dir.path());

    writeMainLog("ENVIRONMENT=ALPHA\n");
    loadLogConfig();
    EXPECT_EQ(currentEnvironment, ENV_ALPHA);
    // ALPHA is non-production, so it takes the nonProduction key.
    EXPECT_EQ(cloudAccessKey, "TESTKEY");
    fs::remove(dir.path() / "mainLog.properties");
    // With the file removed the read fails, and the globals keep the ALPHA values from the
    // previous call.
    loadLogConfig();
    EXPECT_EQ(currentEnvironment, ENV_ALPHA);
    EXPECT_EQ(cloudBaseUrl, "https://vpn-alpha.i.ardenta.example");
    EXPECT_EQ(cap.lines.back(), "[VPN] Failed to load log config");

    fs::current_path(oldCwd);
    transitionalEndpoints() = saved;
    currentEnvironment = savedEnvironment;
}

// Only the prefixes and suffixes of the paths are pinned; their middle parts are left free.
TEST(Constants, FirmwarePaths) {
    EXPECT_EQ(validateForSoftwarePath.rfind("/ovk/v1/validateForSoftware?model=default&hwId=", 0), 0u);
    EXPECT_TRUE(validateForSoftwarePath.ends_with("deviceType=VELMAR.TREVAD.CLIENTSOFTWARE"));
    EXPECT_TRUE(firmwareListPath.ends_with("&user=default&deviceId=default&deviceToken=default"));
}
