// The device-model catalogue client and the icon URL cache against the stand-in
// cloud (testbed/cloud_control.py): signed requests it accepts or refuses,
// answers it is told to give, its scenario clock for presigned URLs and its
// request count to prove that the back-off sends nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/Properties.h"
#include "CloudParts.h"
#include "service/cloud/DeviceModelService.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/db/Database.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/Constants.h"
#include "test_support/LogCapture.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"
#include "test_support/TestStorage.h"

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::LogCapture;

namespace {

const std::string kAccessKey = "TestModelAccessKey42";
const std::string kSigningKey = "VGVzdCBzaWduaW5nIGtleSAwMSE=";
const int64_t kClock = 1735689600;
using UrlMap = std::map<std::string, std::string>;  // 2025-01-01 00:00:00 UTC

// Three models: one with a version, one without, one whose image is only "icon".
const json kCatalogue = json::parse(R"([
  {"model": "R1", "modelVersion": "1.0", "type": "router", "imgName": "r1",
   "images": {"Small_Icon": "r1-small.png"}, "appImages": {"largeImage": "r1-large.png"}},
  {"model": "N2", "modelVersion": "", "type": "nas", "images": {"Small_Icon": "n2-small.png"}},
  {"model": "K3", "modelVersion": "3", "type": "camera", "images": {"icon": "k3.png"}}
])");

class CatalogueCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler is installed first so that log_ captures everything the parts and services
        // made below log.
        qlog::logger::setHandler(&log_);
        qlog::logger::setLogLevel(qlog::LogLevel::Info);
        writeSettings(kAccessKey, kSigningKey);
        testca::writeFile(dir_.path() / "scenario.json", json{{"catalogue", kCatalogue}, {"clock", kClock}}.dump());
        // Certificates made here rather than by the stand-in's openssl runs, which
        // take long on a loaded machine. The stand-in takes the keys it checks
        // from the same settings file.
        testca::TestCa ca("Catalogue test CA");
        ca.writeCert(caFile());
        auto [cert, key] = ca.issue({"localhost"}, {"127.0.0.1"}).writeFiles(dir_.path(), "server");
        cloud_.start("cloud_control.py",
                     {"--cert", cert.string(), "--key", key.string(), "--scenario",
                      (dir_.path() / "scenario.json").string(), "--keys-from", settingsFile().string()},
                     120);
        port_ = cloud_.port("listen ");
        ASSERT_NE(port_, 0) << cloud_.errors();
        parts_ = std::make_unique<CloudParts>(settingsFile(), "https://127.0.0.1:" + std::to_string(port_));
        db_ = std::make_unique<Database>(dir_.path() / "vpn_client.db", testStorageFor(dir_.path() / "vpn_client.db"));
    }
    // Clearing the handler keeps the logger from pointing at log_ after the fixture has been
    // destroyed.
    void TearDown() override { qlog::logger::setHandler(nullptr); }

    DeviceModelService& models() { return parts_->models; }

    std::filesystem::path settingsFile() const { return dir_.path() / "QuonService.properties"; }
    std::filesystem::path caFile() const { return dir_.path() / "ca.crt"; }

    // An empty key leaves its line out of the file entirely. Once parts_ exists, it is rebuilt so
    // the client and service read the new keys.
    void writeSettings(const std::string& accessKey, const std::string& signingKey) {
        std::string text;
        if (!accessKey.empty()) text += "deviceModel.accessKey=" + accessKey + "\n";
        if (!signingKey.empty()) text += "deviceModel.signingKey=" + signingKey + "\n";
        text += "tls.extraCaFile=" + caFile().string() + "\n";
        testca::writeFile(settingsFile(), text);
        // Read anew by the parts made from here on.
        if (parts_) parts_ = std::make_unique<CloudParts>(settingsFile(), parts_->endpoints.commonDataBaseUrl);
    }

    // Replaces the stand-in's scenario (the keys stay those of the settings file).
    void useScenario(const json& scenario) {
        std::string answer = cloud_.sideMessage(json{{"control", "scenario"}, {"scenario", scenario}}.dump());
        ASSERT_FALSE(answer.empty()) << cloud_.errors();
        ASSERT_TRUE(json::parse(answer).value("ok", false)) << answer;
    }
    // The override replaces only the updateInfo answer. Its "body" and optional "status" are
    // written as in the cases below.
    void answerWith(const json& override) { useScenario({{"overrides", {{"updateInfo", override}}}}); }

    int requests() const { return cloud_.count("http updateInfo "); }

    // Returns nullopt when the database has no entry for the key, and otherwise the first entry's
    // value.
    std::optional<std::string> webCache(const std::string& key) {
        auto entries = db_->getWebCache({key});
        if (entries.empty()) return std::nullopt;
        return entries.front().value;
    }
    void setWebCache(const std::string& key, const std::string& value) {
        ASSERT_EQ(db_->saveWebCache({CacheEntry{key, value, {}}}), 0);
    }

    void expectNoSecretInTheLog() {
        for (const auto& line : log_.lines()) {
            EXPECT_EQ(line.find(kAccessKey), std::string::npos) << line;
            EXPECT_EQ(line.find(kSigningKey), std::string::npos) << line;
        }
    }

    TempDir dir_;
    StandIn cloud_;
    LogCapture log_;
    int port_ = 0;
    std::unique_ptr<CloudParts> parts_;
    std::unique_ptr<Database> db_;
};

