/*
 * Exercises the client Database class against real SQLite files in a fresh temporary folder per
 * test. The checks cover schema creation, file modes and locks, protected columns and caches,
 * reads from another machine, failure paths, the generic statement runner and query, and
 * concurrent use. The DatabaseTest fixture routes the logger into a LogCapture, so tests can
 * assert both on what was logged and on what was kept out of the log. RawDb opens a separate plain
 * connection to inspect or tamper with what Database actually wrote. Tests that need other users
 * or a product group fork children through runInChild and skip unless run as root.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <algorithm>
#include <set>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/Properties.h"
#include "common/ProtectedValue.h"
#include "platform/ProductGroup.h"
#include "platform/Protect.h"
#include "service/core/analytics/AnalyticsEventStore.h"
#include "service/core/db/Database.h"
#include "service/core/db/DatabaseFiles.h"
#include "service/core/log/Logging.h"
#include "test_support/ChildProcess.h"
#include "test_support/LogCapture.h"
#include "test_support/RawDb.h"
#include "test_support/TempDir.h"
#include "test_support/TestGroup.h"
#include "test_support/TestStorage.h"

namespace fs = std::filesystem;
using testsupport::LogCapture;

namespace {


// Fixture shared by every test: a private TempDir for the database, the machine key and any side
// files, and a LogCapture installed as the log handler.
class DatabaseTest : public ::testing::Test {
protected:
    // Installed before any Database is built, so messages logged while opening (WAL mode, tables
    // created) are captured too; Debug level keeps the logger from filtering anything out.
    void SetUp() override {
        qlog::logger::setHandler(&logs);
        qlog::logger::setLogLevel(qlog::LogLevel::Debug);
    }
    // Unhooks the handler before the fixture's LogCapture is destroyed, since the logger was given
    // a pointer to that member.
    void TearDown() override {
        qlog::logger::setHandler(nullptr);
    }
    // Main database path; the -wal and -shm side files are found by appending those suffixes to
    // this string.
    fs::path dbFile() const { return dir.path() / "vpn_client.db"; }
    // The shipped base key, the machine key in the test's folder, the files given to `group`.
    StorageProtection storage(const std::string& group = kNoSuchGroup) const {
        // Starts from the test storage rooted in this test's folder, so the machine key file is
        // created and read there; only the group is changed afterwards.
        StorageProtection protection = testStorage(dir.path());
        protection.group = group;
        return protection;
    }

    TempDir dir;
    LogCapture logs;
};

}  // namespace

namespace {

// Every typed reader, called for its effect: a read that fails throws.
struct Reader {
    // Label printed through SCOPED_TRACE and in the failure message when a read unexpectedly
    // succeeds.
    const char* name;
    // Calls one reader with fixed arguments and discards the result; only a thrown DatabaseError
    // matters to the callers.
    std::function<void(Database&)> read;
};

// All seven typed reads, used by the failure tests to check that each one reports an error rather
// than an empty answer. Lookups use keys such as "v" or "k" that exist in the locked-database test
// and are absent elsewhere.
std::vector<Reader> readers() {
    return {
        {"getClientInfo", [](Database& db) { static_cast<void>(db.getClientInfo()); }},
        {"findVpnConnectionByVpnId", [](Database& db) { static_cast<void>(db.findVpnConnectionByVpnId("v")); }},
        {"findVpnConnectionByDeviceMac", [](Database& db) { static_cast<void>(db.findVpnConnectionByDeviceMac("m")); }},
        {"getOutboundMode", [](Database& db) { static_cast<void>(db.getOutboundMode()); }},
        {"getLanguage", [](Database& db) { static_cast<void>(db.getLanguage()); }},
        {"getClientCache", [](Database& db) { static_cast<void>(db.getClientCache({"k"})); }},
        {"getWebCache", [](Database& db) { static_cast<void>(db.getWebCache({"k"})); }},
    };
}

// Requires the read to throw DatabaseError; any other exception escapes to gtest and fails the
// test on its own.
void expectFailedRead(Database& db, const Reader& reader, int code, const std::string& message) {
    try {
        reader.read(db);
        ADD_FAILURE() << reader.name << " did not fail";
    } catch (const DatabaseError& e) {
        // Only the low 8 bits are compared: SQLite's extended result codes keep the primary code
        // there, so an extended busy or cantopen code still matches SQLITE_BUSY or
        // SQLITE_CANTOPEN.
        EXPECT_EQ(e.status().code & 0xFF, code) << e.what();
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        // The status message carried in the error must be exactly what() returns, not merely
        // contain the expected text.
        EXPECT_EQ(e.status().message, e.what());
    }
}

}  // namespace

TEST_F(DatabaseTest, FirstUseCreatesTheSchemaReadableByItsOwnerAloneWithoutTheGroup) {
    // With a zero umask the process mask removes nothing, so the 0600 modes checked below can only
    // come from the Database itself.
    mode_t old = umask(0);
    {
        Database db(dbFile(), storage());
        // Restored straight after the open, so only the files created while opening see the zero
        // mask.
        umask(old);
        EXPECT_TRUE(db.isOpen());
        ASSERT_TRUE(db.insertClientId("ABC"));
        // Checked while the connection is still open: the -wal and -shm files exist only while a
        // WAL-mode connection holds the database.
        for (const char* side : {"", "-wal", "-shm"}) {
            struct stat st{};
            ASSERT_EQ(stat((dbFile().string() + side).c_str(), &st), 0) << side;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << side;
        }
    }
    umask(old);
    EXPECT_TRUE(logs.has("[DB] WAL mode enabled successfully", qlog::LogLevel::Info));
    EXPECT_TRUE(logs.has("[DB] Database opened successfully", qlog::LogLevel::Info));
    EXPECT_TRUE(logs.has("[DB] Tables created successfully", qlog::LogLevel::Info));

    // A second, plain connection that reads the file as written, independent of the Database
    // instance.
    RawDb raw(dbFile());
    std::set<std::string> tables;
    // Excludes SQLite's internal tables (such as sqlite_sequence), so exactly the four application
    // tables remain.
    for (auto& r : raw.rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"))
        tables.insert(r[0]);
    EXPECT_EQ(tables, (std::set<std::string>{"client_info", "client_cache", "vpn_connections", "web_cache"}));
    // WAL mode is stored in the file, so a fresh connection reports it too.
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");

    // Reopening changes nothing.
    Database again(dbFile(), storage());
    auto info = again.getClientInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->clientId, "ABC");
    // One row after reopening shows the second open neither recreated the tables nor inserted
    // anything.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM client_info"), "1");
}

namespace {

// POSIX locks this process holds on `file`, from /proc/locks.
int locksHeldOn(const fs::path& file) {
    // Returns -1 when the file does not exist, which fails the GE 1 checks below.
    struct stat st{};
    if (stat(file.c_str(), &st) != 0) return -1;
    std::istringstream lines(readWholeFile("/proc/locks"));
    int held = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string id, kind, mode, access, pid, device;
        // Each /proc/locks line reads as id, lock kind, mode, access, pid, then major:minor:inode;
        // only POSIX record locks are counted.
        if (!(words >> id >> kind >> mode >> access >> pid >> device) || kind != "POSIX") continue;
        if (pid != std::to_string(getpid())) continue;
        // Matches by inode only, taken after the last colon: for a device field "08:02:5678" the
        // compared part is "5678".
        if (device.substr(device.rfind(':') + 1) == std::to_string(st.st_ino)) ++held;
    }
    return held;
}

}  // namespace

// An open database keeps the lock on its shared memory that tells a reader in
// another process (the desktop program) not to rebuild it: the files get
// their mode before the open, and nothing opens and closes them while it is
// open (a close drops every lock the process holds on the file).
TEST_F(DatabaseTest, OpeningKeepsTheLockReadersRelyOn) {
    // The file survives each iteration, so the first pass creates it and the second reopens an
    // existing database.
    for (bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "new file" : "existing file");
        Database db(dbFile(), storage());
        ASSERT_TRUE(db.isOpen());
        // At least one lock on the -shm file right after the open.
        EXPECT_GE(locksHeldOn(dbFile().string() + "-shm"), 1);
        ASSERT_EQ(db.saveClientCache({{"frontend_context", "token", true}}), 0);
        // Still held after a write, so the write path did not open and close the shared-memory
        // file behind the connection.
        EXPECT_GE(locksHeldOn(dbFile().string() + "-shm"), 1);
    }
}

TEST_F(DatabaseTest, ClientRowIsProtectedAndFirstRowWins) {
    Database db(dbFile(), storage());
    // An empty table reads as nullopt and logs that nothing was found, rather than throwing.
    EXPECT_EQ(db.getClientInfo(), std::nullopt);
    EXPECT_TRUE(logs.has("[DB] No client info found in database", qlog::LogLevel::Info));
    // No row yet: the updates change nothing but succeed, the reads find nothing.
    EXPECT_TRUE(db.setLanguage("de_DE"));
    EXPECT_TRUE(db.setOutboundMode("global"));
    EXPECT_EQ(db.getLanguage(), std::nullopt);
    EXPECT_EQ(db.getOutboundMode(), std::nullopt);
    EXPECT_TRUE(logs.has("[DB] No outbound mode found, using default", qlog::LogLevel::Info));

    // A 32-character id, long enough that finding it inside the stored blob would be meaningful.
    const std::string id = "0123456789ABCDEF0123456789ABCDEF";
    ASSERT_TRUE(db.insertClientId(id));
    EXPECT_TRUE(logs.has("[DB] Client ID saved and encrypted", qlog::LogLevel::Info));
    auto info = db.getClientInfo();
    ASSERT_TRUE(info);
    // The first inserted row gets id 1, which the later checks treat as the row every reader and
    // writer uses.
    EXPECT_EQ(info->id, 1);
    EXPECT_EQ(info->clientId, id);
    // A freshly inserted row reads back "pac" and "en_US" without either having been set.
    EXPECT_EQ(db.getOutboundMode(), "pac");
    EXPECT_EQ(db.getLanguage(), "en_US");

    RawDb raw(dbFile());
    auto stored = raw.one("SELECT client_id FROM client_info");
    // The id is stored as a blob that neither contains the plain id nor is as short as it:
    // protection adds bytes.
    EXPECT_EQ(raw.one("SELECT typeof(client_id) FROM client_info"), "blob");
    EXPECT_EQ(stored.find(id), std::string::npos);
    EXPECT_GT(stored.size(), id.size());

    ASSERT_TRUE(db.setLanguage("zh_CN"));
    ASSERT_TRUE(db.setOutboundMode("global"));
    EXPECT_EQ(db.getLanguage(), "zh_CN");
    EXPECT_EQ(db.getOutboundMode(), "global");

    // A second id adds a row (the protected values differ); readers keep the first.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(db.insertClientId(i % 2 ? id : "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM client_info"), "9");
    auto first = db.getClientInfo();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 1);
    EXPECT_EQ(first->clientId, id);
    EXPECT_EQ(db.getLanguage(), "zh_CN");
    // Writers and readers address that same row.
    ASSERT_TRUE(db.setLanguage("fr_FR"));
    ASSERT_TRUE(db.setOutboundMode("pac"));
    EXPECT_EQ(db.getLanguage(), "fr_FR");
    EXPECT_EQ(db.getOutboundMode(), "pac");
    EXPECT_EQ(raw.one("SELECT language FROM client_info WHERE id = 1"), "fr_FR");
    // Exactly one row carries the new language, so setLanguage changed row 1 alone and not the
    // later rows.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM client_info WHERE language = 'fr_FR'"), "1");
    EXPECT_FALSE(logs.contains(id));  // the id never reaches the log
}

TEST_F(DatabaseTest, VpnConnectionsKeepQuotesAndSqlLookingTextAsTheyAre) {
    Database db(dbFile(), storage());
    // Each entry is vpnId, encryptInfo, deviceMac, createTime. They cover quotes, SQL fragments,
    // LIKE wildcards, UTF-8 bytes, an embedded NUL (the length-8 constructor keeps it), an empty
    // id or mac, and the int64 extremes.
    const VpnConnection connections[] = {
        {"vpn-1", "{\"key\":\"secret-info\"}", "AA:BB:CC:DD:EE:01", 1700000000},
        {"o'brien", "it's \"quoted\"", "O'MAC", 1},
        {"x'); DROP TABLE vpn_connections;--", "'; DELETE FROM client_info; --", "\" OR \"1\"=\"1", -5},
        {"%", "_", "%", 0},
        {"\xE4\xB8\xAD\xE6\x96\x87", std::string("nul\0byte", 8), "", INT64_MAX},
        {"", "", "empty-id", INT64_MIN},
    };
    // Every save must succeed before any lookup, so each lookup also shows the other rows did not
    // disturb it.
    for (const auto& c : connections) ASSERT_TRUE(db.saveVpnConnection(c)) << c.vpnId;
    for (const auto& c : connections) {
        auto byId = db.findVpnConnectionByVpnId(c.vpnId);
        ASSERT_TRUE(byId) << c.vpnId;
        EXPECT_EQ(byId->vpnId, c.vpnId);
        EXPECT_EQ(byId->encryptInfo, c.encryptInfo);
        EXPECT_EQ(byId->deviceMac, c.deviceMac);
        EXPECT_EQ(byId->createTime, c.createTime);
        auto byMac = db.findVpnConnectionByDeviceMac(c.deviceMac);
        ASSERT_TRUE(byMac) << c.deviceMac;
        EXPECT_EQ(byMac->vpnId, c.vpnId);  // "%" matches only "%": compared, never a pattern
    }
    EXPECT_TRUE(logs.has("[DB] VPN connection saved: vpn-1", qlog::LogLevel::Info));
    EXPECT_TRUE(logs.has("[DB] VPN connection found by vpnId: vpn-1", qlog::LogLevel::Info));
    // The protected encryptInfo content never reaches the log, although ids do.
    EXPECT_FALSE(logs.contains("secret-info"));

    RawDb raw(dbFile());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM vpn_connections"), std::to_string(std::size(connections)));
    // Five tables: the four application tables plus sqlite_sequence; any SQL text executed as a
    // statement would have dropped one.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), "5");  // + sqlite_sequence
    // The stored encrypt_info does not contain its plain text.
    EXPECT_EQ(raw.one("SELECT encrypt_info FROM vpn_connections WHERE vpn_id='vpn-1'").find("secret-info"),
              std::string::npos);

    // Lookups compare exactly: "VPN-1" does not find "vpn-1", and the miss is logged at Info
    // level.
    EXPECT_EQ(db.findVpnConnectionByVpnId("VPN-1"), std::nullopt);
    EXPECT_TRUE(logs.has("[DB] No VPN connection found for vpnId: VPN-1", qlog::LogLevel::Info));
    EXPECT_EQ(db.findVpnConnectionByDeviceMac("nope"), std::nullopt);
    EXPECT_TRUE(logs.has("[DB] No VPN connection found for deviceMac: nope", qlog::LogLevel::Info));

    // Replace by id, update only the encryptInfo, delete (twice).
    ASSERT_TRUE(db.saveVpnConnection({"vpn-1", "second", "AA:BB:CC:DD:EE:02", 2}));
    // Only the encryptInfo of the passed connection is written; the mac "ignored" and time 99 are
    // dropped, as the next checks show.
    ASSERT_TRUE(db.updateEncryptInfo({"vpn-1", "third", "ignored", 99}));
    auto updated = db.findVpnConnectionByVpnId("vpn-1");
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->encryptInfo, "third");
    EXPECT_EQ(updated->deviceMac, "AA:BB:CC:DD:EE:02");
    EXPECT_EQ(updated->createTime, 2);
    EXPECT_TRUE(db.deleteVpnConnection("vpn-1"));
    EXPECT_TRUE(logs.has("[DB] VPN connection deleted: vpn-1", qlog::LogLevel::Info));
    // Deleting a row that is already gone still reports success.
    EXPECT_TRUE(db.deleteVpnConnection("vpn-1"));
    EXPECT_EQ(db.findVpnConnectionByVpnId("vpn-1"), std::nullopt);
    // The other rows survive the delete of vpn-1.
    EXPECT_TRUE(db.findVpnConnectionByVpnId("o'brien"));
}

TEST_F(DatabaseTest, CachesStorePlainOrProtectedAndReadBackInKeyOrder) {
    Database db(dbFile(), storage());
    // Binds a table name to its save and get member functions, so both cache tables go through
    // identical checks.
    struct Family {
        const char* table;
        int32_t (Database::*save)(std::vector<CacheEntry>);
        std::vector<CacheEntry> (Database::*get)(std::vector<std::string>);
    };
    const Family families[] = {{"client_cache", &Database::saveClientCache, &Database::getClientCache},
                               {"web_cache", &Database::saveWebCache, &Database::getWebCache}};
    RawDb raw(dbFile());
    for (const auto& f : families) {
        SCOPED_TRACE(f.table);
        // An empty batch is not an error: 0 is the success value of the savers.
        EXPECT_EQ((db.*f.save)({}), 0);
        // Eight bytes including a NUL, 0xFF, quotes, a newline and a comment marker, to check
        // values round-trip as raw bytes.
        const std::string binary("\x00\xFF'\"\n;--", 8);
        // needEncryption true stores a protected value; false and nullopt both store the value as
        // given. The two "dup" entries test which one wins.
        std::vector<CacheEntry> entries = {
            {"plain", "value", std::nullopt},
            {"plainFalse", "{\"a\":'b'}", false},
            {"frontend_context", "token-abc", true},
            {"binary", binary, std::nullopt},
            {"binaryProtected", binary, true},
            {"emptyPlain", "", std::nullopt},
            {"emptyProtected", "", true},
            {"k'; DROP TABLE client_cache; --", "sql-looking key", std::nullopt},
            {"dup", "first", true},
            {"dup", "second", std::nullopt},
        };
        ASSERT_EQ((db.*f.save)(entries), 0);

        // These helpers splice the key into the SQL; they are only called with keys that contain
        // no quote.
        auto flag = [&](const std::string& key) {
            return raw.one(std::string("SELECT is_encrypted FROM ") + f.table + " WHERE data_key='" + key + "'");
        };
        auto stored = [&](const std::string& key) {
            return raw.one(std::string("SELECT data_value FROM ") + f.table + " WHERE data_key='" + key + "'");
        };
        EXPECT_EQ(flag("plain"), "0");
        EXPECT_EQ(stored("plain"), "value");
        EXPECT_EQ(flag("plainFalse"), "0");
        EXPECT_EQ(stored("binary"), binary);
        EXPECT_EQ(flag("frontend_context"), "1");
        EXPECT_EQ(stored("frontend_context").find("token-abc"), std::string::npos);
        EXPECT_EQ(flag("emptyPlain"), "0");
        // An empty plain value is stored as a zero-length blob, not as NULL or text.
        EXPECT_EQ(raw.one(std::string("SELECT typeof(data_value) FROM ") + f.table + " WHERE data_key='emptyPlain'"),
                  "blob");
        // The later "dup" entry, which is plain, replaced the earlier protected one: ten entries
        // leave nine rows.
        EXPECT_EQ(flag("dup"), "0");
        EXPECT_EQ(raw.one(std::string("SELECT COUNT(*) FROM ") + f.table), "9");

        // Requested in an order unlike insertion; the result follows this order, minus "missing",
        // which has no row.
        std::vector<std::string> keys = {"missing", "dup", "frontend_context", "binaryProtected", "emptyProtected",
                                         "emptyPlain", "k'; DROP TABLE client_cache; --", "plain", "binary"};
        auto got = (db.*f.get)(keys);
        std::vector<std::pair<std::string, std::string>> expected = {
            {"dup", "second"},        {"frontend_context", "token-abc"},
            {"binaryProtected", binary}, {"emptyProtected", ""},
            {"emptyPlain", ""},       {"k'; DROP TABLE client_cache; --", "sql-looking key"},
            {"plain", "value"},       {"binary", binary}};
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].key, expected[i].first);
            EXPECT_EQ(got[i].value, expected[i].second) << got[i].key;
            // Reads never report needEncryption; the stored flag only decides whether the value is
            // unprotected.
            EXPECT_EQ(got[i].needEncryption, std::nullopt);
        }

        // a has no row, b does not unprotect, c is fine: only c comes back.
        ASSERT_EQ((db.*f.save)({{"b", "bee", true}, {"c", "sea", true}}), 0);
        // Overwrites b's protected value with bytes that cannot be unprotected, while its
        // is_encrypted flag stays 1.
        ASSERT_TRUE(raw.exec(std::string("UPDATE ") + f.table + " SET data_value = x'00112233' WHERE data_key='b'"));
        auto abc = (db.*f.get)({"a", "b", "c"});
        ASSERT_EQ(abc.size(), 1u);
        EXPECT_EQ(abc[0].key, "c");
        EXPECT_EQ(abc[0].value, "sea");
    }
    // The SQL-looking key was stored as data: still five tables after both families.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), "5");
    EXPECT_FALSE(logs.contains("token-abc"));
}

TEST_F(DatabaseTest, ValuesFromAnotherMachineReadAsEmpty) {
    {
        Database db(dbFile(), storage());
        ASSERT_TRUE(db.insertClientId("CLIENT"));
        ASSERT_TRUE(db.saveVpnConnection({"vpn", "info", "mac", 7}));
        ASSERT_EQ(db.saveClientCache({{"secret", "s", true}, {"open", "o", false}}), 0);
    }
    // The file copied to a machine with another key.
    StorageProtection otherMachine = storage();
    // Points this copy at a different key file, standing for another machine's key.
    otherMachine.machineKeyFile = dir.path() / "other-machine.key";
    std::vector<uint8_t> made;
    ASSERT_EQ(otherMachine.protect("x", made), 0);  // that machine has its own key
    // Opens the same file, whose protected values were made with the first key.
    Database db(dbFile(), otherMachine);
    auto info = db.getClientInfo();
    ASSERT_TRUE(info);  // the row is there, its id is not readable
    EXPECT_EQ(info->id, 1);
    // An unreadable id leaves the row readable, but with an empty clientId and clientIdReadable
    // false; a Warning explains it instead of the usual success message.
    EXPECT_EQ(info->clientId, "");
    EXPECT_FALSE(info->clientIdReadable);
    EXPECT_FALSE(logs.contains("found and decrypted"));
    EXPECT_TRUE(logs.has("[DB] Client info found, but its client ID cannot be decrypted on this machine",
                         qlog::LogLevel::Warning));
    auto vpn = db.findVpnConnectionByVpnId("vpn");
    ASSERT_TRUE(vpn);
    // Only the protected column comes back empty; the plain mac and create time are intact.
    EXPECT_EQ(vpn->encryptInfo, "");
    EXPECT_EQ(vpn->deviceMac, "mac");
    EXPECT_EQ(vpn->createTime, 7);
    auto cache = db.getClientCache({"secret", "open"});
    // The protected cache entry is dropped from the result, and the plain one is still returned.
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].key, "open");

    // A new id takes the first row's place; the row keeps its settings.
    ASSERT_TRUE(db.setLanguage("de_DE"));
    // Overwrites the id of row 1 instead of adding a row, so the language set just before survives
    // and the count stays 1.
    ASSERT_TRUE(db.replaceClientId("NEW"));
    info = db.getClientInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, 1);
    EXPECT_EQ(info->clientId, "NEW");
    EXPECT_TRUE(info->clientIdReadable);
    EXPECT_EQ(db.getLanguage(), "de_DE");
    RawDb raw(dbFile());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM client_info"), "1");
}

TEST_F(DatabaseTest, ReplacingTheClientIdOfAnEmptyTableInsertsIt) {
    Database db(dbFile(), storage());
    // With no row to replace, replaceClientId inserts one holding the new id.
    ASSERT_TRUE(db.replaceClientId("ONLY"));
    auto info = db.getClientInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->clientId, "ONLY");
    EXPECT_TRUE(info->clientIdReadable);
}

// The client database, the machine key and the token in it, as the desktop
// program of a group member and as any other local user see them.
TEST_F(DatabaseTest, OnlyAMemberOfTheProductGroupReadsTheToken) {
    // Creating a group and switching user both need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group and run children as nobody";
    TestGroup group;
    ASSERT_TRUE(group.ok()) << group.error;
    // Lets the unprivileged children enter the folder, so only the modes of the files themselves
    // decide access.
    fs::permissions(dir.path(), fs::perms(0755));
    {
        Database db(dbFile(), storage(group.name));
        ASSERT_EQ(db.saveClientCache({{"frontend_context", "token-of-this-run", true}}), 0);
        for (auto p : {dbFile().string(), dbFile().string() + "-wal", dbFile().string() + "-shm",
                       (dir.path() / "machine.key").string()}) {
            struct stat st{};
            ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
            // Each file, the machine key included, is owned by root, readable by the group, and
            // closed to everyone else.
            EXPECT_EQ(st.st_mode & 07777, 0640u) << p;
            EXPECT_EQ(st.st_uid, 0u) << p;
            EXPECT_EQ(st.st_gid, group.gid) << p;
        }
        // The token is read while the service holds the database open.
        auto readToken = [&] {
            if (geteuid() == 0) return 2;
            for (auto p : {dbFile(), dir.path() / "machine.key"})
                if (FILE* f = std::fopen(p.c_str(), "rb")) std::fclose(f); else return 3;
            Database reader(dbFile(), storage(group.name));
            auto cached = reader.getClientCache({"frontend_context"});
            return cached.size() == 1 && cached[0].value == "token-of-this-run" ? 0 : 1;
        };
        // The first child has no product group: it must be refused the files, giving 3.
        int outside = runInChild(readToken, true);
        // The skip code from runInChild, when this environment cannot switch to another user.
        if (outside == kChildCannotDrop) GTEST_SKIP() << "cannot switch user here";
        EXPECT_EQ(outside, 3);
        // The same read with the group's gid added must return the token.
        EXPECT_EQ(runInChild(readToken, true, {group.gid}), 0);
    }
}

TEST_F(DatabaseTest, ProtectionFailureWritesNothing) {
    Database db(dbFile(), storage());
    fs::create_directories(dir.path() / "machine.key");  // a key that cannot be read
    // A failed protection writes no row, returns false and logs at Critical level.
    EXPECT_FALSE(db.insertClientId("ID"));
    EXPECT_TRUE(logs.has("[DB] Failed to encrypt client ID", qlog::LogLevel::Critical));
    EXPECT_FALSE(db.saveVpnConnection({"vpn", "info", "mac", 1}));
    // updateEncryptInfo needs protection too, so it fails the same way before touching any row.
    EXPECT_FALSE(db.updateEncryptInfo({"vpn", "info", "mac", 1}));
    EXPECT_TRUE(logs.has("[DB] Failed to encrypt encryptInfo", qlog::LogLevel::Critical));
    // The cache savers skip the entry and go on.
    EXPECT_EQ(db.saveWebCache({{"p", "1", true}, {"q", "2", std::nullopt}}), 0);
    RawDb raw(dbFile());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM client_info"), "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM vpn_connections"), "0");
    // Only q reached the table.
    EXPECT_EQ(raw.one("SELECT group_concat(data_key) FROM web_cache"), "q");
}

TEST_F(DatabaseTest, StatementRunnerBindsByHeldType) {
    Database db(dbFile(), storage());
    ASSERT_EQ(db.execute("CREATE TABLE t (v)"), SQLITE_DONE);
    struct Case {
        // Each value is handed to execute inside a std::any; the binding depends on the type it
        // holds.
        std::any value;
        const char* type;
        const char* text;
    };
    // A writable array, so the case below binds a char* and not a const char*.
    char mutableText[] = "mutable";
    const Case cases[] = {
        {std::nullopt, "null", ""},
        {std::optional<int64_t>{}, "null", ""},
        {std::optional<int64_t>{int64_t{1} << 40}, "integer", "1099511627776"},
        {int{-7}, "integer", "-7"},
        {short{12}, "integer", "12"},
        {int64_t{INT64_MAX}, "integer", "9223372036854775807"},
        {static_cast<long long>(-3), "integer", "-3"},
        {2.5, "real", "2.5"},
        {static_cast<const char*>("c text"), "text", "c text"},
        {static_cast<char*>(mutableText), "text", "mutable"},
        {std::string("it's"), "text", "it's"},
        {true, "integer", "1"},
        {false, "integer", "0"},
        {std::vector<uint8_t>{'a', 0, 'b'}, "blob", ""},
        {std::vector<uint8_t>{}, "blob", ""},
    };
    RawDb raw(dbFile());
    for (const auto& c : cases) {
        // Cleared before each case so the single-row queries below see only that case's row.
        ASSERT_TRUE(raw.exec("DELETE FROM t"));
        ASSERT_EQ(db.execute("INSERT INTO t VALUES (?)", {c.value}), SQLITE_DONE) << c.type;
        EXPECT_EQ(raw.one("SELECT typeof(v) FROM t"), c.type);
        // Blobs are skipped here; their type is checked above and their length below.
        if (std::string(c.type) != "blob") {
            EXPECT_EQ(raw.one("SELECT CAST(v AS TEXT) FROM t"), c.text);
        }
    }
    // The last case was the empty vector, bound as a zero-length blob.
    EXPECT_EQ(raw.one("SELECT length(v) FROM t"), "0");  // the empty blob stays a blob, not NULL

    // Unsupported types, too many values or bad SQL: the statement does not run.
    ASSERT_TRUE(raw.exec("DELETE FROM t"));
    const std::vector<std::vector<std::any>> refused = {
        {1u}, {1.5f}, {std::string_view("view")}, {std::vector<char>{'x'}}, {std::string("a"), std::string("b")}};
    for (const auto& params : refused) {
        int32_t rc = db.execute("INSERT INTO t VALUES (?)", params);
        // Neither DONE nor OK: the statement is refused before it runs.
        EXPECT_NE(rc, SQLITE_DONE);
        EXPECT_NE(rc, SQLITE_OK);
    }
    EXPECT_NE(db.execute("INSERT INTO nowhere VALUES (1)"), SQLITE_DONE);
    EXPECT_NE(db.execute(""), SQLITE_DONE);
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM t"), "0");
    // A query's first step yields a row, and execute returns that status.
    EXPECT_EQ(db.execute("SELECT 1"), SQLITE_ROW);

    // The same runner on a connection and mutex of another store.
    sqlite3* other = nullptr;
    // A separate database with its own connection and mutex, driven through the static form of
    // execute.
    ASSERT_EQ(sqlite3_open_v2((dir.path() / "analytics_events.db").c_str(), &other,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    std::mutex otherMutex;
    EXPECT_EQ(Database::execute(other, otherMutex, "CREATE TABLE e (name TEXT)"), SQLITE_DONE);
    EXPECT_EQ(Database::execute(other, otherMutex, "INSERT INTO e VALUES (?)", {std::string("connect")}), SQLITE_DONE);
    // A null connection is refused instead of being used.
    EXPECT_NE(Database::execute(nullptr, otherMutex, "SELECT 1"), SQLITE_DONE);
    sqlite3_close_v2(other);
}

TEST_F(DatabaseTest, FileThatCannotBeOpenedGivesFailuresNotACrash) {
    // A folder at the file's path, so SQLite cannot open it as a database.
    fs::create_directories(dbFile());  // a folder where the file belongs
    struct Setup {
        const char* name;
        fs::path file;
    };
    // Two ways an open fails: the path is a folder, and the parent folder does not exist.
    const Setup setups[] = {{"folder", dbFile()}, {"no folder", dir.path() / "missing" / "vpn_client.db"}};
    for (const auto& s : setups) {
        SCOPED_TRACE(s.name);
        Database db(s.file, storage());
        EXPECT_FALSE(db.insertClientId("ID"));
        EXPECT_FALSE(db.saveVpnConnection({"v", "i", "m", 1}));
        EXPECT_FALSE(db.updateEncryptInfo({"v", "i", "m", 1}));
        EXPECT_FALSE(db.deleteVpnConnection("v"));
        EXPECT_FALSE(db.setLanguage("en_US"));
        EXPECT_FALSE(db.setOutboundMode("pac"));
        // The cache savers report failure as -1, not as a count of skipped entries.
        EXPECT_EQ(db.saveClientCache({{"k", "v", false}}), -1);
        EXPECT_EQ(db.saveWebCache({{"k", "v", false}}), -1);
        // execute on the closed database does not report a row.
        EXPECT_NE(db.execute("SELECT COUNT(*) FROM client_info"), SQLITE_ROW);
        // Reads fail as such: nothing is "not found" in a database that is not there.
        for (const auto& read : readers()) {
            SCOPED_TRACE(read.name);
            // Each read throws SQLITE_CANTOPEN with "database not open" instead of answering
            // nothing found.
            expectFailedRead(db, read, SQLITE_CANTOPEN, "database not open");
        }
    }
    EXPECT_TRUE(logs.has("[DB] Failed to save client ID: database not open", qlog::LogLevel::Critical));
    EXPECT_TRUE(logs.has("[DB] Failed to read client info: database not open", qlog::LogLevel::Critical));
    EXPECT_TRUE(logs.contains("[DB] Cannot open database: "));
    // An open that fails for another reason is not treated as damage, so nothing is moved aside.
    EXPECT_FALSE(logs.contains("moved aside"));
    // The missing parent folder is not created by the failed open.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_TRUE(fs::is_directory(dbFile()));  // left as it was
    for (auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
}

namespace {

// A database whose second page (a b-tree page) is overwritten: SQLite reads
// its header but finds it malformed.
std::string malformedDatabase(const fs::path& scratch) {
    // The braces make a temporary ofstream, so the empty file is created and closed at once.
    std::ofstream{scratch};  // an empty file is an empty database
    {
        RawDb raw(scratch);
        raw.exec("BEGIN; CREATE TABLE t (v TEXT)");
        // 200 rows of 100 letters each, cycling through 'a' to 'z', so the table spans more than
        // two pages.
        for (int i = 0; i < 200; ++i) raw.exec("INSERT INTO t VALUES ('" + std::string(100, 'a' + i % 26) + "')");
        raw.exec("COMMIT");
    }
    std::string bytes = readWholeFile(scratch);
    // Overwrites bytes 4096 to 8191 with a fixed filler byte, bounded by the file's size.
    for (size_t i = 4096; i < 8192 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
    return bytes;
}

std::vector<fs::path> asideFiles(const fs::path& file) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().rfind(file.filename().string() + ".corrupt-", 0) == 0) out.push_back(e.path());
    // Sorting puts the moved database first, since its name is a prefix of its -wal and -shm
    // names.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A damaged client database or analytics queue is kept aside and a new one
// serves; an open that fails for another reason moves nothing.
TEST_F(DatabaseTest, DamagedFileIsKeptAsideAndANewOneServes) {
    // Two kinds of damage: 8192 bytes without a SQLite header, and a real database with a broken
    // page.
    const std::string damaged[] = {std::string(8192, 'G'), malformedDatabase(dir.path() / "scratch.db")};
    for (const auto& bytes : damaged) {
        for (bool analytics : {false, true}) {
            // The first six bytes tell the two damaged inputs apart in the trace.
            SCOPED_TRACE(std::string(analytics ? "analytics " : "client ") + bytes.substr(0, 6));
            TempDir folder;
            // A fresh folder for each case, so files moved aside earlier do not mix into
            // asideFiles.
            fs::path file = folder.path() / (analytics ? "analytics_events.db" : "vpn_client.db");
            std::ofstream(file, std::ios::binary) << bytes;
            // A stale -wal beside the damaged file, which must move with it and not be replayed
            // into the new database.
            std::ofstream(file.string() + "-wal", std::ios::binary) << "old wal";
            bool works;
            if (analytics) {
                AnalyticsEventStore store(file);
                // The new store must open, write and read back one event.
                works = store.isOpen() && store.insertEvent(1, "e", "{}") && store.getEventCount() == 1;
            } else {
                Database db(file, testStorageFor(file));
                works = db.isOpen() && db.insertClientId("ID") && db.getClientInfo()->clientId == "ID";
            }
            EXPECT_TRUE(works);
            auto aside = asideFiles(file);
            std::string listing;
            for (auto& e : fs::directory_iterator(folder.path())) listing += e.path().filename().string() + " ";
            // The file and its -wal (and -shm, when SQLite made one) go together.
            ASSERT_GE(aside.size(), 2u) << listing;
            ASSERT_LE(aside.size(), 3u) << listing;
            // The moved file is byte-for-byte what was damaged.
            EXPECT_EQ(readWholeFile(aside[0]), bytes);
            EXPECT_EQ(readWholeFile(aside[0].string() + "-wal"), "old wal");
            // Name pattern: the file name, ".corrupt-", eight digits, a dash, six digits.
            EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                         std::regex(R"((vpn_client|analytics_events)\.db\.corrupt-\d{8}-\d{6})")))
                << aside[0];
            EXPECT_TRUE(logs.contains("[DB] Database " + file.string() + " is damaged ("));
            EXPECT_TRUE(logs.contains("moved aside to " + aside[0].string() + ", starting a new one"));
        }
    }
}

TEST_F(DatabaseTest, MovingAsideNeverReplacesAnEarlierDamagedFile) {
    // One fixed moment for all three moves, so every move derives the same name and must avoid the
    // earlier ones.
    auto when = std::chrono::system_clock::now();
    std::vector<fs::path> moved;
    for (int i = 0; i < 3; ++i) {
        std::ofstream(dbFile(), std::ios::binary) << "damage " << i;
        std::string error;
        auto aside = moveDatabaseAside(dbFile(), error, when);
        ASSERT_TRUE(aside) << error;
        moved.push_back(*aside);
        EXPECT_FALSE(fs::exists(dbFile()));
    }
    // A collision adds a counter: the second move gets "-1" and the third "-2" after the first
    // name.
    EXPECT_EQ(moved[1], fs::path(moved[0].string() + "-1"));
    EXPECT_EQ(moved[2], fs::path(moved[0].string() + "-2"));
    // Each moved file kept its own content, so no earlier file was overwritten.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(readWholeFile(moved[i]), "damage " + std::to_string(i));
    std::string error;
    // Moving a file that does not exist returns nothing and fills in the error text.
    EXPECT_FALSE(moveDatabaseAside(dir.path() / "missing.db", error));
    EXPECT_FALSE(error.empty());
}

TEST_F(DatabaseTest, ReadOnlyFileStillReadsAndRefusesWrites) {
    // As root, the file is only read-only for another user: one of the product
    // group, who may read the machine key.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group and run a child as another user";
    TestGroup group;
    ASSERT_TRUE(group.ok()) << group.error;
    {
        Database db(dbFile(), storage(group.name));
        ASSERT_TRUE(db.insertClientId("ID"));
        ASSERT_TRUE(db.saveVpnConnection({"vpn", "info", "mac", 1}));
        ASSERT_EQ(db.saveWebCache({{"w", "1", true}}), 0);
    }
    // The folder is open to every user, so only the 0444 file modes refuse writes.
    fs::permissions(dir.path(), fs::perms(0777));
    fs::permissions(dbFile(), fs::perms(0444));
    for (const char* side : {"-wal", "-shm"})
        if (fs::exists(dbFile().string() + side)) fs::permissions(dbFile().string() + side, fs::perms(0444));
    int rc = runInChild(
        [&] {
            // 100 means the child is still root and its checks would prove nothing.
            if (geteuid() == 0) return 100;
            Database db(dbFile(), storage(group.name));
            // One bit per check: 1, 2, 4 and 8 for writes that wrongly succeeded, 16, 32 and 64
            // for reads that failed; for example 6 means setLanguage and saveClientCache both
            // wrote.
            int failures = 0;
            if (db.insertClientId("ID2")) failures |= 1;
            if (db.setLanguage("de_DE")) failures |= 2;
            // The savers return -1 on failure, so any value of 0 or more means the write went
            // through.
            if (db.saveClientCache({{"k", "v", false}}) >= 0) failures |= 4;
            if (db.saveWebCache({{"k", "v", true}}) >= 0) failures |= 8;
            auto info = db.getClientInfo();
            if (!info || info->clientId != "ID") failures |= 16;
            auto vpn = db.findVpnConnectionByVpnId("vpn");
            if (!vpn || vpn->encryptInfo != "info") failures |= 32;
            // Only "w" exists, so one entry with its unprotected value is expected.
            auto web = db.getWebCache({"w", "k"});
            if (web.size() != 1 || web[0].value != "1") failures |= 64;
            return failures;
        },
        true, {group.gid});
    if (rc == kChildCannotDrop) GTEST_SKIP() << "cannot switch user here";
    EXPECT_EQ(rc, 0) << "bit mask of failed checks";
    RawDb raw(dbFile());
    // Seen from the parent, no second row was added and the language kept its value.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM client_info"), "1");
    EXPECT_EQ(raw.one("SELECT language FROM client_info"), "en_US");
}

TEST_F(DatabaseTest, ConcurrentCallersAllSucceed) {
    Database db(dbFile(), storage());
    ASSERT_TRUE(db.insertClientId("ID"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads share the one Database instance, 25 iterations each; ids combine thread and
        // iteration, so they never clash.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                std::string id = "vpn-" + std::to_string(t) + "-" + std::to_string(i);
                if (!db.saveVpnConnection({id, "info " + id, "mac-" + id, i})) ++failures;
                auto found = db.findVpnConnectionByVpnId(id);
                if (!found || found->encryptInfo != "info " + id) ++failures;
                if (!db.setLanguage("lang-" + std::to_string(t))) ++failures;
                // Threads overwrite each other's language, so only that a value comes back is
                // checked.
                if (!db.getLanguage()) ++failures;
                if (db.saveWebCache({{id, id, true}}) != 0) ++failures;
                auto cache = db.getWebCache({id});
                if (cache.size() != 1 || cache[0].value != id) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    RawDb raw(dbFile());
    // 4 × 25 distinct ids give 100 rows.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM vpn_connections"), "100");
}

// A locked database is not an empty one: every read fails with SQLite's
// message while another connection holds it, and reads again once released.
TEST_F(DatabaseTest, LockedDatabaseFailsReadsInsteadOfFindingNothing) {
    {
        Database db(dbFile(), storage());
        ASSERT_TRUE(db.insertClientId("ID"));
        ASSERT_TRUE(db.saveVpnConnection({"v", "info", "m", 1}));
        ASSERT_EQ(db.saveClientCache({{"k", "client", false}}), 0);
        ASSERT_EQ(db.saveWebCache({{"k", "web", false}}), 0);
    }
    sqlite3* holder = nullptr;
    // A second connection that takes and keeps the write lock.
    ASSERT_EQ(sqlite3_open_v2(dbFile().c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // EXCLUSIVE locking mode keeps the lock beyond the statement, and the open transaction with an
    // update holds it until ROLLBACK.
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                                   "UPDATE client_info SET language = 'de_DE'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(holder);

    // Opened while the other connection holds the lock; each read must then fail with SQLITE_BUSY.
    Database db(dbFile(), storage());
    for (const auto& read : readers()) {
        SCOPED_TRACE(read.name);
        expectFailedRead(db, read, SQLITE_BUSY, "database is locked");
    }
    EXPECT_TRUE(logs.has("[DB] Failed to find VPN connection: database is locked", qlog::LogLevel::Critical));
    EXPECT_TRUE(logs.has("[DB] Failed to read language: database is locked", qlog::LogLevel::Critical));
    EXPECT_TRUE(logs.has("[DB] Failed to read cache: database is locked", qlog::LogLevel::Critical));
    // No "not found" message was logged: a busy read is never reported as an empty result.
    EXPECT_FALSE(logs.contains("No VPN connection found"));
    EXPECT_FALSE(logs.contains("No client info found"));
    // Writes fail as well while the lock is held.
    EXPECT_FALSE(db.setOutboundMode("global"));

    // Rolling back drops the holder's language change, so "en_US" reads back below.
    ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(holder);
    EXPECT_EQ(db.getClientInfo()->clientId, "ID");
    EXPECT_EQ(db.findVpnConnectionByVpnId("v")->encryptInfo, "info");
    EXPECT_EQ(db.getLanguage(), "en_US");
    EXPECT_EQ(db.getClientCache({"k"}).at(0).value, "client");
    EXPECT_EQ(db.getWebCache({"k", "missing"}).size(), 1u);
    EXPECT_EQ(db.findVpnConnectionByVpnId("missing"), std::nullopt);  // and "no row" is still no error
}

// A schema that lost its tables fails every read; it never looks empty. The
// outbound mode and the language are read once and then answered from
// memory: they keep what the file held.
TEST_F(DatabaseTest, BrokenSchemaFailsReads) {
    Database db(dbFile(), storage());
    ASSERT_TRUE(db.insertClientId("ID"));
    RawDb raw(dbFile());
    // Dropped behind the Database's back, through the raw connection.
    ASSERT_TRUE(raw.exec("DROP TABLE client_info; DROP TABLE vpn_connections; DROP TABLE client_cache; "
                         "DROP TABLE web_cache"));
    for (const auto& read : readers()) {
        SCOPED_TRACE(read.name);
        const std::string name = read.name;
        // These two are skipped, since they answer from memory after the first read.
        if (name == "getOutboundMode" || name == "getLanguage") continue;
        expectFailedRead(db, read, SQLITE_ERROR, "no such table");
    }
    EXPECT_EQ(db.getOutboundMode(), "pac");
    EXPECT_EQ(db.getLanguage(), "en_US");
}

// The query hands over all rows or none: a step that fails after some rows
// gives its status and no partial list.
TEST_F(DatabaseTest, QueryGivesAllRowsOrTheFailure) {
    Database db(dbFile(), storage());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(db.saveVpnConnection({"vpn-" + std::to_string(i), "info", "mac", i}));
    const StorageProtection protection = storage();
    // Maps rows to VpnConnection using the same protection as the database.
    VpnConnectionRowMapper mapper(protection);
    // Only two columns are selected, so the mapper fills just vpnId and createTime.
    auto all = db.query("SELECT vpn_id, create_time FROM vpn_connections ORDER BY create_time", mapper);
    ASSERT_TRUE(all.ok()) << all.status.message;
    ASSERT_EQ(all.rows.size(), 5u);
    EXPECT_EQ(all.rows[4].vpnId, "vpn-4");
    EXPECT_EQ(all.rows[4].encryptInfo, "");  // a column not selected keeps its default

    // A bound parameter that matches nothing gives an ok result with no rows.
    auto none = db.query("SELECT vpn_id FROM vpn_connections WHERE vpn_id = ?", mapper, {std::string("nope")});
    EXPECT_TRUE(none.ok());
    EXPECT_TRUE(none.rows.empty());

    // The third row overflows: two rows were read before the failure.
    auto broken = db.query(
        "SELECT vpn_id, CASE WHEN create_time < 2 THEN create_time ELSE abs(-9223372036854775807 - 1) END "
        "AS create_time FROM vpn_connections ORDER BY vpn_id",
        mapper);
    EXPECT_FALSE(broken.ok());
    EXPECT_EQ(broken.status.code, SQLITE_ERROR);
    EXPECT_EQ(broken.status.message, "integer overflow");
    // The two rows read before the failure are not handed back.
    EXPECT_TRUE(broken.rows.empty());

    struct Case {
        const char* what;
        std::string sql;
        std::vector<std::any> params;
        int code;
    };
    // Empty SQL and binding problems are MISUSE; SQL that SQLite rejects keeps SQLite's own code.
    const Case refused[] = {
        {"bad SQL", "SELECT nothing FROM nowhere", {}, SQLITE_ERROR},
        {"no statement", "", {}, SQLITE_MISUSE},
        {"unsupported parameter", "SELECT vpn_id FROM vpn_connections WHERE vpn_id = ?", {1u}, SQLITE_MISUSE},
        {"too many parameters", "SELECT vpn_id FROM vpn_connections", {std::string("x")}, SQLITE_MISUSE},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto result = db.query(c.sql, mapper, c.params);
        EXPECT_EQ(result.status.code, c.code) << result.status.message;
        EXPECT_FALSE(result.status.message.empty());
        EXPECT_TRUE(result.rows.empty());
    }

    // A mapper's own exception is the caller's, and the database stays usable.
    struct Throwing : RowMapper<int> {
        // Throws from inside the row loop of query.
        int mapRow(sqlite3_stmt*) override { throw std::length_error("mapper failed"); }
    } throwing;
    // The mapper's exception reaches the caller unchanged, not as a DatabaseError or status.
    EXPECT_THROW(static_cast<void>(db.query("SELECT 1", throwing)), std::length_error);
    // A later lookup still works after the query threw.
    EXPECT_TRUE(db.findVpnConnectionByVpnId("vpn-0"));
}

// Instances over different files share nothing, and a later instance over
// the same file finds what the first one stored.
TEST_F(DatabaseTest, EachInstanceKeepsToItsOwnFile) {
    {
        // Each instance gets protection built for its own file.
        Database first(dir.path() / "first.db", testStorageFor(dir.path() / "first.db"));
        EXPECT_EQ(first.file(), dir.path() / "first.db");
        ASSERT_TRUE(first.insertClientId("FIRST"));
        Database second(dir.path() / "second.db", testStorageFor(dir.path() / "second.db"));
        EXPECT_EQ(second.file(), dir.path() / "second.db");
        // The second file is new and empty: nothing the first instance wrote shows up in it.
        EXPECT_EQ(second.getClientInfo(), std::nullopt);
    }
    // A later instance over the first file finds the id stored there.
    Database again(dir.path() / "first.db", testStorageFor(dir.path() / "first.db"));
    ASSERT_TRUE(again.getClientInfo());
    EXPECT_EQ(again.getClientInfo()->clientId, "FIRST");
}
