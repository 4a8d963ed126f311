// The service link against the service's own hub on 127.0.0.1 (test
// certificate, every upgrade admitted), with a clock whose waits the test
// controls: start-up retries, the five subscriptions, the close handshake, the
// pushes the desktop follows, and stop during a reconnect.
#include <sys/stat.h>

#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "common/InstallerPath.h"
#include "service/app/ClientCloseHandler.h"
#include "service/core/identity/SessionToken.h"
#include "shell/LocalSettings.h"
#include "test_support/HubFixture.h"
#include "ServiceLinkFixture.h"

namespace fs = std::filesystem;
using namespace linktest;
using desktop::ArdWebsocketManager;

namespace {

class ServiceLinkHub : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        std::ofstream(bench.folder() / "QuonService.crt") << hubtest::cert().certPem;
    }
    void TearDown() override {
        HubTest::TearDown();
        closeHandler.reset();
        token.reset();
    }

    // "close" answered as the service answers it, with no VPN to disconnect;
    // the renewed token goes to the fixture's client database.
    void registerClose(WebsocketContext& h) {
        token = std::make_unique<SessionToken>(*db);
        closeHandler = std::make_unique<ClientCloseHandler>(h, *token, VpnCloseOps{});
        closeHandler->registerTopics();
    }
    std::unique_ptr<SessionToken> token;
    std::unique_ptr<ClientCloseHandler> closeHandler;

    std::unique_ptr<ArdWebsocketManager> makeLink(std::shared_ptr<FakeLinkClock> clock, bool webView = false) {
        window = std::make_shared<RecordingWindow>(webView);
        auto link = bench.link(
            bench.options(std::move(clock), bench.folder() / "QuonService.crt", [] { return std::string("t"); }));
        link->setWindow(window);
        return link;
    }

    // The messages the hub received, in order.
    std::vector<std::string> hubReceived() {
        std::vector<std::string> out;
        const std::string all = log.all();
        const std::string mark = "Websocket recevie message ";
        size_t at = 0;
        while ((at = all.find(mark, at)) != std::string::npos) {
            at += mark.size();
            size_t end = all.find('\n', at);
            out.push_back(all.substr(at, end - at));
        }
        return out;
    }

    std::vector<std::string> expectedSubscriptions() {
        std::vector<std::string> out;
        for (const std::string t : desktop::kServiceLinkTopics)
            out.push_back(R"({"method":"subscribe","topic":")" + t + "\"}");
        return out;
    }

    // A link connected to a running hub.
    std::unique_ptr<ArdWebsocketManager> connectedLink(std::shared_ptr<FakeLinkClock> clock) {
        start(quietOptions(), [this](WebsocketContext& h) { registerClose(h); });
        bench.writePort(app->port());
        auto link = makeLink(std::move(clock));
        EXPECT_TRUE(link->start()) << bench.log();
        EXPECT_TRUE(hubtest::eventually([&] { return hubReceived().size() >= 5; })) << log.all();
        return link;
    }

    // Pushes a toast and waits for it: everything pushed before has been handled.
    void drain(std::unique_ptr<ArdWebsocketManager>&) {
        static int n = 0;
        const std::string title = "sentinel " + std::to_string(++n);
        hub->publish("/topic/vpn/winToast", R"({"title":")" + title + R"(","message":"m","imagePath":"i"})");
        ASSERT_TRUE(eventuallyTrue([&] {
            auto all = bench.toasts->all();
            return !all.empty() && all.back().title == title;
        })) << bench.log();
    }

    LinkBench bench;
    std::shared_ptr<RecordingWindow> window;
};

TEST_F(ServiceLinkHub, ServiceUpLateIsReachedWithinTheThreeAttempts) {
    const int closed = freeLoopbackPort();
    bench.writePort(closed);
    auto clock = std::make_shared<FakeLinkClock>(true);
    // The service comes up while the link waits after its first failed attempt.
    clock->onWait = [&](milliseconds, size_t index) {
        if (index != 0) return;
        start();
        bench.writePort(app->port());
    };
    auto link = makeLink(clock, /*webView=*/false);
    ASSERT_TRUE(link->start()) << bench.log();

    EXPECT_EQ(clock->waits(), std::vector<milliseconds>{3000ms});
    ASSERT_TRUE(hubtest::eventually([&] { return hubReceived().size() >= 5; })) << log.all();
    EXPECT_EQ(hubReceived(), expectedSubscriptions());
    const std::string l = bench.log();
    EXPECT_NE(l.find("[WebSocket] Attempting to connect to WebSocket server.... " + std::to_string(closed)), std::string::npos) << l;
    EXPECT_NE(l.find("[WebSocket] WebSocket connection failed, attempting reconnect (1/3)."), std::string::npos) << l;
    EXPECT_NE(l.find("[WebSocket] Attempting to connect to WebSocket server.... " + std::to_string(app->port())), std::string::npos);
    EXPECT_NE(l.find("[WebSocket] WebSocket connection successful."), std::string::npos);
    EXPECT_NE(l.find("[WebSocket] ArdWebsocketManager started successfully."), std::string::npos);
    EXPECT_EQ(bench.count("Send WebSocket message: {\"method\":\"subscribe\""), 5u);
    // The port changed between the attempts, but there is no web view to move.
    EXPECT_EQ(window->portChanges, 0);
}