// ---- the catalogue client ------------------------------------------------------

TEST_F(CatalogueCloudTest, SignedRequestIsAcceptedAndNeitherKeyNorSignatureIsLogged) {
    // "photo" appears in both images and appImages, while "extra" appears only in appImages. The
    // result must merge the two collections.
    useScenario({{"clock", kClock},
                 {"catalogue", json::parse(R"([{"model": "M1", "modelVersion": "2.0", "type": "t",
                    "imgName": "m1", "images": {"photo": "a.png"},
                    "appImages": {"photo": "b.png", "extra": "c.png"}}])")}});
    auto r = models().updateInfo();
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.message, "success.");
    EXPECT_EQ(r.data.code, 0);
    EXPECT_EQ(r.data.message, "success");
    ASSERT_EQ(r.data.imgInfos.size(), 1u);
    const ImgInfo& info = r.data.imgInfos[0];
    EXPECT_EQ(info.model, "M1");
    EXPECT_EQ(info.modelVersion, "2.0");
    EXPECT_EQ(info.imgName, "m1");
    EXPECT_EQ(info.compoundModel, std::nullopt);
    // A name in both collections keeps imageBucketPathCollection's URL; the rest stay.
    ASSERT_EQ(info.imageBucketPaths.size(), 2u);
    // "photo" resolves to a.png from images, not b.png from appImages. "extra" keeps c.png.
    EXPECT_NE(info.imageBucketPaths.at("photo").find("/model-icons/a.png?"), std::string::npos);
    EXPECT_NE(info.imageBucketPaths.at("extra").find("/model-icons/c.png?"), std::string::npos);
    EXPECT_EQ(cloud_.count("answer updateInfo 200 0"), 1);

    // The first recorded request is parsed as JSON to read the Signature header the client sent.
    json sent = json::parse(cloud_.all("http updateInfo ").at(0));
    std::string signature = sent["headers"]["Signature"];
    // The signature has 64 characters. The log may show only its first 8 characters followed by
    // "***", and never the whole signature.
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(log_.contains("signature_len=64, signature_preview=" + signature.substr(0, 8) + "***"));
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(signature), std::string::npos) << line;
    expectNoSecretInTheLog();
}

TEST_F(CatalogueCloudTest, RequestSignedWithAnotherKeyIsRefusedByTheCloud) {
    writeSettings(kAccessKey, "QW5vdGhlciBzaWduaW5nIGtleTAxMjM=");
    auto r = models().updateInfo();
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.data.code, -1);
    EXPECT_TRUE(r.data.imgInfos.empty());
    EXPECT_TRUE(cloud_.waitFor("refused updateInfo wrong signature"));
    EXPECT_TRUE(log_.contains("[DEVICE MODEL] updateInfo http error: "));
}

TEST_F(CatalogueCloudTest, MissingKeysStopTheRequestBeforeItIsSent) {
    // With the signing-key line missing, no signature can be made. The call fails with -1 before
    // anything is sent, so requests() stays 0.
    writeSettings(kAccessKey, "");
    auto r = models().updateInfo();
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.message, "Device model updateInfo request params invalid");
    EXPECT_TRUE(log_.contains("[DEVICE MODEL] Failed to generate signature"));
    EXPECT_EQ(requests(), 0);
}

