// Usage reports without a network: the event store, the settings (consent,
// client UUID, environment, machine facts), answer parsing, the signature and
// the retry pauses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>
#include <atomic>

#include "AnalyticsTestSupport.h"
#include "common/Properties.h"
#include "service/core/analytics/Analytics.h"
#include "service/core/analytics/AnalyticsEventStore.h"
#include "service/core/analytics/AnalyticsReporter.h"
#include "service/core/analytics/AnalyticsSettings.h"
#include "service/core/settings/Constants.h"
#include "service/core/db/Database.h"
#include "service/core/http/CloudHttpClient.h"
#include "test_support/LogCapture.h"
#include "test_support/RawDb.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"
#include "test_support/TestGroup.h"
#include "test_support/TestStorage.h"

namespace fs = std::filesystem;
using testsupport::LogCapture;

namespace {

// Writes the settings file and has `settings` read it again.
void writeSettings(ProgramSettings& settings, const fs::path& file, const std::string& text) {
    // Truncates first, so a shorter text leaves nothing of an earlier one behind. useFile then
    // rereads it, so a test can change settings between constructing objects that read them.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    settings.useFile(file);
}

TEST(AnalyticsEventStoreTest, QueueOperations) {
    TempDir dir;
    AnalyticsEventStore store(dir.path() / "analytics_events.db");
    ASSERT_TRUE(store.isOpen());
    EXPECT_EQ(store.getEventCount(), 0);
    // An empty queue answers with no events rather than failing.
    EXPECT_TRUE(store.getOldestEvents(50).empty());
    // Inserted out of time order; texts with quotes and SQL stay as they are.
    EXPECT_TRUE(store.insertEvent(300, "vpnInfo", R"({"a":"it's"})"));
    EXPECT_TRUE(store.insertEvent(100, "vpnInfo", R"({"b":"'); DROP TABLE analytics_events;--"})"));
    EXPECT_TRUE(store.insertEvent(200, "other", "{}"));
    EXPECT_EQ(store.getEventCount(), 3);

    // Events come back ordered by their time field, not by insertion order. Inserted as 300, 100,
    // 200, the two oldest are 100 and 200, and the 100 one keeps its SQL-looking text unchanged.
    auto two = store.getOldestEvents(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].time, 100);
    EXPECT_EQ(two[0].properties, R"({"b":"'); DROP TABLE analytics_events;--"})");
    EXPECT_EQ(two[1].time, 200);
    EXPECT_EQ(two[1].eventName, "other");

    // An empty id list succeeds and removes nothing: after two of the three rows are deleted,
    // exactly one remains.
    EXPECT_TRUE(store.deleteEvents({}));
    EXPECT_TRUE(store.deleteEvents({two[0].id, two[1].id}));
    auto rest = store.getOldestEvents(50);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].time, 300);
    EXPECT_EQ(rest[0].properties, R"({"a":"it's"})");
}

// The queue's files are as private as the client database's: 0600 without a
// product group, 0640 with it, whatever an older version left (0644).
TEST(AnalyticsEventStoreTest, FilesAreNotReadableByOthers) {
    TempDir dir;
    const fs::path file = dir.path() / "analytics_events.db";
    // Returns only the permission bits, or 07777 when stat fails, so a missing file fails the 0600
    // comparison instead of matching it.
    auto modeOf = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    {
        // kNoSuchGroup leaves the file without a product group, so the owner-only mode 0600 is
        // expected.
        AnalyticsEventStore store(file, kNoSuchGroup);
        ASSERT_TRUE(store.isOpen());
        EXPECT_EQ(modeOf(file), 0600u);
    }
    // Widens the main file and its WAL and shared-memory companions to 0644, creating any that do
    // not yet exist, so that reopening must narrow all three.
    for (const char* side : {"", "-wal", "-shm"}) {
        const fs::path p = dir.path() / (std::string("analytics_events.db") + side);
        if (!fs::exists(p)) std::ofstream{p};
        fs::permissions(p, fs::perms(0644));
    }
    {
        AnalyticsEventStore store(file, kNoSuchGroup);
        // The insert writes through the database before the three modes are read, and each must be
        // back at 0600.
        ASSERT_TRUE(store.insertEvent(1, "vpnInfo", "{}"));
        for (const char* side : {"", "-wal", "-shm"})
            EXPECT_EQ(modeOf(dir.path() / (std::string("analytics_events.db") + side)), 0600u) << side;
    }
    // Creating a group needs root; without it the test ends here after the group-less checks.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group";
    // The service's queue takes the group its settings name, as the client database does.
    TestGroup group;
    ASSERT_TRUE(group.ok()) << group.error;
    // Starts with an empty path; writeSettings then points it at a file naming the new group.
    ProgramSettings programSettings{fs::path()};
    writeSettings(programSettings, dir.path() / "QuonService.properties", "files.group=" + group.name + "\n");
    const EnvironmentEndpoints endpoints;
    CloudHttpClient http(programSettings, endpoints);
    Database db(dir.path() / "vpn_client.db", testStorageFor(dir.path() / "vpn_client.db"));
    const fs::path events = dir.path() / "service" / "analytics_events.db";
    fs::create_directories(events.parent_path());
    // Goes through the service's holder rather than a bare store, so the group comes from the
    // settings file, as it does for the client database.
    Analytics analytics(db, programSettings, ENV_PRODUCTION, events, http);
    ASSERT_TRUE(analytics.store().insertEvent(1, "vpnInfo", "{}"));
    struct stat st {};
    ASSERT_EQ(::stat(events.c_str(), &st), 0);
    // 0640 adds group read to the owner's read and write, and the file's group id must be the test
    // group's.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, group.gid);
}

TEST(AnalyticsEventStoreTest, RowsSurviveReopening) {
    TempDir dir;
    {
        // This store is destroyed at the closing brace before the second one opens the same file,
        // so the count of one comes from disk.
        AnalyticsEventStore store(dir.path() / "analytics_events.db");
        ASSERT_TRUE(store.insertEvent(1, "vpnInfo", "{}"));
    }
    AnalyticsEventStore again(dir.path() / "analytics_events.db");
    EXPECT_EQ(again.getEventCount(), 1);
}

TEST(AnalyticsEventStoreTest, UnopenableFileAnswersEmpty) {
    TempDir dir;
    LogCapture log(LogCapture::Install::Yes);
    // The parent folder does not exist, so opening fails. After the logged error, each operation
    // reports failure or emptiness instead of throwing.
    AnalyticsEventStore store(dir.path() / "no-such-folder" / "analytics_events.db");
    EXPECT_FALSE(store.isOpen());
    EXPECT_TRUE(log.contains("[DB] Cannot open database: "));
    EXPECT_FALSE(store.insertEvent(1, "vpnInfo", "{}"));
    EXPECT_TRUE(store.getOldestEvents(5).empty());
    EXPECT_FALSE(store.deleteEvents({1}));
    EXPECT_EQ(store.getEventCount(), 0);
}

class AnalyticsSettingsTest : public ::testing::Test {
protected:
    // Each test starts from an empty settings file in its own temporary folder; tests that need
    // keys rewrite it through writeSettings.
    void SetUp() override { writeSettings(programSettings_, settingsFile(), ""); }
    fs::path settingsFile() const { return dir_.path() / "QuonService.properties"; }
    TempDir dir_;
    ProgramSettings programSettings_{std::filesystem::path()};  // pointed at a file by the test
};

TEST_F(AnalyticsSettingsTest, ConsentOnlyForTheExactTextTrue) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"true", true}, {"false", false}, {"TRUE", false}, {"", false}, {"true ", false}};
    int n = 0;
    for (const auto& [value, allowed] : cases) {
        // A new database file per case keeps a value stored by an earlier case, or by its
        // setAllowed call, out of the next case.
        Database db(dir_.path() / ("client" + std::to_string(n++) + ".db"), testStorage(dir_.path()));
        if (value) {
            ASSERT_EQ(db.saveClientCache({CacheEntry{"userExperience", *value, std::nullopt}}), 0);
        }
        AnalyticsSettings settings(db, programSettings_, ENV_PRODUCTION, {});
        EXPECT_EQ(settings.isAllowed(), allowed) << (value ? *value : "(absent)");
        // Flipping the consent must show at once on the same settings object.
        settings.setAllowed(!allowed);
        EXPECT_EQ(settings.isAllowed(), !allowed);
    }
}

TEST_F(AnalyticsSettingsTest, ClientUuidIsMadeOnceAndKept) {
    // Upper-case hex in groups of 8-4-4-4-12; lower-case digits would not match.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    std::string first;
    {
        Database db(dir_.path() / "vpn_client.db", testStorageFor(dir_.path() / "vpn_client.db"));
        AnalyticsSettings settings(db, programSettings_, ENV_PRODUCTION, {});
        // With no stored id, constructing the settings makes one and writes it to the client cache
        // at once, which the read below checks.
        first = settings.clientUUID;
        EXPECT_TRUE(std::regex_match(first, form)) << first;
        auto stored = db.getClientCache({"clientUUID"});
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].value, first);
    }
    {
        // The next run of the service reads the same id.
        Database db(dir_.path() / "vpn_client.db", testStorageFor(dir_.path() / "vpn_client.db"));
        AnalyticsSettings settings(db, programSettings_, ENV_PRODUCTION, {});
        EXPECT_EQ(settings.clientUUID, first);
    }
    {
        // An empty stored value counts as none.
        Database db(dir_.path() / "other.db", testStorageFor(dir_.path() / "other.db"));
        ASSERT_EQ(db.saveClientCache({CacheEntry{"clientUUID", "", std::nullopt}}), 0);
        AnalyticsSettings settings(db, programSettings_, ENV_PRODUCTION, {});
        EXPECT_TRUE(std::regex_match(settings.clientUUID, form));
        EXPECT_NE(settings.clientUUID, first);
    }
    std::set<std::string> seen;
    // Each of 100 calls must give a distinct text, so the set keeps all 100.
    for (int i = 0; i < 100; ++i) seen.insert(makeGuidText());
    EXPECT_EQ(seen.size(), 100u);
}

