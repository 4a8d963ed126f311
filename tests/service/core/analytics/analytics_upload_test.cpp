// The usage reporter against an HTTPS endpoint on 127.0.0.1 that checks every
// request's X-Authorization signature: consent, the wake-up at the 50th event,
// upload and deletion, retries and the dropped batch, request ids, the client
// UUID across restarts and an unreadable stored event.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "AnalyticsTestSupport.h"
#include "common/Properties.h"
#include "service/core/analytics/AnalyticsEventStore.h"
#include "service/core/analytics/AnalyticsReporter.h"
#include "service/core/analytics/AnalyticsSettings.h"
#include "service/core/settings/Constants.h"
#include "service/core/db/Database.h"
#include "service/core/http/CloudHttpClient.h"
#include "test_support/LogCapture.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"
#include "test_support/WaitUntil.h"
#include "test_support/TestStorage.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LogCapture;

namespace {

const std::string kKeyId = "0123456789abcdef0123456789abcdef";
const std::string kSecret = "fedcba9876543210fedcba9876543210";
constexpr int64_t kFirstTimestamp = 1700000000;

struct Upload {
    std::string authorization;
    std::string contentType;
    std::string body;
    bool signatureValid = false;
    int32_t id = 0;
};

// The analytics endpoint: verifies each request's signature independently and
// answers with the status and body the test sets.
class AnalyticsEndpointServer {
public:
    AnalyticsEndpointServer(TestCa& ca, const fs::path& folder) {
        auto [crt, key] = ca.issue({"localhost"}, {"127.0.0.1"}).writeFiles(folder, "endpoint");
        server_ = std::make_unique<httplib::SSLServer>(crt.c_str(), key.c_str());
        if (!server_->is_valid()) throw std::runtime_error("test server not valid");
        server_->Post(analyticsUploadPath, [this](const httplib::Request& req, httplib::Response& res) {
            Upload u;
            u.authorization = req.get_header_value("X-Authorization");
            u.contentType = req.get_header_value("Content-Type");
            u.body = req.body;
            // "Id=<n>, Timestamp=<s>, ..." : recompute the whole value.
            int32_t id = 0;
            long long ts = 0;
            if (std::sscanf(u.authorization.c_str(), "Id=%d, Timestamp=%lld,", &id, &ts) == 2) {
                u.id = id;
                u.signatureValid =
                    u.authorization == expectedAuthorization(id, ts, req.body, analyticsUploadPath, kKeyId, kSecret);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            uploads_.push_back(u);
            if (!u.signatureValid) {
                res.status = 401;
                return;
            }
            res.status = status_;
            res.set_content(answer_, "application/json");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test server bind");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    ~AnalyticsEndpointServer() {
        server_->stop();
        thread_.join();
    }
    void answer(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        answer_ = body;
    }
    std::vector<Upload> uploads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return uploads_;
    }
    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<Upload> uploads_;
    int status_ = 200;
    std::string answer_ = R"({"error_code":0})";
};

template <typename Pred>
bool eventually(Pred pred) {
    return waitUntil(pred, 15s, 5ms);
}

class AnalyticsUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ca_.writeCert(dir_.path() / "ca.pem");
        server_ = std::make_unique<AnalyticsEndpointServer>(ca_, dir_.path());
        useSettings(server_->baseUrl(), true);
        db_ = std::make_unique<Database>(dir_.path() / "vpn_client.db", testStorageFor(dir_.path() / "vpn_client.db"));
        store_ = std::make_unique<AnalyticsEventStore>(dir_.path() / "analytics_events.db");
    }
    void TearDown() override {
        reporter_.reset();
        // Neither the signing secret nor any signature sent ever reaches the log.
        for (const auto& line : log_.lines()) {
            EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
            for (const auto& u : server_->uploads()) {
                auto at = u.authorization.find("Signature=");
                if (at != std::string::npos) {
                    EXPECT_EQ(line.find(u.authorization.substr(at + 10)), std::string::npos);
                }
            }
        }
    }

    // A new settings file, read by a new client (its trust table from the file).
    void useSettings(const std::string& baseUrl, bool withSecret) {
        reporter_.reset();
        std::ofstream(dir_.path() / "QuonService.properties", std::ios::trunc)
            << "tls.extraCaFile=ca.pem\nanalytics.production.baseUrl=" << baseUrl
            << "\nanalytics.accessKeyId.production=" << kKeyId << "\n"
            << (withSecret ? "analytics.accessSecret.production=" + kSecret + "\n" : std::string());
        programSettings_.useFile(dir_.path() / "QuonService.properties");
        http_ = std::make_unique<CloudHttpClient>(programSettings_, endpoints_);
    }

