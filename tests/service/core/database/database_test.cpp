#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/Properties.h"
#include "platform/Protect.h"
#include "service/core/db/Database.h"
#include "service/core/log/Logging.h"
#include "test_support/ChildProcess.h"
#include "test_support/RawDb.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kShippedSettings = fs::path(QUON_SOURCE_DIR) / "service/core/settings/QuonService.properties";

class LogCapture : public web::ILogHandler {
public:
    void log(const std::string& message, web::LogLevel level) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({message, level});
    }
    bool has(const std::string& text, web::LogLevel level) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [m, l] : lines_)
            if (m == text && l == level) return true;
        return false;
    }
    bool anyContains(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_)
            if (line.first.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, web::LogLevel>> lines_;
};

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setMachineKeyFile(dir.path() / "machine.key");
        ProgramSettings::instance().useFile(kShippedSettings);
        web::logger::setHandler(&logs);
        web::logger::setLogLevel(web::LogLevel::Debug);
    }
    void TearDown() override {
        web::logger::setHandler(nullptr);
        platform::setMachineKeyFile(platform::kDefaultMachineKeyFile);
    }
    fs::path dbFile() const { return dir.path() / "vpn_client.db"; }

    TempDir dir;
    LogCapture logs;
};

}  // namespace

TEST_F(DatabaseTest, FirstUseCreatesTheSchemaReadableByOtherUsers) {
    mode_t old = umask(077);
    {
        Database db(dbFile());
        umask(old);
        EXPECT_TRUE(db.isOpen());
        ASSERT_TRUE(db.insertClientId("ABC"));
    }
    umask(old);
    struct stat st{};
    ASSERT_EQ(stat(dbFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(logs.has("[DB] WAL mode enabled successfully", web::LogLevel::Info));
    EXPECT_TRUE(logs.has("[DB] Database opened successfully", web::LogLevel::Info));
    EXPECT_TRUE(logs.has("[DB] Tables created successfully", web::LogLevel::Info));

    RawDb raw(dbFile());
    std::set<std::string> tables;
    for (auto& r : raw.rows("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"))
        tables.insert(r[0]);
    EXPECT_EQ(tables, (std::set<std::string>{"client_info", "client_cache", "vpn_connections", "web_cache"}));
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");

    // Reopening changes nothing.
    Database again(dbFile());
    auto info = again.getClientInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->clientId, "ABC");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM client_info"), "1");
}

TEST_F(DatabaseTest, ClientRowIsProtectedAndFirstRowWins) {
    Database db(dbFile());
    EXPECT_EQ(db.getClientInfo(), std::nullopt);
    EXPECT_TRUE(logs.has("[DB] No client info found in database", web::LogLevel::Info));
    // No row yet: the updates change nothing but succeed, the reads find nothing.
    EXPECT_TRUE(db.setLanguage("de_DE"));
    EXPECT_TRUE(db.setOutboundMode("global"));
    EXPECT_EQ(db.getLanguage(), std::nullopt);
    EXPECT_EQ(db.getOutboundMode(), std::nullopt);
    EXPECT_TRUE(logs.has("[DB] No outbound mode found, using default", web::LogLevel::Info));

    const std::string id = "0123456789ABCDEF0123456789ABCDEF";
    ASSERT_TRUE(db.insertClientId(id));
    EXPECT_TRUE(logs.has("[DB] Client ID saved and encrypted", web::LogLevel::Info));
    auto info = db.getClientInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, 1);
    EXPECT_EQ(info->clientId, id);
    EXPECT_EQ(db.getOutboundMode(), "pac");
    EXPECT_EQ(db.getLanguage(), "en_US");

    RawDb raw(dbFile());
    auto stored = raw.one("SELECT client_id FROM client_info");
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
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM client_info WHERE language = 'fr_FR'"), "1");
    EXPECT_FALSE(logs.anyContains(id));  // the id never reaches the log
}

