// Icon files: downloads from the stand-in cloud's presigned URLs (its scenario
// clock decides when one has expired), the cache folder, preloads, and the
// "/icons/" route on a loopback web app behind the session-cookie gate, over TLS.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/Properties.h"
#include "CloudParts.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/db/Database.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/log/Logging.h"
#include "service/core/identity/SessionToken.h"
#include "service/core/settings/Constants.h"
#include "service/core/util/Utils.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/LogCapture.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"
#include "test_support/TestCert.h"
#include "test_support/WaitUntil.h"
#include "test_support/TestStorage.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::LogCapture;

namespace {

// The clock the cloud's scenario starts at, and the service's clock through now_; the expiry test
// moves the cloud to kClock + 700 while now_ stays here.
const int64_t kClock = 1735689600;  // 2025-01-01 00:00:00 UTC
// The session token stored through SessionToken in startRoute and sent as the QuonSessionID cookie
// by get, so the gate accepts exactly this value.
const std::string kToken = "IconRouteSessionToken0123456789a";
// Written into the settings as the icon size limit: edge.png is exactly this size and is kept,
// big.png is one byte more and is refused.
constexpr int kMaxIconBytes = 4096;
const std::string kJpeg = "\xff\xd8\xff\xe0 stand-in jpeg";
// The explicit length keeps the embedded '\0', which would otherwise end the literal: 8 signature
// bytes, the NUL and 13 more characters make 22.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0 stand-in png", 22);
const std::string kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg"><circle r="3"/></svg>)";
const std::string kScriptSvg = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";

// A PNG signature followed by `text`, padded with blanks to `size` bytes when given.
std::string png(const std::string& text, size_t size = 0) {
    // A size no larger than the signature plus text changes nothing, and the text is never cut;
    // png("edge", 4096) is 26 bytes padded to 4096, png("big", 4097) is 25 padded to 4097.
    std::string bytes = kPng + text;
    if (size > bytes.size()) bytes.resize(size, ' ');
    return bytes;
}

// One catalogue entry whose small image is `file`.
json entry(const std::string& model, const std::string& version, const std::string& file) {
    // An empty version gives a key with no version part, as N2's "N2" key and "/icons/N2.png" path
    // show.
    return {{"model", model}, {"modelVersion", version}, {"type", "t"}, {"images", {{"Small_Icon", file}}}};
}

json defaultCatalogue() {
    // Seven named entries plus P0 to P7 give fifteen; PAGE and SCRIPT point to bodies that are not
    // acceptable images.
    json catalogue = json::array({entry("M1", "2.0", "m1.jpeg"), entry("N2", "", "n2.png"), entry("S3", "1", "s3.svg"),
                                  entry("EDGE", "1", "edge.png"), entry("BIG", "1", "big.png"),
                                  entry("PAGE", "1", "page.png"), entry("SCRIPT", "1", "script.svg")});
    for (int i = 0; i < 8; ++i) catalogue.push_back(entry("P" + std::to_string(i), "1", "p" + std::to_string(i) + ".png"));
    return catalogue;
}

json defaultFiles() {
    // Binary bodies go as base64 because their bytes are not valid JSON text; the SVG and HTML
    // bodies go as plain text. page.png holds HTML under a PNG name.
    json files = {{"m1.jpeg", {{"base64", base64Encode(kJpeg)}}},
                  {"n2.png", {{"base64", base64Encode(kPng)}}},
                  {"s3.svg", {{"text", kSvg}}},
                  {"edge.png", {{"base64", base64Encode(png("edge", kMaxIconBytes))}}},
                  {"big.png", {{"base64", base64Encode(png("big", kMaxIconBytes + 1))}}},
                  {"page.png", {{"text", "<html><body>Not Found</body></html>"}}},
                  {"script.svg", {{"text", kScriptSvg}}}};
    for (int i = 0; i < 8; ++i)
        files["p" + std::to_string(i) + ".png"] = {{"base64", base64Encode(png("icon " + std::to_string(i)))}};
    return files;
}

// One stand-in cloud for the suite; each test sets its scenario.
struct Cloud {
    // Holds the CA, the server certificate and key, the settings file and the scenario file for
    // the whole suite.
    TempDir dir;
    StandIn process;
    // Stays 0 when the process never reported its port; error then carries the reason.
    int port = 0;
    std::string error;
    fs::path settings() const { return dir.path() / "QuonService.properties"; }
};
// Created in SetUpTestSuite and deleted in TearDownTestSuite, so every test talks to one cloud
// process and must set its own scenario.
Cloud* g_cloud = nullptr;

class IconFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_cloud = new Cloud;
        const fs::path folder = g_cloud->dir.path();
        testca::TestCa ca("Icon test CA");
        ca.writeCert(folder / "ca.crt");
        auto [cert, key] = ca.issue({"localhost"}, {"127.0.0.1"}).writeFiles(folder, "server");
        // The client trusts the test CA through tls.extraCaFile, and the size limit key makes the
        // service refuse bodies above kMaxIconBytes.
        testca::writeFile(g_cloud->settings(), "deviceModel.accessKey=IconTestAccessKey042\n"
                                               "deviceModel.signingKey=SWNvbiB0ZXN0IHNpZ25pbmcga2V5IQ==\n"
                                               "tls.extraCaFile=" + (folder / "ca.crt").string() + "\n" +
                                               kMaxIconBytesKey + "=" + std::to_string(kMaxIconBytes) + "\n");
        testca::writeFile(folder / "scenario.json", json{{"clock", kClock}}.dump());
        g_cloud->process.start("cloud_control.py",
                               {"--cert", cert.string(), "--key", key.string(), "--scenario",
                                (folder / "scenario.json").string(), "--keys-from", g_cloud->settings().string()},
                               300);
        g_cloud->port = g_cloud->process.port("listen ");
        // A start failure is kept rather than thrown, so each test's SetUp fails with the
        // process's errors.
        if (g_cloud->port == 0) g_cloud->error = "no port: " + g_cloud->process.errors();
    }
    static void TearDownTestSuite() {
        delete g_cloud;
        g_cloud = nullptr;
    }

    void SetUp() override {
        // Stops every test early when the shared cloud did not start.
        ASSERT_TRUE(g_cloud->error.empty()) << g_cloud->error;
        qlog::logger::setHandler(&log_);
        // Info level is needed because the tests look for the service's info messages in log_.
        qlog::logger::setLogLevel(qlog::LogLevel::Info);
        parts_ = std::make_unique<CloudParts>(g_cloud->settings(), "https://127.0.0.1:" + std::to_string(g_cloud->port));
        db_ = std::make_unique<Database>(dir_.path() / "vpn_client.db", testStorageFor(dir_.path() / "vpn_client.db"));
        // Resets the shared cloud to the default clock, catalogue and files, since earlier tests
        // may have changed them.
        scenario({{"clock", kClock}, {"catalogue", defaultCatalogue()}, {"files", defaultFiles()}});
        // Lines before this count belong to earlier tests; requests() reads only from here on.
        seen_ = g_cloud->process.lines().size();
        // The clock lambda reads now_, so a test moves the service's time by changing now_ without
        // touching the cloud's clock.
        service_ = std::make_unique<ResourceIconService>(cacheDir(), *db_, parts_->models, parts_->http,
                                                         [this] { return now_.load(); });
    }
    void TearDown() override {
        // running_ is valid only after startRoute, so the app is stopped and joined only when it
        // was started, before its handlers' members go away.
        if (running_.valid()) {
            app_.stop();
            running_.wait();
        }
        service_.reset();
        // Cleared after the service is gone, so nothing logs into log_ after this, and the logger
        // never keeps a pointer to the destroyed capture.
        qlog::logger::setHandler(nullptr);
    }

    fs::path cacheDir() const { return dir_.path() / "icon_cache"; }

    static void scenario(const json& s) {
        std::string answer = g_cloud->process.sideMessage(json{{"control", "scenario"}, {"scenario", s}}.dump());
        // An empty answer is parsed as "{}", so a missing reply fails on the missing "ok" instead
        // of throwing a parse error.
        ASSERT_TRUE(json::parse(answer.empty() ? "{}" : answer).value("ok", false)) << answer;
    }

    // The stand-in's request lines of this test for `kind`, as JSON.
    std::vector<json> requests(const std::string& kind) const {
        std::vector<json> out;
        auto lines = g_cloud->process.lines();
        const std::string head = "http " + kind + " ";
        for (size_t i = seen_; i < lines.size(); ++i)
            if (lines[i].rfind(head, 0) == 0) out.push_back(json::parse(lines[i].substr(head.size())));
        return out;
    }
    // Each updateInfo request is one catalogue sync sent to the cloud.
    int syncs() const { return static_cast<int>(requests("updateInfo").size()); }
    // Icon fetches of this test for the stand-in's file `name`.
    std::vector<std::string> fetches(const std::string& name) const {
        std::vector<std::string> queries;
        for (const auto& r : requests("modelIcon"))
            if (r["path"] == "/model-icons/" + name) queries.push_back(r["query"]);
        return queries;
    }

    // The icon route on a TLS web app behind the gate.
    void startRoute() {
        token_ = std::make_unique<SessionToken>(*db_);
        // The gate accepts kToken only once it is stored in the database.
        ASSERT_TRUE(token_->set(kToken));
        app_.getMiddleware().bind([this] { return token_->current(); }, {});
        fs::create_directories(dir_.path() / "static" / "icons" / "a");
        // A file two segments deep under /icons/, answered by the static folder and not the icon
        // route.
        testca::writeFile(dir_.path() / "static" / "icons" / "a" / "b", "from the static folder");
        service_->registerIconRoute(app_);
        app_.staticDir(dir_.path() / "static");
        // Port 0 lets the system choose a free port, read back with app_.port() once the server
        // has started.
        app_.bindAddress("127.0.0.1").port(0).ssl(web::makeTlsContext(cert_.certPem, cert_.keyPem)).concurrency(2);
        running_ = app_.runAsync();
        ASSERT_TRUE(app_.waitForServerStart());
        // The port is known only after the start, so it is handed to the middleware here.
        app_.getMiddleware().setServerPort(app_.port());
    }
    HttpTestResponse get(const std::string& target, bool withCookie) {
        // A new client per request trusts the web app's own certificate, cert_, not the cloud's
        // CA.
        HttpsTestClient c(app_.port(), cert_.certPem, 20000);
        std::vector<std::pair<std::string, std::string>> headers;
        if (withCookie) headers.push_back({"Cookie", "QuonSessionID=" + kToken});
        auto r = c.request("GET", target, {}, headers);
        EXPECT_TRUE(r.has_value()) << target << ": " << c.lastError();
        // A failed request gives an empty response, so the caller's checks report mismatches
        // instead of the test throwing.
        return r.value_or(HttpTestResponse{});
    }

    TempDir dir_;
    LogCapture log_;
    // Atomic because the test thread changes it while service work, such as preloads, can read it
    // from other threads.
    std::atomic<int64_t> now_{kClock};
    std::unique_ptr<CloudParts> parts_;
    std::unique_ptr<Database> db_;
    std::unique_ptr<SessionToken> token_;
    std::unique_ptr<ResourceIconService> service_;
    size_t seen_ = 0;
    TestCert cert_ = makeTestCert();
    web::App<SecurityHeadersMiddleware> app_;
    std::future<void> running_;
};