    void allow(bool allowed) {
        ASSERT_EQ(db_->saveClientCache({CacheEntry{"userExperience", allowed ? "true" : "false", std::nullopt}}), 0);
    }

    // Settings as the service builds them at its first use, and a reporter with
    // a long waiting period, recorded 1 ms retry pauses and a ticking clock.
    void start() {
        settings_ = std::make_unique<AnalyticsSettings>(*db_, programSettings_, ENV_PRODUCTION,
                                                        AnalyticsSystemFacts{});
        AnalyticsReporter::Options options;
        options.waitingPeriod = 1h;
        options.retryPause = [this] {
            ++pauses_;
            return 1ms;
        };
        options.nowMilliseconds = [this] { return ++clockMs_; };
        options.nowSeconds = [this] { return kFirstTimestamp + seconds_++; };
        options.requestTimeoutMs = 5000;
        reporter_ = std::make_unique<AnalyticsReporter>(*settings_, *store_, *http_, options);
    }

    // The worker has run its first cycle and is asleep in its wait (a wake-up
    // from then on is not lost; without one it runs no further cycle).
    void waitUntilIdle(uint64_t cycles = 1) {
        ASSERT_TRUE(eventually([&] { return reporter_->cycles() >= cycles; }));
    }

    static nlohmann::json vpnInfo(int n) {
        return {{"startTime", 1000 + n}, {"endTime", 2000 + n}, {"errorCode", 0}, {"p2pInfos", nlohmann::json::array()}};
    }