TEST_F(DatabaseTest, VpnConnectionsKeepQuotesAndSqlLookingTextAsTheyAre) {
    Database db(dbFile());
    const VpnConnection connections[] = {
        {"vpn-1", "{\"key\":\"secret-info\"}", "AA:BB:CC:DD:EE:01", 1700000000},
        {"o'brien", "it's \"quoted\"", "O'MAC", 1},
        {"x'); DROP TABLE vpn_connections;--", "'; DELETE FROM client_info; --", "\" OR \"1\"=\"1", -5},
        {"%", "_", "%", 0},
        {"\xE4\xB8\xAD\xE6\x96\x87", std::string("nul\0byte", 8), "", INT64_MAX},
        {"", "", "empty-id", INT64_MIN},
    };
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
    EXPECT_TRUE(logs.has("[DB] VPN connection saved: vpn-1", web::LogLevel::Info));
    EXPECT_TRUE(logs.has("[DB] VPN connection found by vpnId: vpn-1", web::LogLevel::Info));
    EXPECT_FALSE(logs.anyContains("secret-info"));

    RawDb raw(dbFile());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM vpn_connections"), std::to_string(std::size(connections)));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), "5");  // + sqlite_sequence
    EXPECT_EQ(raw.one("SELECT encrypt_info FROM vpn_connections WHERE vpn_id='vpn-1'").find("secret-info"),
              std::string::npos);

    EXPECT_EQ(db.findVpnConnectionByVpnId("VPN-1"), std::nullopt);
    EXPECT_TRUE(logs.has("[DB] No VPN connection found for vpnId: VPN-1", web::LogLevel::Info));
    EXPECT_EQ(db.findVpnConnectionByDeviceMac("nope"), std::nullopt);
    EXPECT_TRUE(logs.has("[DB] No VPN connection found for deviceMac: nope", web::LogLevel::Info));

    // Replace by id, update only the encryptInfo, delete (twice).
    ASSERT_TRUE(db.saveVpnConnection({"vpn-1", "second", "AA:BB:CC:DD:EE:02", 2}));
    ASSERT_TRUE(db.updateEncryptInfo({"vpn-1", "third", "ignored", 99}));
    auto updated = db.findVpnConnectionByVpnId("vpn-1");
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->encryptInfo, "third");
    EXPECT_EQ(updated->deviceMac, "AA:BB:CC:DD:EE:02");
    EXPECT_EQ(updated->createTime, 2);
    EXPECT_TRUE(db.deleteVpnConnection("vpn-1"));
    EXPECT_TRUE(logs.has("[DB] VPN connection deleted: vpn-1", web::LogLevel::Info));
    EXPECT_TRUE(db.deleteVpnConnection("vpn-1"));
    EXPECT_EQ(db.findVpnConnectionByVpnId("vpn-1"), std::nullopt);
    EXPECT_TRUE(db.findVpnConnectionByVpnId("o'brien"));
}

TEST_F(DatabaseTest, CachesStorePlainOrProtectedAndReadBackInKeyOrder) {
    Database db(dbFile());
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
        EXPECT_EQ((db.*f.save)({}), 0);
        const std::string binary("\x00\xFF'\"\n;--", 8);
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
        EXPECT_EQ(raw.one(std::string("SELECT typeof(data_value) FROM ") + f.table + " WHERE data_key='emptyPlain'"),
                  "blob");
        EXPECT_EQ(flag("dup"), "0");
        EXPECT_EQ(raw.one(std::string("SELECT COUNT(*) FROM ") + f.table), "9");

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
            EXPECT_EQ(got[i].needEncryption, std::nullopt);
        }

        // a has no row, b does not unprotect, c is fine: only c comes back.
        ASSERT_EQ((db.*f.save)({{"b", "bee", true}, {"c", "sea", true}}), 0);
        ASSERT_TRUE(raw.exec(std::string("UPDATE ") + f.table + " SET data_value = x'00112233' WHERE data_key='b'"));
        auto abc = (db.*f.get)({"a", "b", "c"});
        ASSERT_EQ(abc.size(), 1u);
        EXPECT_EQ(abc[0].key, "c");
        EXPECT_EQ(abc[0].value, "sea");
    }
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), "5");
    EXPECT_FALSE(logs.anyContains("token-abc"));
}

TEST_F(DatabaseTest, ValuesFromAnotherMachineReadAsEmpty) {
    {
        Database db(dbFile());
        ASSERT_TRUE(db.insertClientId("CLIENT"));
        ASSERT_TRUE(db.saveVpnConnection({"vpn", "info", "mac", 7}));
        ASSERT_EQ(db.saveClientCache({{"secret", "s", true}, {"open", "o", false}}), 0);
    }
    // The file copied to a machine with another key.
    platform::setMachineKeyFile(dir.path() / "other-machine.key");
    ASSERT_TRUE(platform::protectForMachine("x", "y"));  // that machine has its own key
    Database db(dbFile());
    auto info = db.getClientInfo();
    ASSERT_TRUE(info);  // the row is there, its id is not readable
    EXPECT_EQ(info->id, 1);
    EXPECT_EQ(info->clientId, "");
    auto vpn = db.findVpnConnectionByVpnId("vpn");
    ASSERT_TRUE(vpn);
    EXPECT_EQ(vpn->encryptInfo, "");
    EXPECT_EQ(vpn->deviceMac, "mac");
    EXPECT_EQ(vpn->createTime, 7);
    auto cache = db.getClientCache({"secret", "open"});
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].key, "open");
}