// The program read no token at its start (the client database did not exist
// yet); the service has one by the time the link connects on the same port.
// The page is loaded again with it, once; a link whose token did not change
// leaves the page alone.
TEST_F(ServiceLinkHub, APageWithoutTheSessionIsLoadedAgainOnceTheTokenExists) {
    start();
    bench.writePort(app->port());
    // As the program does before the link starts: the port, and the token the page is given.
    desktop::readServicePort(bench.folder(), bench.session, bench.logger);
    for (const bool tokenAtStart : {false, true}) {
        SCOPED_TRACE(tokenAtStart);
        bench.session.setToken(tokenAtStart ? "token" : "");
        window = std::make_shared<RecordingWindow>(/*webView=*/true);
        auto link = bench.link(bench.options(std::make_shared<FakeLinkClock>(true), bench.folder() / "QuonService.crt",
                                             [] { return std::string("token"); }));
        link->setWindow(window);
        ASSERT_TRUE(link->start()) << bench.log();
        EXPECT_EQ(window->portChanges, tokenAtStart ? 0 : 1);
        link->stop();
    }
}

TEST_F(ServiceLinkHub, ServiceNeverUpGivesUpAfterThreeAttemptsForGood) {
    bench.writePort(freeLoopbackPort());
    auto clock = std::make_shared<FakeLinkClock>(true);
    auto link = makeLink(clock);
    EXPECT_FALSE(link->start());
    EXPECT_EQ(clock->waits(), (std::vector<milliseconds>{3000ms, 3000ms, 3000ms}));
    EXPECT_EQ(bench.count("Attempting to connect to WebSocket server...."), 3u);
    EXPECT_EQ(bench.count("WebSocket connection failed, attempting reconnect (3/3)."), 1u);
    EXPECT_EQ(bench.count("[WebSocket] Failed to connect to WebSocket server, startup failed."), 1u);

    // The service comes up afterwards: nobody tries again. A failed start
    // leaves no thread behind; a reconnect would run on a thread of its own,
    // which stop joins, and which waits on the clock before its first attempt.
    start();
    bench.writePort(app->port());
    EXPECT_FALSE(link->reconnecting());
    link->stop();
    EXPECT_EQ(clock->waits().size(), 3u);
    EXPECT_EQ(bench.count("Reconnect attempt"), 0u);
    EXPECT_FALSE(log.contains("Inser new websocket connection."));
}

