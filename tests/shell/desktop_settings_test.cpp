// The desktop program's readers: the service port, the log level and the
// client-cache rows of the service's database, with their log lines.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/ClientLogger.h"
#include "common/Properties.h"
#include "common/ProtectedValue.h"
#include "platform/Protect.h"
#include "shell/ClientDatabase.h"
#include "shell/LocalSettings.h"
#include "shell/MainWindow.h"
#include "shell/ServerContext.h"
#include "test_support/RawDb.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using namespace desktop;

namespace {

// A private working directory and a log there at level DEBUG, so that each
// test can read the lines it caused.
class LogInTempDir : public ::testing::Environment {
public:
    void SetUp() override {
        dir = std::make_unique<TempDir>();
        ASSERT_EQ(chdir(dir->path().c_str()), 0);
        log = std::make_unique<ClientLogger>("logs", ClientLogger::kDefaultMaxBytes, ClientLogger::Debug);
        log->init();
    }
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<ClientLogger> log;
};
LogInTempDir* const logEnvironment =
    static_cast<LogInTempDir*>(::testing::AddGlobalTestEnvironment(new LogInTempDir));

ClientLogger& testLog() { return *logEnvironment->log; }

// The log text written since it was made.
class LogTail {
public:
    LogTail() : from_(whole().size()) {}
    std::string text() const { return whole().substr(from_); }
    size_t count(const std::string& part) const {
        std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) ++n;
        return n;
    }

private:
    static std::string whole() { return readWholeFile(testLog().currentPath()); }
    size_t from_;
};

void writeFile(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

}  // namespace

// One table run in order: a rejected file keeps the port of the last good one.
TEST(DesktopSettingsPort, ReadsTheFirstIntegerAndKeepsTheLastValidPort) {
    struct Case {
        std::optional<std::string> content;  // nullopt: no file
        int port;                            // the session's port afterwards
        const char* level;
        std::string line;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 8400, "ERROR", "Service port file not found"},
        {"8401\n", 8401, "INFO", "Successfully loaded service port: 8401"},
        {" 8402abc", 8402, "INFO", "Successfully loaded service port: 8402"},
        {"0", 8402, "ERROR", "Invalid port number read from file: 0"},
        {"-5\n", 8402, "ERROR", "Invalid port number read from file: -5"},
        {"70000", 8402, "ERROR", "Invalid port number read from file: 70000"},
        {"", 8402, "ERROR", "Failed to read integer from file"},
        {"port=8403", 8402, "ERROR", "Failed to read integer from file"},
        {"4294975696", 8402, "ERROR", "Failed to read integer from file"},  // 2^32 + 8400
        {"65535", 65535, "INFO", "Successfully loaded service port: 65535"},
        {std::nullopt, 65535, "ERROR", "Service port file not found"},
    };
    TempDir dir;
    ServerContext session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? "\"" + *c.content + "\"" : "no file");
        fs::remove(dir.path() / "service.port");
        if (c.content) writeFile(dir.path() / "service.port", *c.content);
        LogTail log;
        readServicePort(dir.path(), session, testLog());
        EXPECT_EQ(session.port(), c.port);
        EXPECT_EQ(log.count(std::string("[") + c.level + "] [TID:"), 1u) << log.text();
        EXPECT_EQ(log.count(std::string(kPortLogPrefix) + c.line + "\n"), 1u) << log.text();
    }
    EXPECT_EQ(kPortLogPrefix.size(), 13u);
}

// The UI thread and the service link's threads read the port at once, from the
// program folder (no file beside the test program) and from a folder with one.
TEST(DesktopSettingsPort, ConcurrentReadersLeaveAValidPort) {
    TempDir dir;
    writeFile(dir.path() / "service.port", "8411");
    ServerContext session;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                readServicePort(t % 2 ? dir.path() : programFolder(), session, testLog());
                int seen = session.port();
                if (seen != 8400 && seen != 8411) ADD_FAILURE() << seen;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(session.port(), 8411);
    EXPECT_EQ(programFolder(), fs::path(QUON_BINARY_DIR) / "tests");
}

// The UI thread renews the token (a reload after a service restart) while
// the service link's thread reads the port file and the token before an
// attempt: every read sees one whole value.
TEST(DesktopSettingsPort, TokenRenewedWhileTheLinkReadsPortAndToken) {
    TempDir dir;
    writeFile(dir.path() / "service.port", "8411");
    ServerContext session;
    const std::string first(32, 'a'), second(32, 'b');
    session.setToken(first);
    std::atomic<bool> linkDone{false};
    std::thread link([&] {
        for (int i = 0; i < 200; ++i) {
            readServicePort(dir.path(), session, testLog());
            const std::string token = session.token();
            if (token != first && token != second) ADD_FAILURE() << token;
        }
        linkDone = true;
    });
    for (int i = 0; !linkDone; ++i) session.setToken(i % 2 ? first : second);
    link.join();
    EXPECT_EQ(session.port(), 8411);
}