    LogCapture log_{LogCapture::Install::Yes};
    TempDir dir_;
    TestCa ca_;
    std::unique_ptr<AnalyticsEndpointServer> server_;
    ProgramSettings programSettings_{std::filesystem::path()};  // pointed at a file by the test
    const EnvironmentEndpoints endpoints_;
    std::unique_ptr<CloudHttpClient> http_;
    std::unique_ptr<Database> db_;
    std::unique_ptr<AnalyticsEventStore> store_;
    std::unique_ptr<AnalyticsSettings> settings_;
    std::unique_ptr<AnalyticsReporter> reporter_;
    std::atomic<int> pauses_{0};
    std::atomic<int64_t> clockMs_{1700000000000};
    std::atomic<int64_t> seconds_{0};
};

TEST_F(AnalyticsUploadTest, NotAllowedStoresNothingSendsNothingAndSleeps) {
    // 60 events left by an earlier run, and consent withdrawn since.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(store_->insertEvent(i, "vpnInfo", vpnInfo(i).dump()));
    allow(false);
    start();
    ASSERT_FALSE(settings_->isAllowed());
    waitUntilIdle();
    for (int i = 0; i < 100; ++i) reporter_->trackEvent("vpnInfo", vpnInfo(i));
    // One cycle, then asleep despite the full queue (no spinning), and nothing
    // tracked that could wake it.
    EXPECT_EQ(reporter_->wakeups(), 0u);
    EXPECT_EQ(reporter_->cycles(), 1u);
    EXPECT_EQ(store_->getEventCount(), 60);
    EXPECT_TRUE(server_->uploads().empty());
    EXPECT_FALSE(log_.contains("[Event] track event"));

    // The same with no "userExperience" entry at all.
    reporter_.reset();
    TempDir other;
    db_ = std::make_unique<Database>(other.path() / "vpn_client.db", testStorageFor(other.path() / "vpn_client.db"));
    start();
    reporter_->trackEvent("vpnInfo", vpnInfo(1));
    waitUntilIdle();
    EXPECT_EQ(store_->getEventCount(), 60);
    EXPECT_TRUE(server_->uploads().empty());
}

TEST_F(AnalyticsUploadTest, EveryFiftiethEventWakesTheWorkerAndIdsFollowInOrder) {
    allow(true);
    start();
    waitUntilIdle();
    reporter_->trackEvent("", vpnInfo(0));  // no name: ignored
    // Properties that cannot be written as JSON are refused, not thrown at the caller.
    EXPECT_NO_THROW(reporter_->trackEvent("vpnInfo", {{"name", "\xff"}}));
    EXPECT_TRUE(log_.contains("[Event] track event failed: "));
    for (int i = 1; i <= 49; ++i) reporter_->trackEvent("vpnInfo", vpnInfo(i));
    // 49 events wake nobody: the worker sleeps on after its first cycle.
    EXPECT_EQ(reporter_->wakeups(), 0u);
    EXPECT_EQ(reporter_->cycles(), 1u);
    EXPECT_TRUE(server_->uploads().empty());
    EXPECT_EQ(store_->getEventCount(), 49);

    reporter_->trackEvent("vpnInfo", vpnInfo(50));
    EXPECT_EQ(reporter_->wakeups(), 1u);
    ASSERT_TRUE(eventually([&] { return server_->uploads().size() == 1 && store_->getEventCount() == 0; }));
    for (int i = 51; i <= 100; ++i) reporter_->trackEvent("vpnInfo", vpnInfo(i));
    ASSERT_TRUE(eventually([&] { return server_->uploads().size() == 2 && store_->getEventCount() == 0; }));

    auto uploads = server_->uploads();
    for (size_t b = 0; b < uploads.size(); ++b) {
        EXPECT_TRUE(uploads[b].signatureValid);
        EXPECT_EQ(uploads[b].id, static_cast<int32_t>(b + 1));
        EXPECT_EQ(uploads[b].contentType, "application/json;charset=UTF-8");
        auto el = nlohmann::json::parse(uploads[b].body).at("el");
        ASSERT_EQ(el.size(), 50u);
        for (size_t i = 0; i < el.size(); ++i) EXPECT_EQ(el[i]["ep"], vpnInfo(static_cast<int>(b * 50 + i + 1)));
    }
    EXPECT_EQ(pauses_.load(), 0);
    EXPECT_TRUE(log_.contains("[Event] report " + server_->baseUrl() + " event[50] result: 0."));
}

TEST_F(AnalyticsUploadTest, QueuedBatchIsUploadedAtStartAndDeleted) {
    // Stored by an earlier run, out of time order.
    ASSERT_TRUE(store_->insertEvent(3000, "vpnInfo", R"({"startTime":3})"));
    ASSERT_TRUE(store_->insertEvent(1000, "vpnInfo", R"({"startTime":1,"name":"Büro"})"));
    ASSERT_TRUE(store_->insertEvent(2000, "vpnInfo", R"({"startTime":2})"));
    allow(true);
    start();
    ASSERT_TRUE(eventually([&] { return store_->getEventCount() == 0; }));
    auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].signatureValid);
    EXPECT_EQ(uploads[0].authorization,
              expectedAuthorization(1, kFirstTimestamp, uploads[0].body, analyticsUploadPath, kKeyId, kSecret));

    nlohmann::json expected = {
        {"el",
         {{{"ct", 1000}, {"eid", "vpnInfo"}, {"ep", {{"startTime", 1}, {"name", "Büro"}}}, {"usi", settings_->userId}},
          {{"ct", 2000}, {"eid", "vpnInfo"}, {"ep", {{"startTime", 2}}}, {"usi", settings_->userId}},
          {{"ct", 3000}, {"eid", "vpnInfo"}, {"ep", {{"startTime", 3}}}, {"usi", settings_->userId}}}},
        {"pclt", "app.windows.quon"},
        {"sr", settings_->operatingSystem},
        {"srp", settings_->systemProperties()},
        {"uvi", settings_->clientUUID}};
    EXPECT_EQ(uploads[0].body, expected.dump());  // compact, keys in byte order
    EXPECT_EQ(settings_->userId, "6d1a9e3c7b0f4d25e8c4a1b9f3e70d58");
    EXPECT_EQ(pauses_.load(), 0);
}

