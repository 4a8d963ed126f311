// The connection manager's settings operations on a private client database,
// registry folders and program folder; what they publish is read by a
// subscriber of the test's hub behind a TLS server on 127.0.0.1.
#include <csignal>
#include <fstream>

#include "platform/Registry.h"
#include "service/core/analytics/Analytics.h"
#include "service/core/analytics/AnalyticsSettings.h"
#include "service/core/http/FileUtils.h"
#include "service/core/util/Utils.h"
#include "service/vpn/VpnClientSettings.h"
#include "test_support/HubFixture.h"
#include "test_support/RawDb.h"
#include "test_support/VpnTestParts.h"

using namespace hubtest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Lives as long as the connection manager, which keeps its callback installed.

std::string push(const std::string& topic, const std::string& data) {
    // Builds the exact text a subscriber receives for one publish. nlohmann::json keeps object
    // keys sorted, so "data" always comes before "topic" in the dump, and the tests compare whole
    // strings against it.
    return json({{"data", data}, {"topic", topic}}).dump();
}

// The four bytes of a registry DWORD, little-endian.
std::string dword(uint32_t v) {
    // Byte i holds bits 8i to 8i+7 of v. For example, dword(0x100) gives the bytes 00 01 00 00,
    // and dword(1) gives 01 00 00 00.
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
}

// Every registry location and the locale folder are placed under the test's temporary directory,
// and the settings parts are built only after start(), because they are handed *hub.
class ClientSettings : public HubTest {
protected:
    void SetUp() override {
        // Ignoring SIGPIPE makes a write to a socket whose peer has closed return an error instead
        // of ending the test process.
        signal(SIGPIPE, SIG_IGN);
        HubTest::SetUp();

        platform::RegistryLocations locations;
        locations.localMachine = dir.path() / "hklm";
        locations.currentUser = dir.path() / "hkcu";
        locations.machineAutostart = dir.path() / "autostart-machine";
        locations.userAutostart = dir.path() / "autostart-user";
        locations.applications = dir.path() / "applications";

        // No locale variables, no locale file, no host name.
        SysInfoSources sources;
        sources.locale.etcFolder = dir.path() / "etc";
        sources.locale.environment = [](const std::string&) { return std::nullopt; };
        sources.computerName = [] { return std::nullopt; };
        start();
        testsupport::VpnTestOptions o;
        o.folder = dir.path();
        o.sysInfo = sources;
        o.registry = locations;
        parts = std::make_unique<testsupport::VpnTestParts>(*hub, o);
    }

    // The operations over the test's database and hub, with these system facts.
    void useSources(SysInfoSources sources) {
        // Only the system facts in the options passed to rebuild are replaced, so the rebuilt
        // parts use the same folder and registry locations as in SetUp.
        parts->rebuild([&](testsupport::VpnTestOptions& o) { o.sysInfo = std::move(sources); });
    }

    void TearDown() override {
        // The parts were built over *hub, so they are destroyed before the hub fixture tears down.
        parts.reset();
        HubTest::TearDown();
    }

    VpnClientSettings& service() { return parts->settings(); }
    Database& database() { return parts->db; }
    // The usage analytics whose consent the operations set.
    AnalyticsSettings& analyticsSettings() { return parts->analytics.settings(); }

    // This is reset explicitly in TearDown. Without that, dir, declared after it, would be
    // destroyed first and the parts would outlive their folder.
    std::unique_ptr<testsupport::VpnTestParts> parts;

    TempDir dir;
};

}  // namespace

// With no locale variables, no locale file, no host name, no theme value and no stored language,
// each field falls back to a fixed default: en-US and en_US for the languages, Unknown for the
// name, light for the theme.
TEST_F(ClientSettings, SysInfoDefaultsWithoutLocaleThemeOrHostName) {
    auto reply = service().getSysInfo();
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(bean2Json(reply), R"({"errorCode":0,"message":"success.","result":{"language":"en-US",)"
                                R"("pcName":"Unknown","pcType":"win","theme":"light","userLanguage":"en_US"}})");
}

TEST_F(ClientSettings, SysInfoReadsLocaleThemeHostAndStoredLanguage) {
    SysInfoSources sources;
    sources.locale.environment = [](const std::string& name) -> std::optional<std::string> {
        if (name == "LANG") return "de_DE.UTF-8";
        return std::nullopt;
    };
    sources.computerName = [] { return std::optional<std::string>("pc.office.example"); };
    sources.factsLifetime = std::chrono::milliseconds(0);  // gathered again at each read
    useSources(sources);
    ASSERT_TRUE(database().insertClientId("CLIENT-1"));  // the language lives in its row
    ASSERT_TRUE(database().setLanguage("ja_JP"));

    // This is the current-user key that getSysInfo reads the theme from. Each case below rewrites
    // its value.
    auto theme = parts->registry.open(platform::Hive::CurrentUser, kThemeKeyPath,
                                             platform::RegistryKey::Access::ReadWrite);
    ASSERT_TRUE(theme);
    // Only a 4-byte 0 is dark; a value of another size is unreadable, so light.
    struct Case {
        std::string value;
        const char* expected;
    } cases[] = {{dword(0), "dark"}, {dword(1), "light"}, {dword(0x100), "light"},
                 {std::string(3, '\0'), "light"}, {std::string(8, '\0'), "light"}};
    // Because the facts lifetime is zero, each getSysInfo sees the value just written. LANG
    // "de_DE.UTF-8" becomes "de-DE": the encoding suffix is dropped and the underscore becomes a
    // hyphen. userLanguage comes from the stored row ("ja_JP"), not from LANG.
    for (const auto& c : cases) {
        ASSERT_TRUE(theme->setString(kThemeValueName, c.value));
        auto reply = service().getSysInfo();
        EXPECT_EQ(reply.data, (SysInfo{"de-DE", c.expected, "pc.office.example", "win", "ja_JP"}))
            << bean2Json(reply);
    }
}