// A client database that cannot be read leaves reporting off for the run and
// never replaces the stored UUID by a new one.
TEST_F(AnalyticsSettingsTest, UnreadableClientDatabaseLeavesReportingOff) {
    LogCapture log(LogCapture::Install::Yes);
    Database db(dir_.path() / "vpn_client.db", testStorageFor(dir_.path() / "vpn_client.db"));
    ASSERT_EQ(db.saveClientCache({{"userExperience", "true", std::nullopt}, {"clientUUID", "KEPT", std::nullopt}}), 0);
    // RawDb works on the same file directly. Renaming the table makes every client_cache read fail
    // with no such table, while its rows survive under the other name.
    RawDb raw(dir_.path() / "vpn_client.db");
    ASSERT_TRUE(raw.exec("ALTER TABLE client_cache RENAME TO client_cache_aside"));
    {
        AnalyticsSettings settings(db, programSettings_, ENV_PRODUCTION, {});
        EXPECT_FALSE(settings.isAllowed());
        EXPECT_EQ(settings.clientUUID, "");
        EXPECT_TRUE(log.contains("[Event] Cannot read the analytics settings, reporting stays off: no such table"));
    }
    ASSERT_TRUE(raw.exec("ALTER TABLE client_cache_aside RENAME TO client_cache"));
    // Read with raw SQL rather than through the settings, so the check sees the stored row itself.
    EXPECT_EQ(raw.one("SELECT data_value FROM client_cache WHERE data_key = 'clientUUID'"), "KEPT");
    // Once the table is back, a fresh settings object reads both the consent and the kept id, so
    // the failure affected only the object that met it.
    AnalyticsSettings settings(db, programSettings_, ENV_PRODUCTION, {});
    EXPECT_TRUE(settings.isAllowed());
    EXPECT_EQ(settings.clientUUID, "KEPT");
}