TEST(DesktopSettingsLevel, PropertyValueAndLevel) {
    const std::string key = kLogLevelKey;
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no file
        std::string value;
        int level;
    };
    const std::vector<Case> cases = {
        {"blanks around = and a CR", "a=b\n" + key + " = warn\r\n", "warn", ClientLogger::Warning},
        {"mixed case", key + "=Info\n", "Info", ClientLogger::Info},
        {"FATAL", key + "=FATAL", "FATAL", ClientLogger::Critical},
        {"trailing tab is kept", key + "=DEBUG\t\n", "DEBUG\t", ClientLogger::Error},
        {"# line with the key skipped", "#" + key + "=DEBUG\n" + key + "=warning\n", "warning", ClientLogger::Warning},
        {"first of two wins", key + "=trace\n" + key + "=critical\n", "trace", ClientLogger::Debug},
        {"blanks inside the key", " log4cplus.appender. APPNDER_FILE.filters.1.LogLevelMin=Debug", "Debug",
         ClientLogger::Debug},
        {"line without = and an empty line skipped", key + "\n\n" + key + "=INFO", "INFO", ClientLogger::Info},
        {"key differs in case", "LOG4CPLUS.APPENDER.APPNDER_FILE.FILTERS.1.LOGLEVELMIN=DEBUG", "", ClientLogger::Error},
        {"value after the first =", key + "=WARN=x", "WARN=x", ClientLogger::Error},
        {"unknown word", key + "=verbose", "verbose", ClientLogger::Error},
        {"empty value", key + "=  \r", "", ClientLogger::Error},
        {"no file", std::nullopt, "", ClientLogger::Error},
    };
    TempDir dir;
    const fs::path file = dir.path() / "mainLog.properties";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.file) writeFile(file, *c.file);
        std::string value = readProperty(file, key);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(levelFromName(value), c.level);
    }
}

namespace {

constexpr const char* kBaseKey = "k3v9x2m8q4w7n1p5r6t0y3u8i2o4a7s9";
constexpr const char* kOtherBaseKey = "z9y8x7w6v5u4t3s2r1q0p9o8n7m6l5k4";

// A client database of the service's shape and the settings that unlock it.
class DesktopSettingsCache : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(dir.path() / "QuonService.properties", std::string("storage.baseKey=") + kBaseKey +
                                                             "\nprotect.machineKeyFile=" + machineKey().string() + "\n");
        writeFile(database(), "");
        RawDb raw(database());
        ASSERT_TRUE(raw.exec("CREATE TABLE client_cache (data_key TEXT PRIMARY KEY, data_value BLOB, "
                             "is_encrypted INTEGER DEFAULT 0)"));
    }
    fs::path machineKey() const { return dir.path() / "machine.key"; }
    fs::path database() const { return dir.path() / "vpn_client.db"; }
    // The protection of the settings beside the database, as they are now.
    StorageProtection storage() const { return StorageProtection::inFolder(dir.path()); }

    void store(const std::string& key, const std::string& value, int encrypted) {
        std::string hex;
        for (unsigned char c : value) hex += fmt::format("{:02X}", c);
        RawDb raw(database());
        ASSERT_TRUE(raw.exec(fmt::format("INSERT INTO client_cache VALUES ('{}', X'{}', {})", key, hex, encrypted)));
    }
    // `plain` protected with `baseKey` and the machine key `keyFile` (default: this machine's).
    std::string protect(const std::string& plain, const std::string& baseKey, fs::path keyFile = {}) {
        StorageProtection protection;
        protection.baseKey = baseKey;
        protection.machineKeyFile = keyFile.empty() ? machineKey() : keyFile;
        std::vector<uint8_t> blob;
        EXPECT_EQ(protection.protect(plain, blob), 0);
        return std::string(blob.begin(), blob.end());
    }

    TempDir dir;
};

}  // namespace