TEST_F(DatabaseTest, ProtectionFailureWritesNothing) {
    Database db(dbFile());
    std::ofstream(dir.path() / "machine.key") << "not a key";
    EXPECT_FALSE(db.insertClientId("ID"));
    EXPECT_TRUE(logs.has("[DB] Failed to encrypt client ID", web::LogLevel::Critical));
    EXPECT_FALSE(db.saveVpnConnection({"vpn", "info", "mac", 1}));
    EXPECT_FALSE(db.updateEncryptInfo({"vpn", "info", "mac", 1}));
    EXPECT_TRUE(logs.has("[DB] Failed to encrypt encryptInfo", web::LogLevel::Critical));
    // The cache savers skip the entry and go on.
    EXPECT_EQ(db.saveWebCache({{"p", "1", true}, {"q", "2", std::nullopt}}), 0);
    RawDb raw(dbFile());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM client_info"), "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM vpn_connections"), "0");
    EXPECT_EQ(raw.one("SELECT group_concat(data_key) FROM web_cache"), "q");
}

TEST_F(DatabaseTest, StatementRunnerBindsByHeldType) {
    Database db(dbFile());
    ASSERT_EQ(db.execute("CREATE TABLE t (v)"), SQLITE_DONE);
    struct Case {
        std::any value;
        const char* type;
        const char* text;
    };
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
        ASSERT_TRUE(raw.exec("DELETE FROM t"));
        ASSERT_EQ(db.execute("INSERT INTO t VALUES (?)", {c.value}), SQLITE_DONE) << c.type;
        EXPECT_EQ(raw.one("SELECT typeof(v) FROM t"), c.type);
        if (std::string(c.type) != "blob") {
            EXPECT_EQ(raw.one("SELECT CAST(v AS TEXT) FROM t"), c.text);
        }
    }
    EXPECT_EQ(raw.one("SELECT length(v) FROM t"), "0");  // the empty blob stays a blob, not NULL

    // Unsupported types, too many values or bad SQL: the statement does not run.
    ASSERT_TRUE(raw.exec("DELETE FROM t"));
    const std::vector<std::vector<std::any>> refused = {
        {1u}, {1.5f}, {std::string_view("view")}, {std::vector<char>{'x'}}, {std::string("a"), std::string("b")}};
    for (const auto& params : refused) {
        int32_t rc = db.execute("INSERT INTO t VALUES (?)", params);
        EXPECT_NE(rc, SQLITE_DONE);
        EXPECT_NE(rc, SQLITE_OK);
    }
    EXPECT_NE(db.execute("INSERT INTO nowhere VALUES (1)"), SQLITE_DONE);
    EXPECT_NE(db.execute(""), SQLITE_DONE);
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM t"), "0");
    EXPECT_EQ(db.execute("SELECT 1"), SQLITE_ROW);

    // The same runner on a connection and mutex of another store.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir.path() / "analytics_events.db").c_str(), &other,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    std::mutex otherMutex;
    EXPECT_EQ(Database::execute(other, otherMutex, "CREATE TABLE e (name TEXT)"), SQLITE_DONE);
    EXPECT_EQ(Database::execute(other, otherMutex, "INSERT INTO e VALUES (?)", {std::string("connect")}), SQLITE_DONE);
    EXPECT_NE(Database::execute(nullptr, otherMutex, "SELECT 1"), SQLITE_DONE);
    sqlite3_close_v2(other);
}