TEST_F(ServiceLinkHub, CloseHandshakeEndsAtOnceOnlyOnErrcodeZero) {
    // The hub's own answer, end to end: no time passes on the clock.
    {
        auto clock = std::make_shared<FakeLinkClock>(false);
        auto link = connectedLink(clock);
        const size_t before = clock->waits().size();
        EXPECT_TRUE(link->sendCloseAndWait()) << bench.log();
        EXPECT_EQ(clock->waits().size(), before + 1);
        EXPECT_TRUE(log.contains(R"(Websocket recevie message {"method":"message","topic":"close"})"));
        EXPECT_EQ(bench.count("Timeout waiting for 'close' reply"), 0u);
    }
    // The answer's errcode as a number of any kind; a boolean counts as 0 or 1.
    struct Case {
        const char* message;
        bool acknowledged;
    };
    const Case cases[] = {
        {R"({"topic":"close","data":{"errcode":0,"message":"ok"}})", true},
        {R"({"topic":"close","data":{"errcode":0.0}})", true},
        {R"({"topic":"close","data":{"errcode":0.7}})", true},
        {R"({"topic":"close","data":{"errcode":false}})", true},
        {R"({"topic":"close","data":{"errcode":1}})", false},
        {R"({"topic":"close","data":{"errcode":true}})", false},
        {R"({"topic":"close","data":{"errcode":"0"}})", false},
        {R"({"topic":"close"})", false},
        {R"({"topic":"close","data":{}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        LinkBench own;
        auto clock = std::make_shared<FakeLinkClock>(false);
        auto link = own.link(own.options(clock, {}, [] { return std::string(); }));
        auto result = std::async(std::launch::async, [&] { return link->sendCloseAndWait(); });
        ASSERT_TRUE(clock->waitUntilWaiting(1));
        EXPECT_EQ(clock->waits().back(), 5000ms);
        link->onMessage(c.message);
        if (c.acknowledged) {
            EXPECT_TRUE(result.get());
            EXPECT_EQ(own.count("Timeout waiting for 'close' reply with errcode=0."), 0u);
        } else {
            clock->elapse();
            EXPECT_FALSE(result.get());
            EXPECT_EQ(own.count("[WebSocket] Timeout waiting for 'close' reply with errcode=0."), 1u);
        }
    }
}

TEST_F(ServiceLinkHub, PushesAreFollowedAndOutsidePathsRefused) {
    auto link = connectedLink(std::make_shared<FakeLinkClock>(true));

    // Language: the id of the table, en_US's for a code it lacks; the tray
    // texts follow the code either way.
    hub->publish("/topic/vpn/setLanguage", R"({"language":"fr_FR"})");
    drain(link);
    EXPECT_EQ(readWholeFile(bench.languageIni()), "0x040c");
    EXPECT_EQ(bench.language.getText("settings"), "Param\u00e8tres");
    EXPECT_EQ(bench.language.getText("exit"), "Quitter");
    hub->publish("/topic/vpn/setLanguage", R"({"language":"xx_YY"})");
    drain(link);
    EXPECT_EQ(readWholeFile(bench.languageIni()), "0x0409");
    EXPECT_EQ(bench.language.getText("settings"), "settings");
    EXPECT_EQ(bench.language.getCurrentLanguage(), "xx_YY");

    // Addresses and folders: http(s), existing folders by full path, and a
    // relative name as a folder inside the program folder.
    const fs::path shown = bench.folder() / "shown";
    fs::create_directories(shown);
    hub->publish("/topic/vpn/open/url", "https://example.test/help?a=1");
    hub->publish("/topic/vpn/open/url", "file:///etc/passwd");
    hub->publish("/topic/vpn/open/url", "javascript:alert(1)");
    hub->publish("/topic/vpn/open/folder", shown.string());
    hub->publish("/topic/vpn/open/folder", "shown");
    hub->publish("/topic/vpn/open/folder", (bench.folder() / "missing").string());
    drain(link);
    EXPECT_EQ(bench.opened.all(),
              (std::vector<std::string>{"xdg-open https://example.test/help?a=1", "xdg-open " + shown.string(),
                                        "xdg-open " + fs::canonical(shown).string()}));
    EXPECT_EQ(bench.count("Address not opened"), 2u);
    EXPECT_EQ(bench.count("Folder not opened"), 1u);

    // A toast whose data is not JSON: the parse failure, no toast.
    const size_t toastsBefore = bench.toasts->all().size();
    const size_t failuresBefore = bench.count("[WebSocket] Failed to parse message: ");
    hub->publish("/topic/vpn/winToast", "{not json");
    hub->publish("/topic/vpn/winToast", R"({"title":"VPN Connected","message":"m\u00e9ssage","imagePath":"/x/icon.png"})");
    drain(link);
    auto toasts = bench.toasts->all();
    ASSERT_EQ(toasts.size(), toastsBefore + 2);
    EXPECT_EQ(toasts[toastsBefore], (Toast{"VPN Connected", "m\u00e9ssage", "/x/icon.png"}));
    EXPECT_EQ(bench.count("[WebSocket] Failed to parse message: "), failuresBefore + 1);
    EXPECT_EQ(window->closes, 0);
}

// The hub's greeting and its replies to the subscriptions are the normal run
// of a link: no ERROR line. What is wrong stays an ERROR.
TEST_F(ServiceLinkHub, NormalRepliesAreNoErrorsAndRealFailuresStayErrors) {
    auto link = connectedLink(std::make_shared<FakeLinkClock>(true));
    // Everything the hub sent so far (greeting, five replies, the language push) is handled.
    drain(link);
    EXPECT_EQ(bench.count("Received WebSocket message: o."), 1u) << bench.log();
    EXPECT_EQ(bench.count(R"(Received WebSocket message: {"errorCode":0,"message":"success."}.)"), 5u) << bench.log();
    EXPECT_EQ(bench.count("[ERROR]"), 0u) << bench.log();
    EXPECT_EQ(bench.count("[WARNING]"), 0u) << bench.log();

    struct Case {
        const char* message;
        const char* errorLine;  // nullptr: no error
    };
    const Case cases[] = {
        {"o", nullptr},
        {R"({"errorCode":0,"message":"success."})", nullptr},
        {R"({"errorCode":0,"message":"success.","result":null})", nullptr},
        {R"({"data":0,"topic":"/topic/heart-beat"})", nullptr},
        {R"({"errorCode":-1,"message":"refused"})", "[WebSocket] Request refused by the service: "},
        {"{not json", "[WebSocket] Failed to parse message: "},
        {"oo", "[WebSocket] Failed to parse message: "},
        {R"({"message":"success."})", "[WebSocket] Failed to parse message: "},
        {R"({"topic":7})", "[WebSocket] Failed to parse message: "},
    };
    for (const auto& c : cases) {
        const size_t errorsBefore = bench.count("[ERROR]");
        const size_t linesBefore = c.errorLine ? bench.count(c.errorLine) : 0;
        link->onMessage(c.message);
        EXPECT_EQ(bench.count("[ERROR]"), errorsBefore + (c.errorLine ? 1 : 0)) << c.message << "\n" << bench.log();
        if (c.errorLine) EXPECT_EQ(bench.count(c.errorLine), linesBefore + 1) << c.message;
    }
}

// The licence button's "license" opens the program folder's license folder
// (the installer ships it there); no other relative name leaves that folder.
TEST_F(ServiceLinkHub, LicenseOpensTheProgramFoldersLicenseFolderAndNoRelativeNameLeavesIt) {
    auto link = connectedLink(std::make_shared<FakeLinkClock>(true));
    const fs::path program = fs::canonical(bench.folder());
    fs::create_directories(program / "license");
    std::ofstream(program / "license" / "zlib.txt") << "licence text\n";
    fs::create_directories(program / "logs" / "bundle");
    std::ofstream(program / "notes.txt") << "a file\n";
    TempDir outside;
    fs::create_symlink(outside.path(), program / "link-out");
    fs::create_symlink(program / "license", program / "link-in");

    struct Case {
        std::string text;
        std::string opens;  // the folder opened, "" when refused
    };
    const std::vector<Case> cases = {
        {"license", (program / "license").string()},
        {"logs/bundle", (program / "logs" / "bundle").string()},
        {"link-in", (program / "license").string()},  // a link that stays inside
        {"./license", (program / "license").string()},
        {"link-out", ""},                               // a link that leads out
        {"../" + outside.path().filename().string(), ""},
        {"license/../../etc", ""},
        {"license/..", ""},
        {".", ""},  // the program folder itself is not inside it
        {"", ""},
        {"notes.txt", ""},
        {"missing", ""},
        {"license\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t before = bench.opened.all().size();
        const size_t refusals = bench.count("Folder not opened");
        hub->publish("/topic/vpn/open/folder", c.text);
        drain(link);
        auto opened = bench.opened.all();
        if (c.opens.empty()) {
            EXPECT_EQ(opened.size(), before);
            EXPECT_EQ(bench.count("Folder not opened"), refusals + 1);
        } else {
            ASSERT_EQ(opened.size(), before + 1);
            EXPECT_EQ(opened.back(), "xdg-open " + c.opens);
        }
    }
}

TEST_F(ServiceLinkHub, OnlyTheDownloadedInstallerStartsAndClosesTheWindow) {
    auto link = connectedLink(std::make_shared<FakeLinkClock>(true));
    const fs::path files = bench.folder() / "files";
    const fs::path temp = files / "temp";
    const fs::path installer = temp / "Quon setup";
    const fs::path elsewhere = bench.folder() / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "Quon setup") << "#!/bin/sh\n";

    // Each case sets the folder up, pushes a path and says whether it starts.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string path;
        bool starts;
    };
    auto plain = [&] {
        fs::remove_all(files);
        fs::create_directories(temp);
        std::ofstream(installer) << "#!/bin/sh\n";
    };
    const std::vector<Case> cases = {
        {"another path", plain, (elsewhere / "Quon setup").string(), false},
        {"the same file by another name", plain, "./files/temp/../temp/Quon setup", false},
        {"a command", plain, "./files/temp/Quon setup\" & rm -rf ~", false},
        {"installer is a symlink", [&] { fs::remove_all(files); fs::create_directories(temp);
                                         fs::create_symlink(elsewhere / "Quon setup", installer); },
         installerRelativePath, false},
        {"temp folder is a symlink", [&] { fs::remove_all(files); fs::create_directories(files);
                                           fs::create_directory_symlink(elsewhere, temp); },
         installerRelativePath, false},
        {"installer is a folder", [&] { fs::remove_all(files); fs::create_directories(installer); },
         installerRelativePath, false},
        {"not downloaded", [&] { fs::remove_all(files); }, installerRelativePath, false},
        {"the download", plain, installerRelativePath, true},
    };
    int expectedStarts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const size_t refusedBefore = bench.count("[WebSocket] Installer refused: ");
        hub->publish("/topic/vpn/install", c.path);
        drain(link);
        if (c.starts) ++expectedStarts;
        EXPECT_EQ(bench.installers.all().size(), static_cast<size_t>(expectedStarts));
        EXPECT_EQ(window->closes, expectedStarts);
        EXPECT_EQ(bench.count("[WebSocket] Installer refused: "), refusedBefore + (c.starts ? 0 : 1));
    }
    EXPECT_EQ(bench.installers.all(), std::vector<std::string>{installer.string() + " in " + bench.folder().string()});
}

