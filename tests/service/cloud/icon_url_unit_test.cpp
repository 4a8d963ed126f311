// The pure parts of the catalogue client and the icon URL cache: signature,
// request id, icon keys, the choice of one URL per entry, the presigned expiry;
// icon file names and the lookup in the cache folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <regex>

#include "CloudParts.h"
#include "service/cloud/DeviceModelService.h"
#include "service/cloud/ResourceIconService.h"
#include "service/core/db/Database.h"
#include "service/core/log/Logging.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"
#include "test_support/TestStorage.h"

namespace {

// The expected value is HMAC-SHA256 of the query text, written as 64 lower-case hex characters.
// The second check shows that the key string is used byte for byte, so a caller must not decode it
// before signing.
TEST(DeviceModelSignature, MatchesAVectorComputedWithOpenSslsCommandLine) {
    // printf '%s' "$text" | openssl dgst -sha256 -hmac 'VGVzdCBzaWduaW5nIGtleSAwMSE='
    const std::string text =
        "currentVersion=5.15.24&accessKey=TestModelAccessKey42&timestamp=1735689600000&id=18446744073709551615"
        "&controllerVersion=6.3.0.79";
    EXPECT_EQ(DeviceModelService::GenerateHMACSignature("VGVzdCBzaWduaW5nIGtleSAwMSE=", text),
              "f4cb7f64f703ffc128a947863e11c24aab0e14a40f5ec027c11476a7f590fe8c");
    // The key is used as written, not Base64-decoded.
    EXPECT_NE(DeviceModelService::GenerateHMACSignature("Test signing key 01!", text),
              "f4cb7f64f703ffc128a947863e11c24aab0e14a40f5ec027c11476a7f590fe8c");
    // Even an empty key and an empty text give a full 32-byte digest, which is 64 hex characters.
    EXPECT_EQ(DeviceModelService::GenerateHMACSignature("", "").size(), 64u);
}

TEST(DeviceModelSignature, RequestIdsAreDecimalsOfOneToTwentyDigits) {
    // The pattern accepts "0" or a number without a leading zero of up to 20 digits, which is the
    // width of the 64-bit maximum used as the id in the signature test.
    const std::regex decimal("0|[1-9][0-9]{0,19}");
    TempDir dir;
    CloudParts parts(dir.path() / "QuonService.properties", "https://127.0.0.1:1");
    std::set<std::string> seen;
    // Two hundred ids are drawn and the check below allows up to nine repeats, so the test does
    // not hinge on a random generator never colliding.
    for (int i = 0; i < 200; ++i) {
        std::string id = parts.models.generateRequestId();
        EXPECT_TRUE(std::regex_match(id, decimal)) << id;
        seen.insert(id);
    }
    EXPECT_GT(seen.size(), 190u);  // a generator that repeats itself would show here
}

TEST(IconKey, ModelAndVersionMakeTheKeyAndTheFileName) {
    // An empty model gives an empty key whatever the version. An empty version gives the model
    // alone. Otherwise model and version are joined by one space.
    EXPECT_EQ(makeIconKey("", "1.0"), "");
    EXPECT_EQ(makeIconKey("N2", ""), "N2");
    EXPECT_EQ(makeIconKey("M1", "2.0"), "M1 2.0");
    EXPECT_EQ(sanitizeFileName("M1 2.0"), "M1_2.0");
    EXPECT_EQ(sanitizeFileName(R"(a"*/:<>?\|b..)"), "a_________b..");
}

TEST(IconUrl, PickPrefersSmallThenIconThenAnyNonEmpty) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> paths;
        std::string expected;
    };
    // The preference runs as follows: first a key containing "small" in any case with a non-empty
    // URL, then one containing "icon", then the first non-empty URL in the map's key order.
    // Because std::map sorts its keys, "Icon" comes before "zsmall", yet the small entry still
    // wins.
    const Case cases[] = {
        {"small wins over an earlier large image", {{"largeImage", "L"}, {"Small_Icon", "S"}}, "S"},
        {"icon without small", {{"aPhoto", "P"}, {"deviceICON", "I"}}, "I"},
        {"small before icon even when icon sorts first", {{"Icon", "I"}, {"zsmall", "S"}}, "S"},
        {"empty URL skipped, then a plain one", {{"a", ""}, {"b", "B"}}, "B"},
        {"a small entry with an empty URL does not count", {{"small", ""}, {"x", "X"}}, "X"},
        {"nothing usable", {{"small", ""}}, ""},
        {"no images", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pickIconUrl(c.paths), c.expected) << c.what;
}

TEST(IconUrl, QueryPartsAreReadWithoutDecoding) {
    // The escaped space in "note" shows that values come back exactly as written, not
    // percent-decoded.
    const std::string url = "https://h/p/a.png?X-Amz-Date=20250101T000000Z&X-Amz-Expires=600&note=a%20b";
    EXPECT_EQ(stripQuery(url), "https://h/p/a.png");
    EXPECT_EQ(stripQuery("https://h/p"), "https://h/p");
    EXPECT_EQ(getQueryParam(url, "X-Amz-Expires"), "600");
    EXPECT_EQ(getQueryParam(url, "note"), "a%20b");
    EXPECT_EQ(getQueryParam(url, "X-Amz-Signature"), std::nullopt);
    // A name that is present with no value gives an empty string, with or without "=". This is
    // distinct from nullopt, which means the name is absent.
    EXPECT_EQ(getQueryParam("https://h/?a=", "a"), "");
    EXPECT_EQ(getQueryParam("?a&b=1", "a"), "");
    // Only a parameter of that very name, only in the query, without the fragment.
    EXPECT_EQ(getQueryParam("https://h/?aX-Amz-Date=1&X-Amz-Date=2", "X-Amz-Date"), "2");
    EXPECT_EQ(getQueryParam("https://h/X-Amz-Expires=5/a?b=1", "X-Amz-Expires"), std::nullopt);
    EXPECT_EQ(getQueryParam("https://h/a?X-Amz-Expires=600#x", "X-Amz-Expires"), "600");
}

// A URL counts as expired once now reaches X-Amz-Date plus X-Amz-Expires minus 300 seconds. With
// 600 seconds, midnight+299 is still valid and midnight+300 is expired.
TEST(IconUrl, PresignedUrlCountsAsExpiredFiveMinutesBeforeItsEnd) {
    const int64_t midnight = 1735689600;  // 2025-01-01 00:00:00 UTC
    const std::string base = "https://h/a.png?X-Amz-Date=20250101T000000Z";
    struct Case {
        const char* what;
        std::string url;
        int64_t now;
        bool expired;
    };
    // Every missing or unreadable part makes the URL count as not expired. This covers a date
    // shorter than 16 characters, non-digits, and an expiry that does not fit 64 bits. An expiry
    // of the int64 maximum, checked at a "now" 300 below that maximum, must not overflow into an
    // earlier time. A date before 1970 is treated like an unreadable one.
    const Case cases[] = {
        {"00:04:59", base + "&X-Amz-Expires=600", midnight + 299, false},
        {"00:05:00", base + "&X-Amz-Expires=600", midnight + 300, true},
        {"much later", base + "&X-Amz-Expires=600", midnight + 86400, true},
        {"no X-Amz-Expires", base, midnight + 86400 * 365, false},
        {"no X-Amz-Date", "https://h/a.png?X-Amz-Expires=600", midnight + 86400, false},
        {"date shorter than 16 characters", "https://h/a?X-Amz-Date=20250101T0000&X-Amz-Expires=1", midnight * 2,
         false},
        {"date part not a number", "https://h/a?X-Amz-Date=2025xx01T000000Z&X-Amz-Expires=1", midnight * 2, false},
        {"expiry not a number", base + "&X-Amz-Expires=ten", midnight * 2, false},
        {"expiry beyond 64 bits", base + "&X-Amz-Expires=99999999999999999999", midnight * 2, false},
        {"huge expiry does not wrap around", base + "&X-Amz-Expires=9223372036854775807",
         std::numeric_limits<int64_t>::max() - 300, false},
        {"before 1970", "https://h/a?X-Amz-Date=19600101T000000Z&X-Amz-Expires=1", midnight, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPresignedUrlExpired(c.url, c.now), c.expired) << c.what;
}

// Only ASCII letters are folded. The two-byte UTF-8 forms of upper- and lower-case E-acute
// therefore do not match, and an empty needle is found in any text.
TEST(IconUrl, ContainsIgnoresAsciiCaseOnly) {
    EXPECT_TRUE(containsIgnoreCase("Small_Icon", "small"));
    EXPECT_TRUE(containsIgnoreCase("x", ""));
    EXPECT_FALSE(containsIgnoreCase("sma", "small"));
    EXPECT_FALSE(containsIgnoreCase("\xC3\x89", "\xC3\xA9"));  // É and é differ beyond ASCII
}

// Only the part before '?' is searched, case-sensitively and anywhere in the path. ".jpeg" maps to
// ".jpg", and ".jpg" wins over a later ".gif". Anything unmatched, including ".JPG", falls back to
// ".png".
TEST(IconFile, ExtensionComesFromTheUrlPathBeforeItsQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/model-icons/a.jpeg?X-Amz-Date=1", ".jpg"},
        {"https://h/a.jpg", ".jpg"},
        {"https://h/a.JPG", ".png"},  // case-sensitive
        {"https://h/a.gif", ".gif"},
        {"https://h/a.svg", ".svg"},
        {"https://h/a.jpg.d/b.gif", ".jpg"},  // anywhere, ".jpg" first
        {"https://h/a.png?name=b.svg", ".png"},
        {"https://h/a", ".png"},
    };
    for (const auto& [url, extension] : cases) EXPECT_EQ(guessIconExtension(url), extension) << url;
}

TEST(IconFile, LookupTakesTheFirstNonEmptyFileAndSkipsKeysThatCannotNameOne) {
    TempDir dir;
    CloudParts parts(dir.path() / "QuonService.properties", "https://127.0.0.1:1");
    Database db(dir.path() / "vpn_client.db", testStorageFor(dir.path() / "vpn_client.db"));
    ResourceIconService service(dir.path(), db, parts.models, parts.http);
    auto put = [&](const std::string& name, const std::string& bytes) { testca::writeFile(dir.path() / name, bytes); };
    // The empty A_1.png is skipped, so A_1.jpg is chosen over A_1.svg. The B files show that
    // ".png" is tried before ".gif".
    put("A_1.png", "");
    put("A_1.jpg", "jpg");
    put("A_1.svg", "svg");
    put("B.gif", "gif");
    put("B.png", "png");  // ".png" is looked at first, whatever the age
    const std::string longest(243, 'k');  // + ".png" + the temporary name's 8 characters = 255
    put(longest + ".png", "png");
    put("C", "no extension");

    // The key "A 1" is sanitized to "A_1" before the folder is searched.
    EXPECT_EQ(service.findCachedIcon("A 1"), "A_1.jpg");
    EXPECT_EQ(service.findCachedIcon("B"), "B.png");
    EXPECT_EQ(service.findCachedIcon(longest), longest + ".png");
    // A file without any of the known extensions is never returned, even when its bare name
    // matches the key.
    EXPECT_EQ(service.findCachedIcon("C"), "");
    EXPECT_EQ(service.findCachedIcon("missing"), "");
    // "C\0x" would reach the file system as "C", a file that is there.
    const std::string unusable[] = {std::string("C\0x", 3), longest + "k", std::string(5000, 'k'), ""};
    // The unusable keys are: one holding a NUL byte, one a character past the 243-character limit,
    // one far longer, and an empty one. For each of them the lookup and the download both return
    // an empty name.
    for (const auto& key : unusable) {
        SCOPED_TRACE(key.size());
        EXPECT_FALSE(isUsableIconKey(key));
        EXPECT_EQ(service.findCachedIcon(key), "");
        EXPECT_EQ(service.downloadAndSaveIcon(key, "https://127.0.0.1:1/a.png"), "");
    }
    // Such keys are dropped from a request before anything is asked or read.
    EXPECT_TRUE(service.ensureIcons({{std::string("C\0x", 3), ""}, {longest + "k", ""}}).empty());
}

// The URL map's copy goes to the database; one the database refused is not
// reported as kept.
TEST(IconFile, AUrlMapTheDatabaseRefusedIsNotReportedAsPersisted) {
    // This handler collects every logged message so the test can search them by prefix afterwards.
    struct Lines : qlog::ILogHandler {
        std::vector<std::string> lines;
        void log(const std::string& m, qlog::LogLevel) override { lines.push_back(m); }
    } log;
    // The logger is given the address of the local `log`, so the handler is cleared again below
    // while `log` still exists.
    qlog::logger::setHandler(&log);
    qlog::logger::setLogLevel(qlog::LogLevel::Info);
    TempDir dir;
    CloudParts parts(dir.path() / "QuonService.properties", "https://127.0.0.1:1");
    Database unopened(dir.path() / "no such folder" / "vpn_client.db", testStorageFor(dir.path() / "no such folder" / "vpn_client.db"));  // every operation fails
    ResourceIconService service(dir.path() / "icon_cache", unopened, parts.models, parts.http);
    // With every database operation failing, persisting must log the failure line and must not
    // also log the "persisted url cache" success line.
    service.persistUrlCache();
    qlog::logger::setHandler(nullptr);
    auto has = [&](const std::string& start) {
        // rfind with position 0 only matches at the start, so this is a prefix test.
        return std::any_of(log.lines.begin(), log.lines.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(has("[RESOURCE ICON] save persisted cache failed: "));
    EXPECT_FALSE(has("[RESOURCE ICON] persisted url cache"));
}

}  // namespace