TEST_F(CatalogueCloudTest, AnswersAreReadByTheirTypes) {
    struct Case {
        const char* what;
        json override;
        int32_t code;
        std::optional<std::string> message;
    };
    // Wrongly typed or unparsable answers give -2. A missing code gives -1, with the body's
    // message or an empty one. A business code such as 1001 is passed through. 4294967296 is 2^32,
    // which does not fit int32_t, so it is not read as a code.
    const Case cases[] = {
        {"code 0 without data: success, no entries", {{"body", {{"code", 0}}}}, 0, "success."},
        {"imgInfos an object", {{"body", json::parse(R"({"code":0,"data":{"imgInfos":{}}})")}}, -2, std::nullopt},
        {"no code", {{"body", {{"message", "no code here"}}}}, -1, "no code here"},
        {"no code, no message", {{"body", json::object()}}, -1, ""},
        {"business error", {{"body", {{"code", 1001}, {"message", "busy"}}}}, 1001, "busy"},
        {"code as text", {{"body", {{"code", "0"}}}}, -2, std::nullopt},
        {"code beyond 32 bits is no success", {{"body", {{"code", 4294967296LL}}}}, -2, std::nullopt},
        {"data an array", {{"body", json::parse(R"({"code":0,"data":[]})")}}, -2, std::nullopt},
        {"not JSON", {{"body", "<html>"}}, -2, std::nullopt},
        {"a JSON array", {{"body", "[1]"}}, -2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answerWith(c.override);
        auto r = models().updateInfo();
        EXPECT_EQ(r.code, c.code) << r.message;
        // Only cases that give a message compare it. The -2 cases leave the message unchecked.
        if (c.message) {
            EXPECT_EQ(r.message, *c.message);
        }
        EXPECT_TRUE(r.data.imgInfos.empty());
        // data.code is 0 only when the whole answer succeeded, and -1 otherwise.
        EXPECT_EQ(r.data.code, c.code == 0 ? 0 : -1);
    }
    // An HTTP 503 fails the call whatever the body holds.
    answerWith({{"status", 503}, {"body", "down"}});
    EXPECT_NE(models().updateInfo().code, 0);
}

TEST_F(CatalogueCloudTest, AnElementOfTheWrongShapeStaysEmptyWithoutFailingTheAnswer) {
    // The first element has a numeric model and imgName, a number inside the collection and a
    // string as the app collection. Element 7 is not an object. Each wrongly shaped field is left
    // empty, but all three entries are kept and the answer still counts as success.
    answerWith({{"body", json::parse(R"({"code": 0, "data": {"imgInfos": [
        {"model": 5, "modelVersion": "1", "type": "t", "compoundModel": null, "imgName": 3,
         "imageBucketPathCollection": {"a": "A", "n": 1}, "imageBucketPathAppCollection": "x"},
        7,
        {"model": "Z", "compoundModel": "Z-c", "imgName": "z"}]}})")}});
    auto r = models().updateInfo();
    ASSERT_EQ(r.code, 0) << r.message;
    ASSERT_EQ(r.data.imgInfos.size(), 3u);
    const ImgInfo& first = r.data.imgInfos[0];
    EXPECT_EQ(first.model, "");
    EXPECT_EQ(first.modelVersion, "1");
    EXPECT_EQ(first.compoundModel, std::nullopt);
    EXPECT_EQ(first.imgName, std::nullopt);
    EXPECT_EQ(first.imageBucketPaths, (std::map<std::string, std::string>{{"a", "A"}}));
    EXPECT_EQ(r.data.imgInfos[1].model, "");
    EXPECT_TRUE(r.data.imgInfos[1].imageBucketPaths.empty());
    EXPECT_EQ(r.data.imgInfos[2].compoundModel, "Z-c");
    EXPECT_EQ(r.data.imgInfos[2].imgName, "z");
}

// ---- the icon URL cache --------------------------------------------------------

class IconUrlCacheTest : public CatalogueCloudTest {
protected:
    // The clock function reads now_, so tests move the service's time by changing now_ instead of
    // waiting.
    std::unique_ptr<ResourceIconService> start() {
        return std::make_unique<ResourceIconService>(dir_.path() / "icon_cache", *db_, models(), parts_->http,
                                                     [this] { return now_.load(); });
    }
    void touch(const std::string& name) { testca::writeFile(dir_.path() / "icon_cache" / name, "icon"); }
    bool present(const std::string& name) { return std::filesystem::exists(dir_.path() / "icon_cache" / name); }

    // now_ is atomic because warmup and the concurrent test read it from other threads. Its start
    // value only serves as the base for retryAt comparisons.
    std::atomic<int64_t> now_{1'000'000};
};

TEST_F(IconUrlCacheTest, FreshInstallSyncsFullyAndTheNextStartIncrementally) {
    useScenario({{"clock", kClock}, {"catalogue", json::array()}});
    auto service = start();
    // An empty full answer is a failure that counts for the back-off.
    EXPECT_FALSE(service->sync(false));
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] full updateInfo returned no icons for version 0.0.0"));
    // The first failure opens a 1-second window, so retryAt becomes now_ + 1.
    EXPECT_EQ(service->retryAt(), now_ + 1);

    useScenario({{"clock", kClock}, {"catalogue", kCatalogue}});
    // Stepping onto retryAt allows the next sync.
    now_ += 1;
    ASSERT_TRUE(service->sync(false));
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] updateInfo full sync done, fetched=3, total=3"));
    auto map = service->urlMapSnapshot();
    ASSERT_EQ(map.size(), 3u);
    // A key is the model and its version joined by a space, or the model alone when the version is
    // empty, as for N2. K3's only image, "icon", is still used.
    EXPECT_NE(map.at("R1 1.0").find("/model-icons/r1-small.png?"), std::string::npos);
    EXPECT_NE(map.at("N2").find("/model-icons/n2-small.png?"), std::string::npos);
    EXPECT_NE(map.at("K3 3").find("/model-icons/k3.png?"), std::string::npos);
    EXPECT_EQ(service->retryAt(), 0);

    // Once synced, only a forced sync asks the cloud.
    int asked = requests();
    EXPECT_TRUE(service->sync(false));
    EXPECT_EQ(requests(), asked);

    auto copyText = webCache(resourceImgUrlCacheKey);
    ASSERT_TRUE(copyText);
    // The persisted copy begins with urlMap, and its first key is "K3 3". Alongside it, version
    // holds "0.0.0", the resource version of a fresh install.
    EXPECT_EQ(copyText->rfind(R"({"urlMap":{"K3 3":")", 0), 0u) << *copyText;
    json copy = json::parse(*copyText);
    EXPECT_EQ(copy["version"], "0.0.0");
    EXPECT_EQ(copy["urlMap"].get<UrlMap>(), map);

    // The next start loads the copy (its version becomes the resource version)
    // and pulls incrementally.
    copy["version"] = "2.4.0";
    // The changed version shows that the next start takes its resource version from the copy. The
    // old service is dropped before the new one starts.
    setWebCache(resourceImgUrlCacheKey, copy.dump());
    service.reset();
    auto next = start();
    next->loadPersistedUrlCache();
    EXPECT_EQ(next->urlMapSnapshot(), map);
    EXPECT_EQ(next->getResourceVersion(), "2.4.0");
    ASSERT_TRUE(next->sync(false));
    // The map loaded from the copy is non-empty, so this sync is incremental.
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] updateInfo incremental sync done, fetched=3, total=3"));
}