TEST_F(IconFilesTest, RepeatedKeysCountOnceAndAnEmptyFileIsNoIcon) {
    // An empty PNG next to a JPEG for the same key: the empty file is passed over and the JPEG is
    // the answer.
    testca::writeFile(cacheDir() / "M1_2.0.png", "");
    testca::writeFile(cacheDir() / "M1_2.0.jpg", kJpeg);
    // The repeated key counts once and the key with an empty model gives no entry, so requested=1
    // with no sync and no fetch.
    auto icons = service_->ensureIcons({{"M1", "2.0"}, {"M1", "2.0"}, {"", "3.0"}});
    EXPECT_EQ(icons, (IconPaths{{"M1 2.0", "/icons/M1_2.0.jpg"}}));
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] ensureIcons done, requested=1, hit_cache=1, downloaded=0"));
    EXPECT_EQ(syncs(), 0);
    EXPECT_TRUE(requests("modelIcon").empty());
}

TEST_F(IconFilesTest, DownloadsAreNamedByTheirUrlAndServedWithTheirType) {
    startRoute();
    auto icons = service_->ensureIcons({{"M1", "2.0"}, {"N2", ""}, {"S3", "1"}});
    // The cached file's suffix comes from the URL's file name: m1.jpeg is stored as .jpg.
    EXPECT_EQ(icons, (IconPaths{{"M1 2.0", "/icons/M1_2.0.jpg"}, {"N2", "/icons/N2.png"}, {"S3 1", "/icons/S3_1.svg"}}));
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] ensureIcons done, requested=3, hit_cache=0, downloaded=3"));
    EXPECT_EQ(syncs(), 1);

    struct Case {
        std::string path;
        std::string body;
        std::string type;
    };
    const Case cases[] = {
        {"/icons/M1_2.0.jpg", kJpeg, "image/jpeg"},
        {"/icons/N2.png", kPng, "image/png"},
        {"/icons/S3_1.svg", kSvg, "image/svg+xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Icons are the session's, whatever their extension.
        EXPECT_EQ(get(c.path, false).status, 401);
        auto r = get(c.path, true);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type"), c.type);
        // 604800 seconds is seven days.
        EXPECT_EQ(r.header("Cache-Control"), "public, max-age=604800");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
        // Only SVG icons get a sandboxing policy; raster types are sent without the header.
        EXPECT_EQ(r.header("Content-Security-Policy"),
                  c.type == "image/svg+xml" ? "default-src 'none'; style-src 'unsafe-inline'; sandbox" : "");
    }

    // From now on the folder answers, without the cloud.
    EXPECT_EQ(service_->ensureIcons({{"M1", "2.0"}, {"N2", ""}, {"S3", "1"}}), icons);
    // Still three icon fetches and one sync: the second call was answered from the folder.
    EXPECT_EQ(requests("modelIcon").size(), 3u);
    EXPECT_EQ(syncs(), 1);
    // Nothing but the icons is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(cacheDir()), fs::directory_iterator()), 3);
}