TEST_F(AnalyticsSettingsTest, EndpointAndCredentialsByEnvironment) {
    // Only beta keys and a beta base URL are configured. The cases show that alpha and staging
    // also take the beta set, while production keeps its own keys and a built-in endpoint.
    writeSettings(programSettings_, settingsFile(),
                  "analytics.accessKeyId.production=kp\nanalytics.accessSecret.production=sp\n"
                  "analytics.accessKeyId.beta=kb\nanalytics.accessSecret.beta=sb\n"
                  "analytics.beta.baseUrl=https://127.0.0.1:9443/\n");
    struct Case {
        int32_t env;
        std::string endpoint, keyId, secret;
    };
    const Case cases[] = {
        {ENV_PRODUCTION, "https://analytics." + cloudDomain, "kp", "sp"},
        {ENV_ALPHA, "https://127.0.0.1:9443", "kb", "sb"},
        {ENV_BETA, "https://127.0.0.1:9443", "kb", "sb"},
        {ENV_STAGING, "https://127.0.0.1:9443", "kb", "sb"},
    };
    Database db(dir_.path() / "vpn_client.db", testStorageFor(dir_.path() / "vpn_client.db"));
    for (const auto& c : cases) {
        AnalyticsSettings settings(db, programSettings_, c.env, {});
        EXPECT_EQ(settings.endpoint, c.endpoint) << c.env;
        EXPECT_EQ(settings.accessKeyId, c.keyId) << c.env;
        EXPECT_EQ(settings.accessSecret, c.secret) << c.env;
        // With both key and secret present, no credential is reported missing in any environment.
        EXPECT_EQ(settings.missingCredential(), "");
    }
    // The shipped file names both sets with values of the expected form.
    ProgramSettings shipped(fs::path(QUON_SOURCE_DIR) / "service/core/settings/QuonService.properties");
    // Both credential sets must be 32 lower-case hex characters.
    const std::regex hex32("[0-9a-f]{32}");
    for (int32_t env : {ENV_PRODUCTION, ENV_BETA}) {
        auto e = analyticsEndpointFor(env, shipped);
        EXPECT_TRUE(std::regex_match(e.accessKeyId, hex32));
        EXPECT_TRUE(std::regex_match(e.accessSecret, hex32));
    }
    EXPECT_EQ(analyticsEndpointFor(ENV_PRODUCTION, shipped).accessKeyId, "3ff87a9bc075aca2363eb3f14c2ae03a");
    EXPECT_EQ(analyticsEndpointFor(ENV_BETA, shipped).accessKeyId, "4d5c999297805cb978f4ec137183fab8");
    EXPECT_EQ(analyticsEndpointFor(ENV_BETA, shipped).endpoint, "https://analytics-beta." + cloudDomain);

    // A missing secret is named, never filled in.
    writeSettings(programSettings_, settingsFile(), "analytics.accessKeyId.production=kp\n");
    AnalyticsSettings settings(db, programSettings_, ENV_PRODUCTION, {});
    EXPECT_TRUE(settings.accessSecret.empty());
    // The report must contain the full property name in double quotes.
    EXPECT_NE(settings.missingCredential().find("\"analytics.accessSecret.production\""), std::string::npos);
}