TEST_F(DesktopSettingsCache, RowsInKeyOrderPlainOrUnprotected) {
    store("plain", "stored as is", 0);
    store("frontend_context", protect("Tok3nTok3nTok3nTok3nTok3nTok3n12", kBaseKey), 1);
    store("otherBase", protect("secret", kOtherBaseKey), 1);
    store("otherMachine", protect("secret", kBaseKey, dir.path() / "other-machine.key"), 1);
    store("emptyPlain", "", 0);

    struct Want {
        std::string key;
        std::string value;
        bool protectedRow;
    };
    struct Case {
        std::vector<std::string> keys;
        std::vector<Want> entries;
        size_t decryptionFailures;
    };
    const Want plain{"plain", "stored as is", false};
    const Want token{"frontend_context", "Tok3nTok3nTok3nTok3nTok3nTok3n12", true};
    const std::vector<Case> cases = {
        {{"frontend_context", "plain"}, {token, plain}, 0},
        {{"plain", "frontend_context"}, {plain, token}, 0},
        {{"missing", "plain"}, {plain}, 0},
        {{"plain", "missing", "frontend_context"}, {plain, token}, 0},
        {{"otherBase"}, {{"otherBase", "", true}}, 1},
        {{"otherMachine", "plain"}, {{"otherMachine", "", true}, plain}, 1},
        {{"emptyPlain"}, {{"emptyPlain", "", false}}, 0},
        {{"plain'--", "PLAIN"}, {}, 0},
        {{}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keys));
        LogTail log;
        ClientDatabase db(database(), storage(), testLog());  // opens on first query
        auto got = db.queryClientCache(c.keys);
        ASSERT_EQ(got.size(), c.entries.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].key, c.entries[i].key);
            EXPECT_EQ(got[i].value, c.entries[i].value);
            EXPECT_EQ(got[i].needEncryption, std::optional<bool>(c.entries[i].protectedRow));
        }
        EXPECT_EQ(log.count("[ERROR] [TID:"), c.decryptionFailures) << log.text();
        EXPECT_EQ(log.count("] [Db] DPAPI decryption failed for a key. \n"), c.decryptionFailures) << log.text();
    }
}

// Without the base key setting nothing protected opens; plain rows still do.
TEST_F(DesktopSettingsCache, ProtectedRowWithoutTheBaseKeySettingIsEmpty) {
    store("frontend_context", protect("token", kBaseKey), 1);
    store("plain", "p", 0);
    writeFile(dir.path() / "QuonService.properties", "protect.machineKeyFile=" + machineKey().string() + "\n");
    LogTail log;
    auto got = ClientDatabase(database(), storage(), testLog()).queryClientCache({"frontend_context", "plain"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value, "");
    EXPECT_EQ(got[1].value, "p");
    EXPECT_EQ(log.count("[Db] DPAPI decryption failed for a key. \n"), 1u) << log.text();
}

// The reader waits for the service's write lock instead of failing at once.
TEST_F(DesktopSettingsCache, WaitsForTheWritersLock) {
    store("plain", "before", 0);
    ClientDatabase db(database(), storage(), testLog());
    ASSERT_EQ(db.queryClientCache({"plain"}).size(), 1u);  // the connection is open before the writer's lock
    RawDb writer(database());
    ASSERT_TRUE(writer.exec("BEGIN EXCLUSIVE; UPDATE client_cache SET data_value='after'"));
    std::thread commit([&] {
        // Holds the lock while the query below starts; without a busy time-out
        // that query would find the database locked and return nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writer.exec("COMMIT");
    });
    auto got = db.queryClientCache({"plain"});
    commit.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, "after");
}

// The program's connection, by its name in the working directory, where there
// is no database yet: every read tries the open again and creates nothing, and
// once the service has made the database the token is read from it.
TEST(DesktopSettingsCacheMissing, OpenFailsCreatesNothingAndALaterReadFindsTheDatabaseMadeMeanwhile) {
    ASSERT_EQ(fs::current_path(), logEnvironment->dir->path());
    LogTail log;
    ClientDatabase db(kClientDatabaseFile, StorageProtection::inFolder(fs::current_path()), testLog());
    ServerContext session;
    EXPECT_TRUE(db.queryClientCache({"frontend_context"}).empty());
    session.setToken("stale");
    loadFrontendContext(db, session, testLog());
    EXPECT_EQ(session.token(), "");
    EXPECT_FALSE(fs::exists("vpn_client.db"));
    std::string text = log.text();
    EXPECT_EQ(log.count("] [Db] Failed to open db: unable to open database file\n"), 2u) << text;
    EXPECT_EQ(log.count("] [Db] Prepare failed: "), 0u) << text;
    EXPECT_EQ(log.count("] [Main] Can not find Ck\n"), 1u) << text;

    {
        writeFile("vpn_client.db", "");
        RawDb raw("vpn_client.db");
        ASSERT_TRUE(raw.exec("CREATE TABLE client_cache (data_key TEXT PRIMARY KEY, data_value BLOB, "
                             "is_encrypted INTEGER DEFAULT 0); "
                             "INSERT INTO client_cache VALUES ('frontend_context', 'T0kenT0kenT0kenT0kenT0kenT0ken12', 0)"));
    }
    loadFrontendContext(db, session, testLog());
    EXPECT_EQ(session.token(), "T0kenT0kenT0kenT0kenT0kenT0ken12");
    auto got = db.queryClientCache({"frontend_context"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, "T0kenT0kenT0kenT0kenT0kenT0ken12");
    EXPECT_EQ(log.count("] [Db] Failed to open db: "), 2u) << log.text();  // opened once, then kept
    fs::remove("vpn_client.db");
}