TEST_F(ClientSettings, UserExperienceIsTrueOnlyForAStoredExactTrue) {
    auto& analytics = analyticsSettings();
    EXPECT_FALSE(service().getUserExperience().data);  // before any set

    ASSERT_EQ(service().setUserExperience(true).code, 0);
    EXPECT_TRUE(service().getUserExperience().data);
    EXPECT_TRUE(analytics.isAllowed());
    RawDb raw(database().file());
    // Consent is stored as the text "true" in client_cache under the key userExperience. The
    // getter below compares against exactly this text.
    EXPECT_EQ(raw.one("SELECT data_value FROM client_cache WHERE data_key = 'userExperience'"), "true");

    ASSERT_EQ(service().setUserExperience(false).code, 0);
    EXPECT_FALSE(service().getUserExperience().data);
    EXPECT_FALSE(analytics.isAllowed());

    // Stored by another hand: read at the next start.
    for (const char* stored : {"TRUE", "1", "true "}) {
        // Each of these stored values differs from "true" only by case, form or a trailing space.
        // After the rebuild reads it, the value is not an exact match, so the consent is off.
        ASSERT_EQ(database().saveClientCache({{"userExperience", stored, std::nullopt}}), 0);
        parts->rebuild({});
        auto reply = service().getUserExperience();
        EXPECT_EQ(reply.code, 0);
        EXPECT_FALSE(reply.data) << stored;
    }
    // A false consent is serialised as the integer 0 under "enable", not as a JSON boolean.
    EXPECT_EQ(bean2Json(oneMemberReply<EnableResult>(service().getUserExperience())),
              R"({"errorCode":0,"message":"success.","result":{"enable":0}})");
}

TEST_F(ClientSettings, FailedDatabaseWritesAnswerTheirCodeAndChangeNothing) {
    auto& analytics = analyticsSettings();
    ASSERT_EQ(service().setUserExperience(true).code, 0);
    ASSERT_TRUE(analytics.isAllowed());

    RawDb raw(database().file());
    // Dropping both tables makes every later write to them fail inside the database.
    ASSERT_TRUE(raw.exec("DROP TABLE client_cache; DROP TABLE web_cache;"));

    auto consent = service().setUserExperience(false);
    EXPECT_LT(consent.code, 0);
    EXPECT_EQ(consent.message, "setUserExperience error");
    // The failed write leaves the analytics consent as it was before the call.
    EXPECT_TRUE(analytics.isAllowed());

    auto cache = service().setWebCache({{"k", "v", std::nullopt}});
    EXPECT_LT(cache.code, 0);
    EXPECT_EQ(cache.message, "setWebCache error");
    // A failure reply carries only the error code and message, with no result member.
    EXPECT_EQ(bean2Json(cache), R"({"errorCode":)" + std::to_string(cache.code) + R"(,"message":"setWebCache error"})");
}

TEST_F(ClientSettings, WebCacheKeepsWhatTheWebApplicationStores) {
    // Only "token" asks for needEncryption. Both entries are written in one call, and the reply is
    // the plain success text.
    auto saved = service().setWebCache({{"theme", "dark", std::nullopt}, {"token", "s3cret", true}});
    ASSERT_EQ(saved.code, 0);
    EXPECT_EQ(bean2Json(saved), kSuccess);

    // Entries read back carry no needEncryption; a missing key gives nothing.
    auto read = service().getWebCache({"token", "missing", "theme"});
    // Results follow the order of the requested keys. "missing" is left out entirely rather than
    // returned with an empty value.
    EXPECT_EQ(bean2Json(oneMemberReply<WebCacheResult>(read)),
              R"({"errorCode":0,"message":"success.","result":{"cacheData":[{"dataKey":"token","dataValue":"s3cret"},)"
              R"({"dataKey":"theme","dataValue":"dark"}]}})");
    RawDb raw(database().file());
    EXPECT_NE(raw.one("SELECT data_value FROM web_cache WHERE data_key = 'token'"), "s3cret");  // stored protected
}