TEST_F(AnalyticsSettingsTest, MachineFactsAndSystemProperties) {
    // Every source points into the temporary folder: only meminfo exists, dmi and etc are absent,
    // no environment variable is set and the display query returns fixed text. This gives each
    // fact a known value.
    fs::create_directories(dir_.path() / "proc");
    std::ofstream(dir_.path() / "proc/meminfo") << "MemTotal:       16314540 kB\n";
    platform::SystemFactSources sources;
    sources.procFolder = dir_.path() / "proc";
    sources.dmiFolder = dir_.path() / "dmi";
    sources.etcFolder = dir_.path() / "etc";
    sources.environment = [](const std::string&) { return std::nullopt; };
    sources.displayInfo = [] { return std::string("dimensions: 2560x1440 pixels\nresolution: 144x144 dots\n"); };
    // 16314540 / 1048576 is about 15.56, and the reported size is cut down to 15 rather than
    // rounded up.
    auto facts = collectAnalyticsSystemFacts(sources);
    EXPECT_EQ(facts.memory, "15 GB");  // 16314540 KiB, whole GiB
    EXPECT_EQ(facts.screen, "2560x1440");
    EXPECT_EQ(facts.dpi, "144x144");
    // A fact with no readable source becomes the text Unknown, not an empty string.
    EXPECT_EQ(facts.board, "Unknown");
    EXPECT_EQ(facts.processor, "Unknown");
    EXPECT_EQ(facts.country, "Unknown");
    EXPECT_EQ(facts.timeZone, "Unknown");
    // Disk size comes from the real machine the test runs on, so only its form is checked.
    EXPECT_TRUE(std::regex_match(facts.disk, std::regex("[0-9]+ GB")));

    Database db(dir_.path() / "vpn_client.db", testStorageFor(dir_.path() / "vpn_client.db"));
    AnalyticsSettings settings(db, programSettings_, ENV_PRODUCTION, facts);
    const auto& p = settings.systemProperties();
    // systemProperties maps each fact to a short key. apv, rom and sv are taken from the collected
    // facts because they depend on the build and the machine.
    EXPECT_EQ(p.dump(),
              nlohmann::json({{"apn", "Vesk VPN"}, {"apv", facts.appVersion}, {"countrycode", "Unknown"},
                              {"cpu", "Unknown"}, {"dpi", "144x144"}, {"plv", "Unknown"}, {"ram", "15 GB"},
                              {"reso", "2560x1440"}, {"rom", facts.disk}, {"sv", facts.osVersion},
                              {"tz", "Unknown"}})
                  .dump());
    // apn sorts first of the eleven keys, so the serialized text must open with it.
    EXPECT_EQ(p.dump().substr(0, 8), "{\"apn\":\"");  // keys in byte order
}

