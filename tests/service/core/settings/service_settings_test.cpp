/*
 * Tests ServiceSettings and its helpers against one folder holding QuonService.properties and
 * mainLog.properties. The first file carries production and staging URLs and keys; the second
 * picks the environment and the log level. Each load builds a new ServiceSettings from that
 * folder, so a changed or removed mainLog.properties shows on the next load. A LogCapture that
 * lives as long as the fixture records what loading logs. Further cases pin the endpoints for each
 * environment number, and how positiveSetting turns a settings value into a byte limit or its
 * fallback.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"
#include "service/core/settings/ServiceSettings.h"
#include "test_support/LogCapture.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using testsupport::LogCapture;

namespace {

// Settings with overrides for production and staging, keys for both kinds.
struct SettingsFixture : ::testing::Test {
    TempDir dir;
    // Install::Yes makes it collect the logger's lines without a separate setHandler call.
    LogCapture cap{LogCapture::Install::Yes};
    std::unique_ptr<ProgramSettings> properties;
    void SetUp() override {
        std::ofstream(dir.path() / "QuonService.properties")
            << "cloud.production.baseUrl=https://127.0.0.1:9443\n"
               "cloud.staging.baseUrl=https://stage.i.ardenta.example/\n"
               "cloud.accessKey.production=PRODKEY\n"
               "cloud.accessKey.nonProduction=TESTKEY\n"
               "deviceModel.accessKey=MODELKEY\n";
        // Constructed only once the file above is complete.
        properties = std::make_unique<ProgramSettings>(dir.path() / "QuonService.properties");
        // Tests expect this level to survive a config that has no level key.
        qlog::logger::setLogLevel(qlog::LogLevel::Critical);
    }
    void writeMainLog(const std::string& text) { std::ofstream(dir.path() / "mainLog.properties") << text; }
    ServiceSettings load() { return ServiceSettings(*properties, dir.path()); }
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
    // Case is ignored, and beta wins when staging and beta both appear. Empty, unknown and absent
    // values give production.
    for (const auto& c : cases) EXPECT_EQ(environmentOf({{"ENVIRONMENT", c.value}}), c.env) << c.value;
    EXPECT_EQ(environmentOf({}), ENV_PRODUCTION);
}

TEST_F(SettingsFixture, EndpointsOfTheSelectedEnvironment) {
    writeMainLog("nothing=here\n");
    {
        ServiceSettings settings = load();
        EXPECT_EQ(settings.environment(), ENV_PRODUCTION);
        const EnvironmentEndpoints& e = settings.endpoints();
        EXPECT_EQ(e.cloudBaseUrl, "https://127.0.0.1:9443");
        // cloudHost is cloudBaseUrl with the scheme stripped.
        EXPECT_EQ(e.cloudHost, "127.0.0.1:9443");
        EXPECT_EQ(e.cloudAccessKey, "PRODKEY");
        // Production keeps the plain hosts; staging below switches both data hosts to -beta and
        // uses TESTKEY.
        EXPECT_EQ(e.commonDataBaseUrl, "https://commondata.ardenta.example");
        EXPECT_EQ(e.firmwareApiBaseUrl, "https://firmware.ardenta.example");
    }
    writeMainLog("ENVIRONMENT=staging\n");
    ServiceSettings staging = load();
    EXPECT_EQ(staging.environment(), ENV_STAGING);
    // The staging override ends with a slash, which cloudHost drops.
    EXPECT_EQ(staging.endpoints().cloudHost, "stage.i.ardenta.example");
    EXPECT_EQ(staging.endpoints().cloudAccessKey, "TESTKEY");
    EXPECT_EQ(staging.endpoints().commonDataBaseUrl, "https://commondata-beta.ardenta.example");
    EXPECT_EQ(staging.endpoints().firmwareApiBaseUrl, "https://firmware-beta.ardenta.example");
}

TEST_F(SettingsFixture, LogLevelTable) {
    struct Case {
        const char* value;
        qlog::LogLevel level;
    } cases[] = {
        {"debug", qlog::LogLevel::Info}, {"TRACE,INFO", qlog::LogLevel::Info}, {"warning", qlog::LogLevel::Warning},
        {"ERROR", qlog::LogLevel::Error}, {"FATAL", qlog::LogLevel::Critical},
    };
    for (const auto& c : cases) {
        // Reset before each case so that a value which changes nothing fails the check.
        qlog::logger::setLogLevel(qlog::LogLevel::Critical);
        applyLogLevel({{logLevelKey, c.value}});
        EXPECT_EQ(qlog::logger::logLevel(), c.level) << c.value;
    }
    // Set to Error so that the unknown value and the blank-suffixed key below can be seen to leave
    // it alone.
    qlog::logger::setLogLevel(qlog::LogLevel::Error);
    applyLogLevel({{logLevelKey, "nothing"}});
    EXPECT_EQ(qlog::logger::logLevel(), qlog::LogLevel::Error);
    applyLogLevel({{logLevelKey + " ", "INFO"}});  // a blank before '=' is part of the key
    EXPECT_EQ(qlog::logger::logLevel(), qlog::LogLevel::Error);
}

TEST_F(SettingsFixture, LogConfigFromTheProgramFolder) {
    // A CRLF line end must still select STAGING.
    writeMainLog("ENVIRONMENT=STAGING\r\n");
    EXPECT_EQ(load().environment(), ENV_STAGING);
    EXPECT_EQ(qlog::logger::logLevel(), qlog::LogLevel::Critical);

    writeMainLog(logLevelKey + "=INFO\nENVIRONMENT=beta\n");
    EXPECT_EQ(load().environment(), ENV_BETA);
    EXPECT_EQ(qlog::logger::logLevel(), qlog::LogLevel::Info);
    // Copied once so that both checks read the same snapshot.
    const auto lines = cap.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[VPN] Using log level INFO successfully");
    EXPECT_EQ(lines.back(), "[VPN] Using environment BETA successfully");
}

TEST_F(SettingsFixture, MissingLogConfigGivesProductionWithTheBetaCommonData) {
    qlog::logger::setLogLevel(qlog::LogLevel::Critical);
    ServiceSettings settings = load();
    // A missing mainLog.properties still gives the production URL and key, but with the -beta
    // common data host, unlike a file that only lacks ENVIRONMENT.
    EXPECT_EQ(settings.environment(), ENV_PRODUCTION);
    EXPECT_EQ(settings.endpoints().cloudBaseUrl, "https://127.0.0.1:9443");
    EXPECT_EQ(settings.endpoints().cloudAccessKey, "PRODKEY");
    EXPECT_EQ(settings.endpoints().firmwareApiBaseUrl, "https://firmware.ardenta.example");
    EXPECT_EQ(settings.endpoints().commonDataBaseUrl, "https://commondata-beta.ardenta.example");
    EXPECT_EQ(qlog::logger::logLevel(), qlog::LogLevel::Critical);
    ASSERT_FALSE(cap.lines().empty());
    EXPECT_EQ(cap.lines().back(), "[VPN] Failed to load log config");
}

// The configuration of the program folder selects the environment, whatever
// the current directory holds; each start reads it anew, so a configuration
// removed since the last start gives production again.
TEST_F(SettingsFixture, EachStartReadsTheProgramFoldersConfiguration) {
    // A config in another folder asks for BETA. load must ignore it and read only dir.
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "mainLog.properties") << "ENVIRONMENT=BETA\n";

    writeMainLog("ENVIRONMENT=ALPHA\n");
    {
        ServiceSettings alpha = load();
        EXPECT_EQ(alpha.environment(), ENV_ALPHA);
        // This URL does not come from the properties file, which has no alpha entry; the host is
        // again the URL without its scheme.
        EXPECT_EQ(alpha.endpoints().cloudBaseUrl, "https://vpn-alpha.i.ardenta.example");
        EXPECT_EQ(alpha.endpoints().cloudHost, "vpn-alpha.i.ardenta.example");
        // ALPHA counts as non-production and so takes TESTKEY.
        EXPECT_EQ(alpha.endpoints().cloudAccessKey, "TESTKEY");
    }
    fs::remove(dir.path() / "mainLog.properties");
    // Cleared so that the failure line checked below can only come from the load after the
    // removal.
    cap.clear();
    ServiceSettings next = load();
    EXPECT_EQ(next.environment(), ENV_PRODUCTION);
    EXPECT_EQ(next.endpoints().cloudBaseUrl, "https://127.0.0.1:9443");
    EXPECT_EQ(next.endpoints().cloudAccessKey, "PRODKEY");
    EXPECT_TRUE(cap.contains("[VPN] Failed to load log config")) << cap.all();
}

// The endpoints of each environment with the settings' overrides and keys;
// an environment out of range is production.
TEST_F(SettingsFixture, EndpointsForEachEnvironment) {
    // Each row gives what endpointsFor should return for one environment number. The number 7 lies
    // outside the defined environments and gets production's values.
    struct Case {
        int32_t env;
        const char* cloudBaseUrl;
        const char* key;
        const char* commonData;
    } cases[] = {
        {ENV_ALPHA, "https://vpn-alpha.i.ardenta.example", "TESTKEY", "https://commondata-beta.ardenta.example"},
        {ENV_STAGING, "https://stage.i.ardenta.example/", "TESTKEY", "https://commondata-beta.ardenta.example"},
        {ENV_PRODUCTION, "https://127.0.0.1:9443", "PRODKEY", "https://commondata.ardenta.example"},
        {7, "https://127.0.0.1:9443", "PRODKEY", "https://commondata.ardenta.example"},
    };
    for (const auto& c : cases) {
        // Called with the fixture's properties directly, so no mainLog.properties is read.
        EnvironmentEndpoints e = endpointsFor(c.env, *properties);
        EXPECT_EQ(e.cloudBaseUrl, c.cloudBaseUrl) << c.env;
        EXPECT_EQ(e.cloudAccessKey, c.key) << c.env;
        EXPECT_EQ(e.commonDataBaseUrl, c.commonData) << c.env;
    }
}

TEST(Constants, FirmwarePaths) {
    EXPECT_EQ(validateForSoftwarePath.rfind("/ovk/v1/validateForSoftware?model=default&hwId=", 0), 0u);
    EXPECT_TRUE(validateForSoftwarePath.ends_with("deviceType=VELMAR.TREVAD.CLIENTSOFTWARE"));
    EXPECT_TRUE(firmwareListPath.ends_with("&user=default&deviceId=default&deviceToken=default"));
}

// A byte limit of the settings: a positive whole number, or the fallback
// (with one line naming the key when the value is there but unusable).
TEST(PositiveSetting, NumbersOrTheFallbackWithAReason) {
    // No line and an empty value fall back silently. Zero, a negative, a unit suffix and a value
    // beyond the uint64 range fall back with one Critical line.
    struct Case {
        const char* line;  // the settings file's line, "" for none
        uint64_t expected;
        bool logged;
    };
    // The 23-digit value exceeds 18446744073709551615, the largest uint64, so it must give the
    // fallback.
    for (const Case& c : {Case{"", 7, false}, Case{"limit=", 7, false}, Case{"limit=42", 42, false},
                          Case{"limit=0", 7, true}, Case{"limit=-5", 7, true}, Case{"limit=12kb", 7, true},
                          Case{"limit=99999999999999999999999", 7, true}}) {
        SCOPED_TRACE(c.line);
        // Each case gets a fresh folder and settings file, so one case's line cannot reach the
        // next.
        TempDir dir;
        std::ofstream(dir.path() / "s.properties") << c.line << "\n";
        ProgramSettings properties(dir.path() / "s.properties");
        // Installed after the settings are built, so logged reflects only the positiveSetting
        // call.
        LogCapture cap(LogCapture::Install::Yes);
        // 7 is the fallback, and "[TEST]" is the prefix that opens the logged line.
        EXPECT_EQ(positiveSetting(properties, "limit", 7, "[TEST]"), c.expected);
        EXPECT_EQ(cap.has("[TEST] limit is not a positive number; using 7", qlog::LogLevel::Critical), c.logged)
            << cap.all();
    }
}