TEST_F(IconUrlCacheTest, UnreadablePersistedCopyIsRejectedWhole) {
    // The first copy holds a non-string value and the second lacks the version. Either one is
    // dropped whole: the map stays empty and the version stays "0.0.0".
    const char* copies[] = {
        R"({"urlMap":{"A 1":"https://h/a.png","B":5},"version":"9.9.9"})",
        R"({"urlMap":{"A 1":"https://h/a.png"})",
    };
    for (const char* text : copies) {
        SCOPED_TRACE(text);
        // The log is cleared so that the full-sync line found below belongs to this round.
        log_.clear();
        setWebCache(resourceImgUrlCacheKey, text);
        auto service = start();
        service->loadPersistedUrlCache();
        EXPECT_TRUE(service->urlMapSnapshot().empty());
        EXPECT_TRUE(log_.contains("[RESOURCE ICON] parse persisted cache failed: "));
        EXPECT_EQ(service->getResourceVersion(), "0.0.0");
        // With the map still empty the sync is full.
        ASSERT_TRUE(service->sync(false));
        EXPECT_TRUE(log_.contains("[RESOURCE ICON] updateInfo full sync done, fetched=3, total=3"));
    }
}

TEST_F(IconUrlCacheTest, FailuresBackOffUpTo64SecondsAndForcedSyncsWait) {
    answerWith({{"status", 500}, {"body", "cloud down"}});
    auto service = start();
    // The delay doubles after each failure and stops at 64: 1, 2, 4, 8, 16, 32, then 64 for the
    // seventh through ninth failures.
    const int64_t delays[] = {1, 2, 4, 8, 16, 32, 64, 64, 64};
    int sent = 0;
    for (int64_t delay : delays) {
        SCOPED_TRACE(delay);
        EXPECT_FALSE(service->sync(false));
        EXPECT_EQ(requests(), ++sent);
        EXPECT_EQ(service->retryAt(), now_ + delay);
        // Inside the window nothing is sent, forced or not.
        now_ += delay - 1;
        EXPECT_FALSE(service->sync(true));
        EXPECT_FALSE(service->refreshExpiredUrls());
        EXPECT_EQ(requests(), sent);
        // now_ now equals retryAt, so the next round's unforced sync is allowed to send.
        now_ += 1;
    }
    EXPECT_EQ(service->failureCount(), 9);
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] pullUpdateInfo failed: "));

    // After the ninth round now_ sits on retryAt, so this sync is sent. Its success resets both
    // the failure count and retryAt.
    useScenario({{"clock", kClock}, {"catalogue", kCatalogue}});
    EXPECT_TRUE(service->sync(false));
    EXPECT_EQ(service->failureCount(), 0);
    EXPECT_EQ(service->retryAt(), 0);
    // The failing requests' URLs were logged; the access key in them was shortened.
    expectNoSecretInTheLog();
}