// Files are written straight into the cache folder, so only the route's name checks and type
// choice are tested.
TEST_F(IconFilesTest, RouteAnswersOnlyForFilesDirectlyInTheFolder) {
    startRoute();
    testca::writeFile(cacheDir() / "a..b.png", kPng);
    testca::writeFile(cacheDir() / "photo.jpeg", kJpeg);
    testca::writeFile(cacheDir() / "UPPER.PNG", kPng);
    testca::writeFile(cacheDir() / "anim.gif", "GIF89a");
    struct Case {
        const char* target;
        bool cookie;
        int status;
        std::string type;  // empty: the body is empty too
    };
    const Case cases[] = {
        {"/icons/a..b.png", true, 400, ""},
        {"/icons/..png", true, 400, ""},
        {"/icons/a\\b", true, 400, ""},
        {"/icons/a%5Cb", true, 400, ""},
        {"/icons/a%5Cb.png", true, 400, ""},
        {"/icons/missing.png", true, 404, ""},
        {"/icons/photo.jpeg", true, 200, "image/jpeg"},
        {"/icons/UPPER.PNG", true, 200, "image/png"},  // suffixes are case-sensitive: the default type
        {"/icons/anim.gif", true, 200, "image/gif"},
        // Without the cookie nothing under /icons/ is answered, whatever its name.
        {"/icons/anim.gif", false, 401, "text/plain"},
        {"/icons/photo.jpeg", false, 401, "text/plain"},
        {"/icons/a..b.png", false, 401, "text/plain"},
        {"/icons/missing.png", false, 401, "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = get(c.target, c.cookie);
        EXPECT_EQ(r.status, c.status);
        if (c.type.empty()) {
            EXPECT_EQ(r.body, "");
        } else if (c.status == 200) {
            EXPECT_EQ(r.header("Content-Type"), c.type);
            EXPECT_FALSE(r.body.empty());
        }
        if (c.status != 401) {
            // Only answers from the icon route carry nosniff; the gate's 401 is not checked for
            // it.
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        }
    }
    // A slash, sent plainly or encoded, makes two segments: the route does not
    // take them and the static folder answers.
    for (const char* target : {"/icons/a/b", "/icons/a%2Fb"}) {
        SCOPED_TRACE(target);
        auto r = get(target, true);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "from the static folder");
        // No nosniff header shows that the icon route did not answer.
        EXPECT_EQ(r.header("X-Content-Type-Options"), "");
    }
}