TEST_F(ServiceLinkHub, StopDuringAReconnectWaitEndsItWithoutAnotherAttempt) {
    auto clock = std::make_shared<FakeLinkClock>(false);
    auto link = connectedLink(clock);
    const size_t waitsBefore = clock->waits().size();

    stop();  // the service goes away: the link is lost
    ASSERT_TRUE(clock->waitUntilWaiting(waitsBefore + 1)) << bench.log();
    EXPECT_EQ(clock->waits().back(), 500ms);
    EXPECT_TRUE(link->reconnecting());
    clock->elapse();
    // Attempt 1 fails and waits its 3 s, then the reconnect's own 3 s.
    ASSERT_TRUE(clock->waitUntilWaiting(waitsBefore + 2)) << bench.log();
    clock->elapse();
    ASSERT_TRUE(clock->waitUntilWaiting(waitsBefore + 3)) << bench.log();
    EXPECT_EQ(clock->waits().back(), 3000ms);

    // The clock never lets this wait pass: stop has to end it.
    link->stop();
    EXPECT_FALSE(link->reconnecting());
    EXPECT_EQ(clock->waits().size(), waitsBefore + 3);
    EXPECT_EQ(bench.count("[WebSocket] WebSocket connection lost, triggering async reconnect."), 1u);
    EXPECT_EQ(bench.count("[WebSocket] Reconnect attempt 1/3"), 1u);
    EXPECT_EQ(bench.count("Reconnect attempt 2/3"), 0u);
    EXPECT_EQ(bench.count("All reconnect attempts failed"), 0u);
    EXPECT_EQ(bench.count("[WebSocket] ArdWebsocketManager has stopped."), 1u);
    // Stopping is final: a second stop (the link's end) does nothing more.
    link->stop();
    link.reset();
    EXPECT_EQ(bench.count("[WebSocket] ArdWebsocketManager has stopped."), 1u);
}

}  // namespace