// The test syncs fully against kCatalogue, then creates icon files named model_version in four
// extensions, plus one for K3.
TEST_F(IconUrlCacheTest, IncrementalAnswerDeletesIconFilesOnlyWhenThePathChanged) {
    auto service = start();
    ASSERT_TRUE(service->sync(false));
    auto before = service->urlMapSnapshot();
    for (const char* ext : {".png", ".jpg", ".gif", ".svg"}) {
        touch(std::string("R1_1.0") + ext);
        touch(std::string("N2") + ext);
    }
    touch("K3_3.png");

    // An hour later R1 names another file, N2 the same one newly signed, K3 is not mentioned.
    json catalogue = kCatalogue;
    // R1 now names another file and K3 is dropped from the answer. The clock moves one hour, so
    // N2's presigned URL changes while its path does not.
    catalogue[0]["images"]["Small_Icon"] = "r1-small-v2.png";
    catalogue.erase(2);
    useScenario({{"clock", kClock + 3600}, {"catalogue", catalogue}});
    ASSERT_TRUE(service->refreshExpiredUrls());
    EXPECT_TRUE(log_.contains("[RESOURCE ICON] updateInfo incremental sync done, fetched=2, total=3"));

    auto after = service->urlMapSnapshot();
    EXPECT_NE(after.at("R1 1.0").find("/model-icons/r1-small-v2.png?"), std::string::npos);
    EXPECT_NE(after.at("N2"), before.at("N2"));
    // stripQuery removes the signed query, which leaves the same path as before.
    EXPECT_EQ(stripQuery(after.at("N2")), stripQuery(before.at("N2")));
    EXPECT_EQ(after.at("K3 3"), before.at("K3 3"));
    for (const char* ext : {".png", ".jpg", ".gif", ".svg"}) {
        // R1's files are deleted in every extension because its path changed. N2's files stay
        // because only the query changed. K3 is not mentioned, so it keeps both its URL and its
        // file.
        EXPECT_FALSE(present(std::string("R1_1.0") + ext)) << ext;
        EXPECT_TRUE(present(std::string("N2") + ext)) << ext;
    }
    EXPECT_TRUE(present("K3_3.png"));
    // The persisted copy is rewritten to match the new map.
    EXPECT_EQ(json::parse(*webCache(resourceImgUrlCacheKey))["urlMap"].get<UrlMap>(), after);
}

TEST_F(IconUrlCacheTest, WarmupSyncsOnThePoolWithoutWaiting) {
    auto service = start();
    service->warmup();
    // warmup returns at once, so the test polls every 10 ms for up to 20 s until the map holds
    // three entries.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (service->urlMapSnapshot().size() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(service->urlMapSnapshot().size(), 3u);
    EXPECT_EQ(requests(), 1);
}

// Four threads each run three syncs: n = 0 and n = 2 are unforced, n = 1 is forced. The first sync
// asks the cloud once and the four forced syncs ask once each, giving 1 + 4 = 5 requests.
TEST_F(IconUrlCacheTest, ConcurrentSyncsAndReadersKeepOneConsistentMap) {
    auto service = start();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 3; ++n) {
                (void)service->sync(n % 2 == 1);  // counted below through the cloud's requests
                (void)service->urlMapSnapshot();
                (void)service->getResourceVersion();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(service->urlMapSnapshot().size(), 3u);
    // The first sync and every forced one asked the cloud; the others did not.
    EXPECT_EQ(requests(), 5);
}

}  // namespace