TEST_F(AnalyticsUploadTest, ThreeFailedAttemptsThenTheBatchIsDropped) {
    struct Case {
        const char* what;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"refused by error_code", 200, R"({"error_code":5})"},
        {"HTTP error", 500, "oops"},
        {"empty answer", 200, ""},
        {"not JSON", 200, "<html></html>"},
    };
    allow(true);
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_->answer(c.status, c.body);
        pauses_ = 0;
        ASSERT_TRUE(store_->insertEvent(1, "vpnInfo", R"({"n":1})"));
        ASSERT_TRUE(store_->insertEvent(2, "vpnInfo", R"({"n":2})"));
        start();
        ASSERT_TRUE(eventually([&] { return reporter_->cycles() >= 1; }));
        auto uploads = server_->uploads();
        ASSERT_EQ(uploads.size(), seen + 3);
        for (int i = 0; i < 3; ++i) {
            const auto& u = uploads[seen + i];
            EXPECT_TRUE(u.signatureValid);
            EXPECT_EQ(u.id, i + 1);  // a fresh reporter counts from 1; each attempt takes the next id
            EXPECT_EQ(u.body, uploads[seen].body);
        }
        EXPECT_NE(uploads[seen].authorization, uploads[seen + 1].authorization);
        EXPECT_EQ(pauses_.load(), 3);
        EXPECT_EQ(store_->getEventCount(), 0);
        seen = uploads.size();
        reporter_.reset();
    }
    EXPECT_TRUE(log_.contains("event[2] result: 5."));
    EXPECT_TRUE(log_.contains("event[2] error: 500."));
    EXPECT_TRUE(log_.contains("event[2] error: 0."));
}

TEST_F(AnalyticsUploadTest, UnreachableEndpointOrMissingSecretDropsTheBatchUnsent) {
    allow(true);
    struct Case {
        const char* what;
        std::string baseUrl;
        bool withSecret;
        std::string logText;
    };
    const Case cases[] = {
        {"unreachable", "https://127.0.0.1:1", true, "event[1] error: -1100013."},
        {"missing secret", server_->baseUrl(), false, "missing setting \"analytics.accessSecret.production\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useSettings(c.baseUrl, c.withSecret);
        pauses_ = 0;
        ASSERT_TRUE(store_->insertEvent(1, "vpnInfo", "{}"));
        start();
        ASSERT_TRUE(eventually([&] { return reporter_->cycles() >= 1; }));
        EXPECT_EQ(pauses_.load(), 3);
        EXPECT_EQ(store_->getEventCount(), 0);
        EXPECT_TRUE(log_.contains(c.logText));
        reporter_.reset();
    }
    EXPECT_TRUE(server_->uploads().empty());
}

TEST_F(AnalyticsUploadTest, ClientUuidPersistsAcrossRestarts) {
    allow(true);
    start();
    waitUntilIdle();
    reporter_->trackEvent("vpnInfo", vpnInfo(1));
    std::string first = settings_->clientUUID;
    ASSERT_EQ(first.size(), 36u);

    // Restart: the event waits in the file, the id in the client cache.
    reporter_.reset();
    settings_.reset();
    store_ = std::make_unique<AnalyticsEventStore>(dir_.path() / "analytics_events.db");
    db_ = std::make_unique<Database>(dir_.path() / "vpn_client.db", testStorageFor(dir_.path() / "vpn_client.db"));
    ASSERT_EQ(store_->getEventCount(), 1);
    start();
    EXPECT_EQ(settings_->clientUUID, first);
    ASSERT_TRUE(eventually([&] { return store_->getEventCount() == 0; }));
    auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    auto body = nlohmann::json::parse(uploads[0].body);
    EXPECT_EQ(body["uvi"], first);
    EXPECT_EQ(body["el"][0]["ep"], vpnInfo(1));
    EXPECT_EQ(uploads[0].id, 1);  // request ids are counted per run
}

TEST_F(AnalyticsUploadTest, UnreadableStoredEventIsDroppedNotBlocking) {
    ASSERT_TRUE(store_->insertEvent(1, "vpnInfo", R"({"n":1})"));
    ASSERT_TRUE(store_->insertEvent(2, "vpnInfo", "{not json"));
    ASSERT_TRUE(store_->insertEvent(3, "vpnInfo", R"({"n":3})"));
    allow(true);
    start();
    ASSERT_TRUE(eventually([&] { return store_->getEventCount() == 0; }));
    auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    auto el = nlohmann::json::parse(uploads[0].body).at("el");
    ASSERT_EQ(el.size(), 2u);
    EXPECT_EQ(el[0]["ep"]["n"], 1);
    EXPECT_EQ(el[1]["ep"]["n"], 3);
    EXPECT_TRUE(log_.contains("[Event] drop stored event 2: "));

    // A batch of nothing but unreadable rows sends nothing and empties the queue.
    reporter_.reset();
    ASSERT_TRUE(store_->insertEvent(4, "vpnInfo", "\xff\xfe"));
    start();
    ASSERT_TRUE(eventually([&] { return store_->getEventCount() == 0; }));
    waitUntilIdle();
    EXPECT_EQ(server_->uploads().size(), 1u);
}

}  // namespace
