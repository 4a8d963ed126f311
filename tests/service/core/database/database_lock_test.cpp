#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/Properties.h"
#include "platform/ProductGroup.h"
#include "platform/Protect.h"
#include "service/core/db/Database.h"
#include "test_support/LogCapture.h"
#include "test_support/TempDir.h"
#include "test_support/TestStorage.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The desktop program reads the token from the client database whenever it
// likes; with a wait for locks, a lock it holds while the service opens the
// file does not fail the start-up's statements (WAL mode, the tables, the token).
TEST(DatabaseLock, ALockAnotherProgramHoldsForAMomentIsWaitedOut) {
    TempDir dir;
    const fs::path file = dir.path() / "vpn_client.db";
    { Database first(file, testStorageFor(file)); }  // the file exists, in WAL mode, with its tables

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The other holder lets go a moment after the open began.
    std::thread release([other] {
        std::this_thread::sleep_for(300ms);
        sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    });
    {
        testsupport::LogCapture logs(testsupport::LogCapture::Install::Yes);
        Database db(file, testStorageFor(file), std::chrono::seconds(5));
        EXPECT_TRUE(db.insertClientId("client-1"));
        EXPECT_FALSE(logs.contains("locked", qlog::LogLevel::Warning)) << logs.all();
    }
    release.join();
    sqlite3_close(other);
}