namespace {

// Language.ini that cannot be written: said on standard error only; the
// language changes all the same.
TEST(ServiceLinkLanguage, UnwritableLanguageIniStillChangesTheLanguage) {
    LinkBench bench;
    std::ofstream(bench.roaming()) << "a file where the folder belongs";
    auto link = bench.link(bench.options(std::make_shared<FakeLinkClock>(true), {}, [] { return std::string(); }));
    testing::internal::CaptureStderr();
    link->onMessage(R"({"data":"{\"language\":\"de_DE\"}","topic":"/topic/vpn/setLanguage"})");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Failed to create directory: " + (bench.roaming() / "Ardenta" / "Quon").string() + "\n");
    EXPECT_EQ(bench.language.getText("exit"), "Beenden");
    // Without "data" nothing changes.
    link->onMessage(R"({"topic":"/topic/vpn/setLanguage"})");
    EXPECT_EQ(bench.language.getCurrentLanguage(), "de_DE");
}

// The handler's lines for every way a notification server closes a toast.
TEST(ServiceLinkToastHandler, ClosedReasonsGiveTheDismissedLines) {
    const std::pair<int, const char*> cases[] = {
        {1, "The toast has timed out\n"},
        {2, "The user dismissed this toast\n"},
        {3, "The application hid the toast using ToastNotifier.hide()\n"},
        {4, "Toast not activated\n"},
    };
    for (const auto& [reason, line] : cases) {
        std::ostringstream out;
        desktop::ArdWinToastHandler(out).toastDismissed(desktop::ArdWinToastHandler::dismissalReasonOf(reason));
        EXPECT_EQ(out.str(), line) << reason;
    }
}

}  // namespace