TEST_F(DatabaseTest, BrokenOrMissingFileGivesFailuresNotACrash) {
    const std::string garbage(8192, 'G');
    std::ofstream(dbFile(), std::ios::binary) << garbage;
    struct Setup {
        const char* name;
        fs::path file;
    };
    const Setup setups[] = {{"corrupt", dbFile()}, {"no folder", dir.path() / "missing" / "vpn_client.db"}};
    for (const auto& s : setups) {
        SCOPED_TRACE(s.name);
        Database db(s.file);
        EXPECT_FALSE(db.insertClientId("ID"));
        EXPECT_FALSE(db.saveVpnConnection({"v", "i", "m", 1}));
        EXPECT_FALSE(db.updateEncryptInfo({"v", "i", "m", 1}));
        EXPECT_FALSE(db.deleteVpnConnection("v"));
        EXPECT_FALSE(db.setLanguage("en_US"));
        EXPECT_FALSE(db.setOutboundMode("pac"));
        EXPECT_EQ(db.getClientInfo(), std::nullopt);
        EXPECT_EQ(db.findVpnConnectionByVpnId("v"), std::nullopt);
        EXPECT_EQ(db.findVpnConnectionByDeviceMac("m"), std::nullopt);
        EXPECT_EQ(db.getLanguage(), std::nullopt);
        EXPECT_EQ(db.getOutboundMode(), std::nullopt);
        EXPECT_EQ(db.saveClientCache({{"k", "v", false}}), -1);
        EXPECT_EQ(db.saveWebCache({{"k", "v", false}}), -1);
        EXPECT_TRUE(db.getClientCache({"k"}).empty());
        EXPECT_TRUE(db.getWebCache({"k"}).empty());
        EXPECT_NE(db.execute("SELECT COUNT(*) FROM client_info"), SQLITE_ROW);
    }
    EXPECT_TRUE(logs.has("[DB] Failed to create client_info table: file is not a database", web::LogLevel::Critical));
    EXPECT_TRUE(logs.has("[DB] Failed to save client ID: file is not a database", web::LogLevel::Critical));
    EXPECT_TRUE(logs.anyContains("[DB] Cannot open database: "));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_EQ(readWholeFile(dbFile()), garbage);  // left as it was
}

TEST_F(DatabaseTest, ReadOnlyFileStillReadsAndRefusesWrites) {
    {
        Database db(dbFile());
        ASSERT_TRUE(db.insertClientId("ID"));
        ASSERT_TRUE(db.saveVpnConnection({"vpn", "info", "mac", 1}));
        ASSERT_EQ(db.saveWebCache({{"w", "1", true}}), 0);
    }
    fs::permissions(dir.path(), fs::perms(0777));
    fs::permissions(dbFile(), fs::perms(0444));
    // As root, the file is only read-only for another user.
    int rc = runInChild(
        [&] {
            if (geteuid() == 0) return 100;
            Database db(dbFile());
            int failures = 0;
            if (db.insertClientId("ID2")) failures |= 1;
            if (db.setLanguage("de_DE")) failures |= 2;
            if (db.saveClientCache({{"k", "v", false}}) >= 0) failures |= 4;
            if (db.saveWebCache({{"k", "v", true}}) >= 0) failures |= 8;
            auto info = db.getClientInfo();
            if (!info || info->clientId != "ID") failures |= 16;
            auto vpn = db.findVpnConnectionByVpnId("vpn");
            if (!vpn || vpn->encryptInfo != "info") failures |= 32;
            auto web = db.getWebCache({"w", "k"});
            if (web.size() != 1 || web[0].value != "1") failures |= 64;
            return failures;
        },
        true);
    if (rc == kChildCannotDrop) GTEST_SKIP() << "cannot switch user here";
    EXPECT_EQ(rc, 0) << "bit mask of failed checks";
    RawDb raw(dbFile());
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM client_info"), "1");
    EXPECT_EQ(raw.one("SELECT language FROM client_info"), "en_US");
}

TEST_F(DatabaseTest, ConcurrentCallersAllSucceed) {
    Database db(dbFile());
    ASSERT_TRUE(db.insertClientId("ID"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                std::string id = "vpn-" + std::to_string(t) + "-" + std::to_string(i);
                if (!db.saveVpnConnection({id, "info " + id, "mac-" + id, i})) ++failures;
                auto found = db.findVpnConnectionByVpnId(id);
                if (!found || found->encryptInfo != "info " + id) ++failures;
                if (!db.setLanguage("lang-" + std::to_string(t))) ++failures;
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
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM vpn_connections"), "100");
}

TEST_F(DatabaseTest, ProcessWideInstanceFollowsUseFile) {
    Database::useFile(dir.path() / "first.db");
    Database& db = Database::getInstance();
    EXPECT_EQ(db.file(), dir.path() / "first.db");
    ASSERT_TRUE(db.insertClientId("FIRST"));
    Database::useFile(dir.path() / "second.db");
    EXPECT_EQ(&Database::getInstance(), &db);
    EXPECT_EQ(db.file(), dir.path() / "second.db");
    EXPECT_EQ(db.getClientInfo(), std::nullopt);
    Database::useFile(dir.path() / "first.db");
    EXPECT_EQ(db.getClientInfo()->clientId, "FIRST");
}