TEST(AnalyticsReporterParse, ErrorCodeOfTheAnswer) {
    // A result exists only for a JSON object whose error_code is a number or boolean. true reads
    // as 1 and 2.9 truncates to 2. A string value, a differently named key, an array or non-JSON
    // text all yield null.
    const std::pair<std::string, std::optional<int32_t>> cases[] = {
        {"", std::nullopt},
        {R"({"error_code":0})", 0},
        {R"({"error_code":5,"msg":"bad sign"})", 5},
        {R"({"error_code":true})", 1},
        {R"({"error_code":2.9})", 2},
        {R"({"error_code":-7})", -7},
        {R"({"error_code":"0"})", std::nullopt},
        {R"({"errorCode":0})", std::nullopt},
        {"[0]", std::nullopt},
        {"<html>busy</html>", std::nullopt},
    };
    LogCapture log(LogCapture::Install::Yes);
    for (const auto& [body, code] : cases) {
        auto result = AnalyticsReporter::parseUploadResult(body);
        ASSERT_EQ(result != nullptr, code.has_value()) << body;
        if (code) {
            EXPECT_EQ(result->errorCode, *code) << body;
        }
    }
    // At least one of the unparsable bodies must log the conversion failure.
    EXPECT_TRUE(log.contains("[VPN] bean2Json error : "));
}

TEST(AnalyticsReporterSign, HeaderMatchesAnIndependentSignature) {
    const std::string body = R"({"el":[],"pclt":"app.windows.quon"})";
    // The service's builder must match the OpenSSL recomputation for small ids and for the largest
    // int32. A fixed timestamp makes both sides sign the same string.
    for (int32_t id : {1, 2, 2147483647}) {
        std::string header = buildAuthorizationHeader(id, body, analyticsUploadPath, "kid", "secret", 1700000000);
        EXPECT_EQ(header, expectedAuthorization(id, 1700000000, body, analyticsUploadPath, "kid", "secret"));
    }
    // One trailing space changes the body's MD5 and so the signature, which shows the body itself
    // is signed.
    EXPECT_NE(buildAuthorizationHeader(1, body, analyticsUploadPath, "kid", "secret", 1),
              buildAuthorizationHeader(1, body + " ", analyticsUploadPath, "kid", "secret", 1));
}

