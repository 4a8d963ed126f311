// The real program: the client identity and session token across starts, the
// token at the session-cookie gate, the installer's language, and a start
// whose client database cannot be opened.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "common/Properties.h"
#include "common/Redact.h"
#include "platform/Protect.h"
#include "service/core/db/Database.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/RawDb.h"
#include "test_support/NetnsThread.h"
#include "test_support/ServiceProgram.h"
#include "test_support/ServiceProgramStore.h"

namespace fs = std::filesystem;

namespace {

using Started = StoredIdentity;

// Returns the HTTP status of one GET, or -1 when no response comes back. An empty cookie sends no
// Cookie header at all, so the gate sees a request with no session.
int status(int port, const std::string& path, const std::string& cookie) {
    HttpsTestClient c(static_cast<uint16_t>(port));
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    auto r = c.request("GET", path, "", headers);
    return r ? r->status : -1;
}

}  // namespace

// Two runs against the same program folder: the first creates the identity, and the second must
// find the same id and issue a new token.
TEST(ProgramIdentity, TwoStartsKeepTheIdRenewTheTokenAndStoreTheInstallerLanguage) {
    ServiceProgram f;
    // Written before the first start, with a CRLF ending, in the program folder where the service
    // looks for the installer's choice.
    std::ofstream(f.dir.path() / "LanguageSetup.ini") << "1036\r\n";
    std::vector<Started> starts;
    for (int run = 0; run < 2; ++run) {
        ConsoleStart started = startOnFreePorts(f);
        ASSERT_GT(started.pid, 0) << f.log();
        const pid_t pid = started.pid;
        const int port = started.port;
        // The static page needs no cookie, so a 200 here only means the server is up; the gate
        // checks come after.
        ASSERT_TRUE(eventually([&] { return status(port, "/index.html", "") == 200; })) << f.log();
        Started s = readStored(f);
        starts.push_back(s);

        EXPECT_TRUE(std::regex_match(s.clientId, std::regex("[0-9A-F]{32}"))) << s.clientId;
        EXPECT_TRUE(std::regex_match(s.token, std::regex("[0-9A-Za-z]{32}"))) << s.token;
        RawDb raw(f.database());
        // The token is kept in the frontend_context cache row: is_encrypted must be 1 and the raw
        // value must not contain the token text.
        auto rows = raw.rows("SELECT data_value, is_encrypted FROM client_cache WHERE data_key = 'frontend_context'");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][1], "1");
        EXPECT_EQ(rows[0][0].find(s.token), std::string::npos);

        // No route is registered under this path: 404 shows the gate let it through.
        const std::string path = "/api/v1/vpn/no-such-route";
        EXPECT_EQ(status(port, path, "QuonSessionID=" + s.token), 404);
        // The same unrouted path without a cookie is stopped by the gate before routing, so it
        // gets 401 instead of 404.
        EXPECT_EQ(status(port, path, ""), 401);
        if (run == 1) {
            // In the second run, the first run's token is refused, so a renewal makes the old
            // token invalid.
            EXPECT_EQ(status(port, path, "QuonSessionID=" + starts[0].token), 401);
        }

        kill(pid, SIGINT);
        EXPECT_EQ(waitExit(pid), 0) << f.log();
    }
    EXPECT_EQ(starts[1].clientId, starts[0].clientId);
    EXPECT_NE(starts[1].token, starts[0].token);
    // 1036 stored for the desktop program, the file consumed; the next start takes it up.
    EXPECT_FALSE(fs::exists(f.dir.path() / "LanguageSetup.ini"));
    // The first start takes the language from the file. The second start finds no file, so its
    // fr_FR must come from the database.
    EXPECT_EQ(starts[0].language, "fr_FR");
    EXPECT_EQ(starts[1].language, "fr_FR");

    std::string log = f.log();
    EXPECT_NE(log.find("[Main] read language 1036"), std::string::npos);
    EXPECT_NE(log.find("Set language code from database: fr_FR"), std::string::npos);
    EXPECT_NE(log.find("Authentication initialized successfully"), std::string::npos);
    // Only the second run's token is checked in redacted form; the loop below makes sure no full
    // token or client id is ever written to the log.
    EXPECT_NE(log.find("Cookie initialized: " + redact(starts[1].token)), std::string::npos);
    for (const auto& s : starts) {
        EXPECT_EQ(log.find(s.token), std::string::npos);
        EXPECT_EQ(log.find(s.clientId), std::string::npos);
    }
}

// Making the database path a folder makes opening fail, and the start must end before any listener
// is bound.
TEST(ProgramIdentity, DatabaseThatCannotOpenEndsTheStartWithoutServer) {
    OwnLoopback loopback;  // its probed ports stay free
    ServiceProgram f;
    fs::create_directories(f.database());  // a folder where the database file belongs
    // The pair is port and port+1; both are checked again after the exit to show that neither was
    // ever bound.
    int port = freePortPair();
    ASSERT_NE(port, 0);
    pid_t pid = f.start({"-p", std::to_string(port)});
    // A process exit status keeps only its low eight bits, so a return of -1 shows up as 255.
    EXPECT_EQ(waitExit(pid), 255) << f.log();  // runServer's -1
    std::string log = f.log();
    EXPECT_NE(log.find("[Main] Authentication initialization failed: DB operation failed."), std::string::npos) << log;
    EXPECT_EQ(log.find("Authentication initialized successfully"), std::string::npos);
    EXPECT_EQ(log.find("Server is running at"), std::string::npos);
    EXPECT_TRUE(loopbackPortFree(port));
    EXPECT_TRUE(loopbackPortFree(port + 1));
}