TEST_F(ClientSettings, AutoBootIsOnOnlyForAReadableValueOfAtMost520Bytes) {
    // No autostart key exists yet, so there is nothing to read and the answer is off.
    EXPECT_FALSE(service().getAutoBoot().data);  // no key, no value

    auto run = parts->registry.open(platform::Hive::LocalMachine, kAutoStartKeyPath,
                                           platform::RegistryKey::Access::ReadWrite);
    ASSERT_TRUE(run);
    EXPECT_FALSE(service().getAutoBoot().data);  // key without the value

    struct Case {
        std::string value;
        bool expected;
    } cases[] = {{"/opt/Ardenta/Quon/Quon", true},
                 {"/" + std::string(519, 'q'), true},
                 {"/" + std::string(520, 'q'), false}};
    // The entry is read at the start: each value written here is seen by the next one.
    for (const auto& c : cases) {
        // Case lengths: "/" plus 519 characters is 520 bytes and counts as on; "/" plus 520 is 521
        // bytes and counts as off.
        ASSERT_TRUE(run->setString(kAutoStartValueName, c.value));
        // The entry is only read when the parts start, so a rebuild is needed before each
        // getAutoBoot.
        parts->rebuild({});
        auto reply = service().getAutoBoot();
        EXPECT_EQ(reply.code, 0);
        EXPECT_EQ(reply.data, c.expected) << c.value.size() << " bytes";
    }
    ASSERT_TRUE(run->setString(kAutoStartValueName, "/opt/Ardenta/Quon/Quon"));
    parts->rebuild({});
    // An enabled autostart is serialised as the integer 1 under "enable".
    EXPECT_EQ(bean2Json(oneMemberReply<EnableResult>(service().getAutoBoot())),
              R"({"errorCode":0,"message":"success.","result":{"enable":1}})");
    // Removing the value turns autostart off again after the next start.
    ASSERT_TRUE(run->deleteValue(kAutoStartValueName));
    parts->rebuild({});
    EXPECT_FALSE(service().getAutoBoot().data);
}

TEST_F(ClientSettings, DownloadLogPublishesTheBundleFolder) {
    auto desktop = subscriber({kOpenFolderTopic});

    // No logs folder: no bundle, nothing published.
    auto failed = service().downloadLog();
    // Without a logs folder, the call answers this code, its message and an empty path.
    EXPECT_EQ(failed.code, -1100011);
    EXPECT_EQ(failed.message, "Failed to copy logs");
    EXPECT_EQ(failed.data, "");
    expectNothingPending(*desktop);

    const fs::path logs = dir.path() / "program" / "logs";
    fs::create_directories(logs);
    std::ofstream(logs / "tools.log") << "service line\n";
    auto made = service().downloadLog();
    ASSERT_EQ(made.code, 0) << made.message;
    // The call answers a path relative to the program folder that starts with the expected prefix.
    // The next line reads the copied file at program folder plus that path.
    ASSERT_EQ(made.data.rfind("logs/Quon_Desktop_log_", 0), 0u) << made.data;
    EXPECT_EQ(readWholeFile(dir.path() / "program" / made.data / "tools.log"), "service line\n");
    // The open-folder publish carries the same relative path that the reply holds.
    EXPECT_EQ(desktop->read().value_or("<none>"), push(kOpenFolderTopic, made.data));
    EXPECT_EQ(bean2Json(oneMemberReply<LogPathResult>(made)),
              R"({"errorCode":0,"message":"success.","result":{"path":")" + made.data + R"("}})");
}

TEST_F(ClientSettings, OpenLicensePublishesTheWordLicense) {
    auto desktop = subscriber({kOpenFolderTopic});
    auto reply = service().openLicense();
    EXPECT_EQ(bean2Json(reply), kSuccess);
    // The data published for the licence is the single word license, not a path.
    EXPECT_EQ(desktop->read().value_or("<none>"), push(kOpenFolderTopic, "license"));
}

TEST_F(ClientSettings, OpenUrlPublishesOnlyWebAddresses) {
    auto desktop = subscriber({kOpenUrlTopic});
    struct Case {
        std::string url;
        bool published;
    } cases[] = {
        {"https://help.example/quon?a=1#top", true},
        {"HTTP://help.example/", true},
        {"file:///x", false},
        {"javascript:x", false},
        {"/etc/passwd", false},
        {"help.example/quon", false},
        {"https://help.example/\nrm", false},
        {"https://help.example/a b", false},
        {"https://", false},
        {"", false},
    };
    // The two published cases have an http or https scheme in any case followed by a host. Every
    // other case is rejected: another scheme, no scheme, a newline or space, an empty host, or an
    // empty string.
    for (const auto& c : cases) {
        auto reply = service().openUrl(c.url);
        if (c.published) {
            EXPECT_EQ(bean2Json(reply), kSuccess) << c.url;
            EXPECT_EQ(desktop->read().value_or("<none>"), push(kOpenUrlTopic, c.url));
        } else {
            EXPECT_EQ(bean2Json(reply), R"({"errorCode":-1102400,"message":"invalid parameter."})") << c.url;
            // A rejected URL publishes nothing, so each published case reads only its own message.
            expectNothingPending(*desktop);
        }
    }
}