TEST(AnalyticsReporterPause, WholeSecondsFromFiveToThirty) {
    RetryPauses pauses;
    std::set<int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        auto pause = pauses.next();
        // Each pause is in milliseconds and must be a whole number of seconds between 5 and 30
        // inclusive.
        ASSERT_EQ(pause.count() % 1000, 0);
        ASSERT_GE(pause.count(), 5000);
        ASSERT_LE(pause.count(), 30000);
        seen.insert(pause.count());
    }
    // 5 through 30 inclusive is 26 values, so 2000 draws must hit every one, both ends included.
    EXPECT_EQ(seen.size(), 26u);
}

}  // namespace

namespace {

// Analytics of one service: nothing of it exists before its first use.
TEST(AnalyticsHolder, EachPartIsMadeAtItsFirstUse) {
    TempDir dir;
    ProgramSettings programSettings{fs::path()};  // pointed at a file by writeSettings
    writeSettings(programSettings, dir.path() / "QuonService.properties", "");
    const EnvironmentEndpoints endpoints;
    CloudHttpClient http(programSettings, endpoints);
    Database db(dir.path() / "vpn_client.db", testStorageFor(dir.path() / "vpn_client.db"));
    // Counts calls of the injected facts source, which replaces machine probing and marks its
    // result with a known board name. The count is atomic because threads below may run the
    // source.
    std::atomic<int> factsCollected{0};
    AnalyticsOptions options;
    options.systemFacts = [&] {
        ++factsCollected;
        AnalyticsSystemFacts facts;
        facts.board = "test board";
        return facts;
    };
    const fs::path events = dir.path() / "analytics_events.db";
    {
        Analytics analytics(db, programSettings, ENV_PRODUCTION, events, http, options);
        // Construction alone collects no facts, stores no client id and creates no queue file.
        EXPECT_EQ(factsCollected.load(), 0);
        EXPECT_TRUE(db.getClientCache({"clientUUID"}).empty());
        EXPECT_FALSE(fs::exists(events));

        AnalyticsSettings& settings = analytics.settings();
        // The first request for the settings runs the facts source once and stores a client id.
        EXPECT_EQ(factsCollected.load(), 1);
        EXPECT_EQ(settings.board, "test board");
        ASSERT_EQ(db.getClientCache({"clientUUID"}).size(), 1u);
        EXPECT_FALSE(fs::exists(events));  // the queue waits for its own first use

        AnalyticsReporter& reporter = analytics.reporter();
        // The first request for the reporter creates the queue file. Repeated requests return the
        // same objects without collecting facts again.
        EXPECT_TRUE(fs::exists(events));
        EXPECT_EQ(&analytics.settings(), &settings);
        EXPECT_EQ(&analytics.reporter(), &reporter);
        EXPECT_EQ(analytics.store().file(), events);
        EXPECT_EQ(factsCollected.load(), 1);
        // No consent: the worker made its pass and sleeps; the holder's end joins it.
        ASSERT_TRUE(waitUntil([&] { return reporter.cycles() >= 1; }, std::chrono::seconds(15)));
    }
    // Parts asked for from several threads at once are made once.
    Analytics analytics(db, programSettings, ENV_PRODUCTION, events, http, options);
    std::vector<std::thread> threads;
    std::vector<AnalyticsReporter*> seen(4);
    // Four threads ask a fresh holder for the reporter at the same moment, and each records the
    // address it got.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &analytics.reporter(); });
    for (auto& t : threads) t.join();
    for (auto* r : seen) EXPECT_EQ(r, seen[0]);
    // One collection for the first holder plus one for this holder makes 2. Settings made twice in
    // the race would push the count to 3 or more.
    EXPECT_EQ(factsCollected.load(), 2);
}

}  // namespace