TEST_F(IconFilesTest, UnknownKeyCostsOneForcedSyncOnceTheCloudHasAnswered) {
    // A failing cloud says nothing about the key: each request past the
    // back-off asks again.
    scenario({{"clock", kClock}, {"overrides", {{"updateInfo", {{"status", 500}, {"body", "down"}}}}}});
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(service_->ensureIcons({{"ZZ", "9"}}).empty());
        // Sixty seconds moves the service's clock past the back-off, so the next call syncs again:
        // two calls, two syncs.
        now_ += 60;
    }
    EXPECT_EQ(syncs(), 2);

    scenario({{"clock", kClock}, {"catalogue", defaultCatalogue()}, {"files", defaultFiles()}});
    EXPECT_TRUE(service_->ensureIcons({{"ZZ", "9"}}).empty());
    // The first successful answer costs the third sync, still without a URL for ZZ.
    EXPECT_EQ(syncs(), 3);
    EXPECT_FALSE(service_->urlMapSnapshot().empty());
    // N2 is downloaded from the URL map the last sync filled, with no further sync, and ZZ is
    // still not found.
    EXPECT_EQ(service_->ensureIcons({{"ZZ", "9"}, {"N2", ""}}), (IconPaths{{"N2", "/icons/N2.png"}}));
    EXPECT_EQ(syncs(), 3);
    EXPECT_TRUE(service_->ensureIcons({{"ZZ", "9"}}).empty());
    EXPECT_EQ(syncs(), 3);
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] ensureIcons done, requested=1, hit_cache=0, downloaded=0 (no url for 1 keys)"));
}

