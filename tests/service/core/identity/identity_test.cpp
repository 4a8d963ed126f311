/*
 * Checks the identity parts of the service. The 32-character session token is drawn from a
 * 62-character alphabet, and biased random bytes are skipped. The client id is an upper-case hex
 * digest of machine facts and a millisecond count, and machine facts are gathered with fallbacks.
 * AuthInitService and SessionToken save and reload these values in the client database. Each
 * database test uses a PrivateDatabase in its own temporary folder and reads raw rows through
 * RawDb to check that ids and tokens are not stored as plain text. LogCapture checks the log lines
 * and makes sure secrets never show up in them.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/Properties.h"
#include "common/Redact.h"
#include "platform/MachineInfo.h"
#include "platform/Protect.h"
#include "service/core/db/Database.h"
#include "service/core/identity/AuthInitService.h"
#include "service/core/identity/SessionToken.h"
#include "service/core/log/Logging.h"
#include "test_support/LogCapture.h"
#include "test_support/RawDb.h"
#include "test_support/TempDir.h"
#include "test_support/TestStorage.h"

namespace fs = std::filesystem;
using testsupport::LogCapture;

namespace {

// The client database of a private folder, with the shipped base key and a machine key of its own.
struct PrivateDatabase {
    TempDir dir;
    // Declared after dir, so it is destroyed first: the database closes before the temporary
    // folder is removed.
    std::unique_ptr<Database> db;
    PrivateDatabase() {
        db = std::make_unique<Database>(file(), testStorageFor(file()));  // opened now: tables exist for raw looks
    }
    fs::path file() const { return dir.path() / "vpn_client.db"; }
    // Lets a test pass *db where a Database& is expected, as AuthInitService and SessionToken take
    // one.
    Database& operator*() { return *db; }
    Database* operator->() { return db.get(); }
};

// A client id is exactly 32 upper-case hex digits, the form the fixed digests below have.
bool isClientId(const std::string& id) { return std::regex_match(id, std::regex("[0-9A-F]{32}")); }

}  // namespace

TEST(SessionToken, AlphabetLengthUniformityAndNoRepeats) {
    constexpr int kTokens = 20000;
    std::set<std::string> seen;
    std::map<char, int> counts;
    for (int i = 0; i < kTokens; ++i) {
        const std::string token = drawSessionToken();
        ASSERT_EQ(token.size(), 32u);
        for (char c : token) {
            ASSERT_NE(kSessionTokenAlphabet.find(c), std::string_view::npos) << token;
            ++counts[c];
        }
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kTokens));
    // Every character equally likely: about 10322 each, one standard deviation
    // about 100. Taking bytes modulo 62 would put the first eight about 21% high.
    ASSERT_EQ(counts.size(), 62u);
    // 20000 tokens of 32 characters over 62 symbols give 640000/62, about 10322 each. The ±8%
    // band, about 9497 to 11148, is many standard deviations wide, yet it still catches a 21%
    // tilt.
    const double expected = kTokens * 32.0 / 62.0;
    for (auto [c, n] : counts) {
        EXPECT_GT(n, expected * 0.92) << c;
        EXPECT_LT(n, expected * 1.08) << c;
    }
}

TEST(SessionToken, BiasedBytesSkippedAndFailingSourcesRefused) {
    auto cycling = [](std::vector<uint8_t> bytes) {
        auto next = std::make_shared<size_t>(0);
        return [bytes, next](uint8_t* out, size_t n) {
            for (size_t i = 0; i < n; ++i) out[i] = bytes[(*next)++ % bytes.size()];
            return true;
        };
    };
    // 0 and 62 give '0', 61 and 247 give 'z'; 248 and above would tilt the draw.
    std::string expected;
    for (int i = 0; i < 8; ++i) expected += "0z0z";
    // The source repeats its six bytes forever. 248 is 4×62, so only bytes below 248 are used,
    // each taken modulo 62: 0→'0', 61→'z', 248 skipped, 62→0→'0', 255 skipped, 247→61→'z'. Each
    // cycle therefore gives "0z0z", and eight cycles fill the 32 characters.
    EXPECT_EQ(drawSessionToken(cycling({0, 61, 248, 62, 255, 247})), expected);

    struct Case {
        const char* name;
        RandomBytes source;
    } failing[] = {
        {"generator fails", [](uint8_t*, size_t) { return false; }},
        {"only biased bytes", cycling({248, 250, 255})},
    };
    // A source that reports failure, and one that only ever gives rejected bytes, must both throw
    // instead of returning a short or biased token.
    for (auto& c : failing) EXPECT_THROW(drawSessionToken(c.source), std::runtime_error) << c.name;
}

TEST(ClientId, DigestOfMachineInfoAndMilliseconds) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223");
    // "DEFAULT_MACHINE1700000000123": no separator, 13 digits.
    EXPECT_EQ(clientIdFrom("DEFAULT_MACHINE", 1700000000123ULL), "C4EBA470066F483BD7A4B0FFF4960167");
    EXPECT_EQ(clientIdFrom("DEFAULT_MACHINE", 0), "381DD67545957B86882CB5CDFEB4BDED");
    // A generated id uses the current clock, so only its form can be checked.
    EXPECT_TRUE(isClientId(generateClientId()));
}

// Facts are read in a fixed order (machine-id, product_uuid, board_serial, product_serial,
// bios_version) and joined with no separator. Trailing spaces, \r and \n are cut off. If no usable
// fact remains, the host name is used, and if that is missing or empty, "DEFAULT_MACHINE".
TEST(MachineInfo, FactsInOrderAndFallbacks) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // relative to the fake root; "/" ending: a folder
        std::optional<std::string> host;
        std::string expected;
    } cases[] = {
        {"all facts, trailing blanks dropped",
         {{"machine-id", "abc123\n"},
          {"dmi/product_uuid", "U-1\n"},
          {"dmi/board_serial", "BS \n"},
          {"dmi/product_serial", "PS\n"},
          {"dmi/bios_version", "1.2\r\n"}},
         "host",
         "abc123U-1BSPS1.2"},
        {"missing and empty facts skipped",
         {{"machine-id", "abc123\n"}, {"dmi/product_uuid", "\n"}, {"dmi/bios_version", "1.2\n"}},
         "host",
         "abc123" "1.2"},
        {"a fact over 255 bytes or a folder skipped",
         {{"machine-id", std::string(256, 'm')}, {"dmi/product_uuid/", ""}, {"dmi/product_serial", std::string(255, 's')}},
         "host",
         std::string(255, 's')},
        {"no facts: host name", {{"machine-id", ""}}, "box", "box"},
        {"no facts, no host name", {}, std::nullopt, "DEFAULT_MACHINE"},
        {"no facts, empty host name", {}, std::string(), "DEFAULT_MACHINE"},
    };
    for (const auto& c : cases) {
        TempDir root;
        for (const auto& [rel, text] : c.files) {
            fs::path p = root.path() / rel;
            // A key ending in '/' makes a folder at that path instead of a file, to check that a
            // directory is not read as a fact.
            if (rel.back() == '/') {
                fs::create_directories(p);
                continue;
            }
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << text;
        }
        platform::MachineFactSources sources;
        sources.machineIdFile = root.path() / "machine-id";
        sources.dmiFolder = root.path() / "dmi";
        auto host = c.host;
        // The optional is copied into the lambda so the source no longer depends on the loop's
        // case object.
        sources.hostName = [host] { return host; };
        EXPECT_EQ(getMachineInfo(sources), c.expected) << c.name;
    }
    // The default sources read the real machine; only that some text comes back can be checked.
    EXPECT_FALSE(getMachineInfo().empty());  // this machine
}

TEST(AuthInit, GeneratesOnceStoresProtectedAndKeepsTheId) {
    PrivateDatabase db;
    LogCapture cap(LogCapture::Install::Yes);
    AuthInitService auth(*db);
    EXPECT_EQ(cap.count("[VPN] AuthInitService initialized"), 1u);
    // A fresh database has no id row, so loading finds nothing until one is generated.
    EXPECT_EQ(auth.loadClientId(), std::nullopt);

    auto first = auth.getOrGenerateClientId();
    ASSERT_EQ(first.code, 0);
    EXPECT_EQ(first.message, "success.");
    EXPECT_TRUE(isClientId(first.data)) << first.data;
    EXPECT_EQ(cap.count("[VPN] Generated new clientId"), 1u);

    auto second = auth.getOrGenerateClientId();
    EXPECT_EQ(second.code, 0);
    // The second call finds the stored id: same data, and no second "Generated" log line.
    EXPECT_EQ(second.data, first.data);
    EXPECT_EQ(cap.count("[VPN] Generated new clientId"), 1u);

    RawDb raw(db.file());
    auto rows = raw.rows("SELECT client_id FROM client_info");
    ASSERT_EQ(rows.size(), 1u);
    // The raw column must not contain the id text, which shows it was protected before it was
    // written.
    EXPECT_EQ(rows[0][0].find(first.data), std::string::npos);  // stored protected
    EXPECT_FALSE(cap.contains(first.data));                  // never logged in the clear
}

// A stored id that cannot be unprotected is no id: a new one takes its row,
// and the log says what happened.
TEST(AuthInit, IdThatCannotBeUnprotectedIsReplacedInItsRowWithATruthfulLog) {
    struct Case {
        const char* name;
        std::function<void(PrivateDatabase&)> breakIt;
    };
    const Case cases[] = {
        {"machine key deleted", [](PrivateDatabase& db) { fs::remove(db.dir.path() / "machine.key"); }},
        {"machine key of the wrong size",
         [](PrivateDatabase& db) { std::ofstream(db.dir.path() / "machine.key", std::ios::trunc) << std::string(31, 'k'); }},
        {"another machine's key",
         [](PrivateDatabase& db) {
             fs::remove(db.dir.path() / "machine.key");
             // The old key is removed first, so the key left at that path after this successful
             // call is not the one that protected the stored id.
             ASSERT_TRUE(platform::MachineProtector(db.dir.path() / "machine.key").protect("x", "y"));
         }},
        {"damaged value",
         [](PrivateDatabase& db) { ASSERT_TRUE(RawDb(db.file()).exec("UPDATE client_info SET client_id = X'51500100'")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateDatabase db;
        AuthInitService auth(*db);
        auto first = auth.getOrGenerateClientId();
        ASSERT_EQ(first.code, 0);
        // The language is set before the damage, so the check at the end can show that the new id
        // reused the same row instead of adding one.
        ASSERT_TRUE(db->setLanguage("fr_FR"));
        c.breakIt(db);

        LogCapture cap(LogCapture::Install::Yes);
        // An id that cannot be unprotected loads as no id at all, and that is what makes the next
        // call generate a new one.
        EXPECT_EQ(auth.loadClientId(), std::nullopt);
        auto second = auth.getOrGenerateClientId();
        ASSERT_EQ(second.code, 0);
        EXPECT_TRUE(isClientId(second.data)) << second.data;
        EXPECT_NE(second.data, first.data);
        EXPECT_EQ(cap.count("[VPN] Generated new clientId"), 1u);
        EXPECT_TRUE(cap.contains("[VPN] Stored clientId cannot be decrypted"));
        EXPECT_FALSE(cap.contains("found and decrypted"));

        auto third = auth.getOrGenerateClientId();  // the next start finds it
        EXPECT_EQ(third.data, second.data);
        EXPECT_EQ(cap.count("[VPN] Generated new clientId"), 1u);
        RawDb raw(db.file());
        // Exactly one row, still holding fr_FR: the new id replaced the old one in place.
        EXPECT_EQ(raw.one("SELECT COUNT(*) FROM client_info"), "1");
        EXPECT_EQ(raw.one("SELECT language FROM client_info"), "fr_FR");
    }
}

TEST(AuthInit, UnsavableIdRefused) {
    PrivateDatabase db;
    LogCapture cap(LogCapture::Install::Yes);
    // The database file cannot be opened: the new id cannot be saved.
    Database missing(db.dir.path() / "missing" / "vpn_client.db", testStorageFor(db.dir.path() / "missing" / "vpn_client.db"));
    auto refused = AuthInitService(missing).getOrGenerateClientId();
    // Saving failed, so the caller gets code -10 with an empty id instead of an id that would not
    // survive a restart.
    EXPECT_EQ(refused.code, -10);
    EXPECT_EQ(refused.message, "DB operation failed.");
    EXPECT_EQ(refused.data, "");
}

// A stored id that cannot be read now (a locked database) is no missing id:
// no new identity replaces it.
TEST(AuthInit, UnreadableDatabaseKeepsTheStoredIdAndMakesNoNewOne) {
    PrivateDatabase db;
    const auto first = AuthInitService(*db).getOrGenerateClientId();
    ASSERT_EQ(first.code, 0);
    db.db.reset();  // only the lock holder and the service's connection below
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.file().c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The exclusive locking mode, the open exclusive transaction and its pending write keep the
    // lock held, so reads from the service's connection are expected to fail with "database is
    // locked" while it lasts.
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE client_info SET language = 'de_DE'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(holder);

    LogCapture cap(LogCapture::Install::Yes);
    Database locked(db.file(), testStorageFor(db.file()));
    auto refused = AuthInitService(locked).getOrGenerateClientId();
    EXPECT_EQ(refused.code, -10);
    EXPECT_EQ(refused.data, "");
    // A locked read is reported as such and is not treated as a missing id, so no new id is
    // generated over the stored one.
    EXPECT_TRUE(cap.contains("[VPN] Cannot read the stored clientId: database is locked"));
    EXPECT_EQ(cap.count("[VPN] Generated new clientId"), 0u);

    // The rollback drops the de_DE change and releases the lock. The same Database object must
    // then return the original id, which shows the earlier failure did not replace or cache
    // anything.
    ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(holder);
    auto later = AuthInitService(locked).getOrGenerateClientId();
    ASSERT_EQ(later.code, 0);
    EXPECT_EQ(later.data, first.data);
}

// The token is stored protected for the desktop program and is the one the
// gate asks for; each renewal replaces both.
TEST(SessionCookie, RenewedTokenStoredProtectedAndCurrent) {
    PrivateDatabase db;
    LogCapture cap(LogCapture::Install::Yes);
    // The token is held in memory and is empty until the first renewal.
    SessionToken session(*db);
    EXPECT_EQ(session.current(), "");  // the gate refuses everything until the first
    std::string previous;
    // Two renewals stand for two service starts; each must give a new 32-character token.
    for (int start = 0; start < 2; ++start) {
        std::string token = session.renew();
        ASSERT_EQ(token.size(), 32u);
        EXPECT_NE(token, previous);
        EXPECT_EQ(session.current(), token);
        // The cache read returns the unprotected value, which is the form the desktop program
        // needs.
        auto cached = db->getClientCache({"frontend_context"});
        ASSERT_EQ(cached.size(), 1u);
        EXPECT_EQ(cached[0].value, token);  // read back plain

        RawDb raw(db.file());
        auto rows = raw.rows("SELECT data_value, is_encrypted FROM client_cache WHERE data_key = 'frontend_context'");
        ASSERT_EQ(rows.size(), 1u);  // replaced, not added
        EXPECT_EQ(rows[0][1], "1");
        EXPECT_EQ(rows[0][0].find(token), std::string::npos);  // stored protected

        // No token, in any run, may show up in the captured log.
        EXPECT_FALSE(cap.contains(token));
        previous = token;
    }
}