TEST_F(IconFilesTest, ExpiredUrlIsRefreshedAndFetchedOnceMoreWithItsNewUrl) {
    // M1's URL is dated at the start, N2's 700 s later; both are valid for 600 s.
    scenario({{"clock", kClock}, {"catalogue", {entry("M1", "2.0", "m1.jpeg")}}, {"files", defaultFiles()}});
    ASSERT_TRUE(service_->sync(false));
    scenario({{"clock", kClock + 700}, {"catalogue", {entry("N2", "", "n2.png")}}, {"files", defaultFiles()}});
    // This sync adds N2's URL dated kClock + 700, which the cloud accepts.
    ASSERT_TRUE(service_->sync(true));
    // The catalogue now lists both, so the refresh after M1's refusal gives M1 a URL dated kClock
    // + 700.
    scenario({{"clock", kClock + 700},
              {"catalogue", {entry("M1", "2.0", "m1.jpeg"), entry("N2", "", "n2.png")}},
              {"files", defaultFiles()}});
    // The service's clock still holds M1's URL for valid; the cloud refuses it.
    const int before = syncs();
    auto icons = service_->ensureIcons({{"M1", "2.0"}, {"N2", ""}});
    EXPECT_EQ(icons, (IconPaths{{"M1 2.0", "/icons/M1_2.0.jpg"}, {"N2", "/icons/N2.png"}}));
    // The refusal costs exactly one refresh.
    EXPECT_EQ(syncs(), before + 1);
    EXPECT_TRUE(g_cloud->process.waitFor("refused modelIcon presigned URL expired", 1s));
    auto m1 = fetches("m1.jpeg");
    ASSERT_EQ(m1.size(), 2u);
    // The second M1 fetch used the newly signed URL, shown by its different X-Amz-Date.
    EXPECT_NE(getQueryParam("?" + m1[0], "X-Amz-Date"), getQueryParam("?" + m1[1], "X-Amz-Date"));
    EXPECT_EQ(fetches("n2.png").size(), 1u);
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] ensureIcons done, requested=2, hit_cache=0, downloaded=2"));
}

TEST_F(IconFilesTest, IconLargerThanTheLimitIsRefused) {
    auto icons = service_->ensureIcons({{"EDGE", "1"}, {"BIG", "1"}});
    EXPECT_EQ(icons, (IconPaths{{"EDGE 1", "/icons/EDGE_1.png"}}));
    // The body at exactly the limit is stored whole.
    EXPECT_EQ(fs::file_size(cacheDir() / "EDGE_1.png"), static_cast<uintmax_t>(kMaxIconBytes));
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] download icon failed for BIG 1: Response body exceeds 4096 bytes"));
    // The refusal led to one refresh and one more refused try; no part of it was kept.
    EXPECT_EQ(fetches("big.png").size(), 2u);
    // Only EDGE's file is in the folder; nothing of BIG was kept.
    EXPECT_EQ(std::distance(fs::directory_iterator(cacheDir()), fs::directory_iterator()), 1);
}

TEST_F(IconFilesTest, EightPreloadsStartedAtOnceAllFinish) {
    // Syncs first, so each preload has its URL and waits only for its own download.
    ASSERT_TRUE(service_->sync(false));
    // More preloads than the pool has workers, each waiting for its own download.
    for (int i = 0; i < 8; ++i) service_->preloadIcons({{"P" + std::to_string(i), "1"}});
    // An empty preload after the eight must not get in their way.
    service_->preloadIcons({});
    EXPECT_TRUE(waitUntil([&] {
        for (int i = 0; i < 8; ++i)
            if (service_->findCachedIcon("P" + std::to_string(i) + " 1").empty()) return false;
        return true;
    }, 60s));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(readWholeFile((cacheDir() / ("P" + std::to_string(i) + "_1.png")).string()), png("icon " + std::to_string(i)));
}

TEST_F(IconFilesTest, ConcurrentRequestsForOneKeyFetchItOnce) {
    ASSERT_TRUE(service_->sync(false));
    std::vector<std::future<IconPaths>> calls;
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return service_->ensureIcons({{"P0", "1"}}); }));
    for (auto& call : calls) EXPECT_EQ(call.get(), (IconPaths{{"P0 1", "/icons/P0_1.png"}}));
    // One fetch shows the four calls shared a single download.
    EXPECT_EQ(fetches("p0.png").size(), 1u);
}

TEST_F(IconFilesTest, AnswersThatAreNoImageAreNotKept) {
    // An HTML page under a PNG name and an SVG with a script are both refused; N2 shows the rest
    // of the call still goes on.
    auto icons = service_->ensureIcons({{"PAGE", "1"}, {"SCRIPT", "1"}, {"N2", ""}});
    EXPECT_EQ(icons, (IconPaths{{"N2", "/icons/N2.png"}}));
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] download icon failed for PAGE 1: the answer is not an image"));
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] download icon failed for SCRIPT 1: the answer is not an image"));
    EXPECT_EQ(std::distance(fs::directory_iterator(cacheDir()), fs::directory_iterator()), 1);
}

TEST_F(IconFilesTest, IconAddressesOutsideTheCloudAreRefused) {
    ASSERT_TRUE(service_->sync(false));
    const std::string url = service_->urlMapSnapshot().at("N2");
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    // Code 0 is the success case here: the address the catalogue gave is accepted.
    EXPECT_EQ(downloadIcon(parts_->http, url).code, 0);
    // The same icon by another name of this machine, or over plain http.
    const std::string byName = "https://localhost:" + url.substr(std::string("https://127.0.0.1:").size());
    EXPECT_EQ(downloadIcon(parts_->http, byName).message, "Request refused: the host resolves to an internal address");
    // substr(5) drops "https", leaving "://..." after the new "http" prefix.
    EXPECT_EQ(downloadIcon(parts_->http, "http" + url.substr(5)).message, "not an https URL");
    // One fetch: neither refused address reached the cloud.
    EXPECT_EQ(fetches("n2.png").size(), 1u);
}

}  // namespace

// A database that cannot be read at the warm-up neither ends the start-up nor
// keeps the stored icon addresses from a later sync.
TEST_F(IconFilesTest, AWarmUpOnALockedDatabaseGoesOnAndTheStoredAddressesAreReadLater) {
    // The service is dropped first so nothing uses the database while it is reopened.
    service_.reset();
    // A stored URL cache entry that the warm-up later reads back.
    ASSERT_EQ(db_->saveWebCache({CacheEntry{"resourceImgUrlCache", R"({"urlMap":{},"version":"1.2.3"})", {}}}), 0);
    db_.reset();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir_.path() / "vpn_client.db").c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    // Exclusive locking mode with an exclusive transaction locks the file against the service's
    // Database; the DELETE matches no rows, so the stored entry is unchanged.
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; DELETE FROM web_cache WHERE 0",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(holder);
    db_ = std::make_unique<Database>(dir_.path() / "vpn_client.db", testStorageFor(dir_.path() / "vpn_client.db"));
    service_ = std::make_unique<ResourceIconService>(cacheDir(), *db_, parts_->models, parts_->http,
                                                     [this] { return now_.load(); });

    // The warm-up must return without throwing while the database is locked and log why the cache
    // could not be read.
    EXPECT_NO_THROW(service_->warmup());
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] persisted url cache cannot be read now: database is locked"));

    ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    // In exclusive locking mode SQLite can keep its lock after the rollback until the connection
    // closes, so the handle is closed as well.
    sqlite3_close_v2(holder);
    service_->warmup();
    // The second warm-up loads the cache in the background, so the test waits for its log line.
    EXPECT_TRUE(waitUntil([&] { return log_.contains("[RESOURCE ICON] loaded persisted url cache"); }, 60s));
}
