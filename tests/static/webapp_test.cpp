// The web application in static/, served by the real QuonService against the
// stand-in cloud and driven in headless Chromium (webapp_driver.py speaks the
// DevTools protocol); the checks read the page's DOM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/Properties.h"
#include "platform/Protect.h"
#include "service/core/db/Database.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/ServiceProgram.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"
#include "test_support/WsTestClient.h"
#include "test_support/TestStorage.h"
#include "static/WebAppDriver.h"

extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using webapp::artefacts;
using webapp::Browser;
using webapp::kChromium;
using webapp::spkiPin;
const std::string kOfficeLink = "https://share.stand-in.test/invite?info=demo-office";
const std::string kHostileName = "<img src=x onerror=\"window.__ran=1\">";
const std::string kHostileLink = "https://share.stand-in.test/invite?info=hostile";
// The demo's second device: the scripted agent answers its connects with -2028.
const std::string kHomeLink = "https://share.stand-in.test/invite?info=demo-home";
const std::string kSuccess = R"({"errorCode":0,"message":"success."})";

// The scripted agent: the office device's connect gets a tunnel configuration
// (its DNS server on loopback, so the monitor's echo stays on this machine),
// the home device's connect -2028 each time; disconnects are answered with 0.
json agentScenario() {
    const json config = {
        {"deviceName", "Office router"},
        {"version", "2.1"},
        {"p2pInfo", {{"ipList", json::array({{{"priIp", "192.168.5.1"}}})}, {"sessionId", "S1"}}},
        {"wgConfig",
         {{"wgInterface",
           {{"address", "10.8.0.2/32"}, {"privateKey", "CA4Je/JjGSClzxI9EClIu+rJuZyGwz7uG2Qfk+DqlE8="}, {"dnsServer1", "127.0.0.53"}}},
          {"wgPeer", json::array({{{"allowedIpList", json::array({"10.8.0.0/24"})},
                                   {"keepAlive", 25},
                                   {"publicKey", "3saKP9KNQiwr0vU+W9HYwHaWeA5kLNtLmOvhaEwe8X0="}}})}}}};
    auto answer = [](int code) {
        return json{{"cloudErrorResult", nullptr}, {"errorCode", code}, {"msg", ""},
                    {"eventTracking", {{"stage", code == 0 ? 9 : 3}}}, {"punchResult", nullptr}};
    };
    json connected = answer(0);
    connected["punchResult"] = {{"cloudResponseJson", config.dump()}, {"endPointAddress", "127.0.0.1"},
                                {"endPointPort", 40000}, {"listenPort", 51820}};
    return {{"connect", json::array({{{"match", "demo-office-encrypt-info"}, {"data", connected}},
                                     {{"match", "demo-home-encrypt-info"}, {"data", answer(-2028)}}})}};
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string jsString(const std::string& s) { return json(s).dump(); }

// The service with the real static/, every cloud address on the stand-in cloud
// (the demo scenario plus a device with a hostile name), and Chromium holding
// the session cookie.
class WebApp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/packages.d/chromium.txt)";
        f.useRealStatic();

        json scenario = json::parse(std::ifstream(fs::path(QUON_SOURCE_DIR) / "testbed/demo_cloud.json"));
        json hostile = scenario["invitations"][kOfficeLink];
        hostile["deviceName"] = kHostileName;
        hostile["deviceMac"] = "02:00:5E:10:00:09";
        hostile["encryptInfo"] = "hostile-encrypt-info";
        scenario["invitations"][kHostileLink] = hostile;
        std::ofstream(cloudDir.path() / "scenario.json") << scenario.dump();

        const fs::path shipped = fs::path(QUON_RUN_DIR) / "QuonService.properties";
        cloud.start("cloud_control.py",
                    {"--make-certs", (cloudDir.path() / "certs").string(), "--keys-from", shipped.string(), "--scenario",
                     (cloudDir.path() / "scenario.json").string(), "--lifetime", "280"},
                    290);
        auto ca = cloud.waitFor("ca ", 60s);
        ASSERT_TRUE(ca) << cloud.errors();
        int cloudPort = cloud.port("listen ");
        ASSERT_NE(cloudPort, 0) << cloud.errors();

        f.useCloud("https://127.0.0.1:" + std::to_string(cloudPort), *ca);
        f.useStandInWireGuard();
        f.useRestartingPeerAgent(STAND_IN_AGENT);
        std::ofstream(cloudDir.path() / "agent.json") << agentScenario().dump();
        setenv("QUON_AGENT_LOG", agentJournal().c_str(), 1);
        setenv("QUON_AGENT_SCENARIO", (cloudDir.path() / "agent.json").c_str(), 1);

        // The service's machine-wide places (the autostart key the settings page
        // turns on) below a root of the test's own.
        fs::create_directories(f.dir.path() / "root");
        setenv("QUON_TEST_ROOT", (f.dir.path() / "root").c_str(), 1);
        started = startOnFreePorts(f);
        unsetenv("QUON_TEST_ROOT");
        ASSERT_GT(started.pid, 0) << f.log();
        port = started.port;

        // The session token as the desktop program reads it from the database.
        Database db(f.database(), StorageProtection::inFolder(f.dir.path()));
        ASSERT_TRUE(eventually([&] {
            auto cached = db.getClientCache({"frontend_context"});
            if (!cached.empty()) token = cached[0].value;
            return token.size() == 32;
        }, 90s)) << "no session token";

        // The agent is connected once both its subscriptions were answered.
        ASSERT_TRUE(eventually([&] { return count(readWholeFile(agentJournal()), "message " + kSuccess) >= 2; }, 90s))
            << readWholeFile(agentJournal()) << f.log();

        const std::string pin = spkiPin(f.dir.path() / "QuonService.crt");
        ASSERT_FALSE(pin.empty()) << "no service certificate";
        browser = std::make_unique<Browser>(profile.path(), pin);
        ASSERT_TRUE(browser->started());
        json c = browser->command({{"cmd", "cookie"}, {"url", origin() + "/"}, {"name", "QuonSessionID"}, {"value", token}});
        ASSERT_TRUE(c["ok"].get<bool>()) << c.dump();
    }

    void TearDown() override {
        if (browser) {
            json p = browser->command({{"cmd", "problems"}});
            EXPECT_EQ(p.value("value", json::array()), json::array()) << "the page reported problems";
        }
        browser.reset();
        if (started.pid > 0) {
            kill(started.pid, SIGINT);
            EXPECT_NE(waitExit(started.pid, 90s), -999);
        }
        unsetenv("QUON_AGENT_LOG");
        unsetenv("QUON_AGENT_SCENARIO");
    }

    fs::path agentJournal() const { return cloudDir.path() / "agent.log"; }
    std::string origin() const { return "https://localhost:" + std::to_string(port); }

    void open(const std::string& hash = "#/dashboard") {
        json a = browser->command({{"cmd", "open"}, {"url", origin() + "/index.html" + hash}});
        ASSERT_TRUE(a["ok"].get<bool>()) << a.dump();
        ASSERT_TRUE(browser->wait("document.getElementById('hubState').textContent === 'online'"));
    }

    // A hub connection of the test's own, subscribed to `topic`.
    std::unique_ptr<WsTestClient> subscriber(const std::string& topic) {
        auto c = std::make_unique<WsTestClient>(static_cast<uint16_t>(port), std::string(), 10s);
        EXPECT_TRUE(c->connect("/websocket", {{"Cookie", "QuonSessionID=" + token}, {"Host", "localhost:" + std::to_string(port)}}))
            << c->lastError();
        EXPECT_EQ(c->read().value_or(""), "o");
        c->sendText(json{{"method", "subscribe"}, {"topic", topic}}.dump());
        EXPECT_EQ(c->read().value_or(""), R"({"errorCode":0,"message":"success."})");
        return c;
    }

    // The expression of a row's element `part` (".connection", "button.connect", ...),
    // null when there is no such row.
    static std::string rowPart(const std::string& name, const std::string& part) {
        return "(() => { const r = [...document.querySelectorAll('#vpnList li')].find(li => "
               "li.querySelector('.name').textContent === " + jsString(name) + "); return r ? "
               "r.querySelector(" + jsString(part) + ") : null; })()";
    }
    // A row's text of `part` ("name", "connection", ...), "" when there is no row.
    std::string rowText(const std::string& name, const std::string& part) {
        json v = browser->eval("(" + rowPart(name, "." + part) + " || {textContent: ''}).textContent");
        return v.is_string() ? v.get<std::string>() : "";
    }
    bool rowTextIs(const std::string& name, const std::string& part, const std::string& text, int seconds = 90) {
        return browser->wait("(" + rowPart(name, "." + part) + " || {}).textContent === " + jsString(text), seconds);
    }
    void click(const std::string& name, const std::string& button) {
        EXPECT_EQ(browser->eval("(() => { const b = " + rowPart(name, "button." + button) +
                                "; if (!b) return false; b.click(); return true; })()"),
                  true) << "no " << button << " button for " << name;
    }

    // Traffic through the stand-in tunnel: every tunnel's counters grow by the
    // given bytes (the file is replaced whole, as the "wg" stand-in may read it
    // at any time).
    void addTraffic(uint64_t rx, uint64_t tx) {
        const fs::path tunnels = f.dir.path() / "wireGuard" / "tunnels";
        for (const auto& e : fs::directory_iterator(tunnels)) {
            json counters = json::parse(readWholeFile(e.path()), nullptr, false);
            if (!counters.is_object()) continue;
            counters["rx"] = counters.value("rx", uint64_t{0}) + rx;
            counters["tx"] = counters.value("tx", uint64_t{0}) + tx;
            const fs::path next = f.dir.path() / "wireGuard" / "counters.next";
            std::ofstream(next) << counters.dump();
            fs::rename(next, e.path());
        }
    }
    std::string rowWith(const std::string& name) {
        return "[...document.querySelectorAll('#vpnList li .name')].some(e => e.textContent === " + jsString(name) + ")";
    }

    ServiceProgram f;
    TempDir cloudDir, profile;
    StandIn cloud;
    ConsoleStart started;
    int port = 0;
    std::string token;
    std::unique_ptr<Browser> browser;
};

TEST_F(WebApp, ImportedLinkListsTheDeviceWithNameIconAndOnlineStatusAndSurvivesAReload) {
    // Typed into the form, or handed over in the address as the desktop program does.
    struct Case { const char* how; bool inAddress; };
    for (const Case& c : {Case{"typed", false}, Case{"address", true}}) {
        SCOPED_TRACE(c.how);
        if (c.inAddress) {
            open("#/dashboard?invitationUrl=" + kOfficeLink + "&t=1700000000");
        } else {
            open();
            browser->eval("document.getElementById('invitationUrl').value = " + jsString(kOfficeLink) +
                          "; document.getElementById('importBtn').click(); true");
        }
        ASSERT_TRUE(browser->wait(rowWith("Office router")));
        EXPECT_EQ(browser->eval("document.querySelectorAll('#vpnList li').length"), 1);
        ASSERT_TRUE(browser->wait("(() => { const i = document.querySelector('#vpnList li img');"
                                  " return i && i.complete && i.naturalWidth > 0; })()"));
        const std::string icon = browser->eval("document.querySelector('#vpnList li img').getAttribute('src')");
        EXPECT_TRUE(icon.rfind("/icons/", 0) == 0 || icon.rfind("data:image/png;base64,", 0) == 0) << icon;
        EXPECT_EQ(rowText("Office router", "connection"), "Disconnected");
        EXPECT_TRUE(browser->wait("document.querySelector('#vpnList li .online').textContent === 'Online'"));
        if (!c.inAddress) browser->shot("webapp-list.png");

        // The page keeps its ids in the service's web cache: a new load lists the device again.
        open();
        ASSERT_TRUE(browser->wait(rowWith("Office router")));

        // Delete empties the list, also after a reload.
        browser->eval("document.querySelector('#vpnList li .delete').click(); true");
        ASSERT_TRUE(browser->wait("document.querySelectorAll('#vpnList li').length === 0"));
        open();
        EXPECT_TRUE(browser->wait("!document.getElementById('emptyList').hidden"));
        EXPECT_EQ(browser->eval("document.querySelectorAll('#vpnList li').length"), 0);
    }
}

TEST_F(WebApp, ConnectShowsAChangingSpeedAndDisconnectAndDeleteUpdateTheList) {
    const std::string office = "Office router";
    open("#/dashboard?invitationUrl=" + kOfficeLink);
    ASSERT_TRUE(browser->wait(rowWith(office)));
    // While the connect runs (its request held back here), the row says so.
    browser->eval("(() => { const f = window.fetch; let release; window.__held = new Promise(r => release = r);"
                  " window.__release = release; window.fetch = (url, o) => String(url).endsWith('/connect')"
                  " ? window.__held.then(() => f(url, o)) : f(url, o); return true; })()");
    click(office, "connect");
    EXPECT_TRUE(rowTextIs(office, "connection", "Connecting…", 30));
    EXPECT_EQ(browser->eval("(" + rowPart(office, "button.connect") + " || {}).textContent"), "Connecting…");
    EXPECT_EQ(browser->eval("(" + rowPart(office, "button.connect") + " || {}).disabled"), true);
    browser->eval("window.__release(); true");
    ASSERT_TRUE(rowTextIs(office, "connection", "Connected")) << f.log();
    const std::string connectedNotice =
        "[...document.querySelectorAll('#toasts .toast .title')].some(t => t.textContent === 'VPN Connected')";
    EXPECT_TRUE(browser->wait(connectedNotice));
    // The stand-in tunnel runs as on a machine without a resolver manager.
    EXPECT_TRUE(rowTextIs(office, "dnsWarning",
                          "DNS not applied: neither resolvectl (systemd-resolved) nor resolvconf is installed"))
        << f.log();

    // The monitor's pushes fill the figure; traffic through the tunnel changes it.
    const std::string speed = "(" + rowPart(office, ".speed") + " || {}).textContent";
    ASSERT_TRUE(browser->wait(speed + ".includes('Mbps')"));
    const std::string first = browser->eval(speed);
    const std::string busy = "(() => { const t = " + speed + "; return t !== " + jsString(first) +
                             " && parseFloat(t.split('↓')[1]) > 5; })()";
    bool changed = false;
    // The "wg" stand-in may rewrite its counters over an addition: then again.
    for (int attempt = 0; attempt < 5 && !changed; ++attempt) {
        // 128 Mbit down, 32 up: above 5 Mbps even when a loaded machine
        // stretches the monitor's tick to many seconds.
        addTraffic(16 << 20, 4 << 20);
        changed = browser->became(busy, 10);
    }
    EXPECT_TRUE(changed) << "the speed stayed " << first << " / " << browser->eval(speed).dump();
    browser->shot("webapp-connected.png");

    // A "Connected" notice still on screen goes with the tunnel (the
    // service's has gone after its seconds by now: one as the page shows a push).
    browser->eval("(() => { if (!(" + connectedNotice + ")) toast('VPN Connected', 'still shown'); return true; })()");
    ASSERT_EQ(browser->eval(connectedNotice), true);
    click(office, "disconnect");
    ASSERT_TRUE(rowTextIs(office, "connection", "Disconnected")) << f.log();
    // At once: the notice would go by itself after its 8 s.
    EXPECT_TRUE(browser->wait("!(" + connectedNotice + ")", 3));
    EXPECT_EQ(rowText(office, "speed"), "");
    // No speed push still on its way marks it connected again. The monitor
    // pushes nothing for the VPN once it logged letting it go; a language push
    // sent after that reaches the page behind every earlier push.
    ASSERT_TRUE(eventually([&] { return f.log().find("[VPN] Stopping speed monitoring for VPN: ") != std::string::npos; },
                          60s))
        << f.log();
    browser->eval("(() => { window.__languagePushes = 0; const shown = window.showLanguage;"
                  " window.showLanguage = (l) => { ++window.__languagePushes; shown(l); }; return true; })()");
    const std::string language = browser->eval("document.getElementById('language').value");
    auto other = subscriber("/topic/vpn/setLanguage");
    other->sendText(json{{"method", "message"}, {"topic", "/topic/vpn/setLanguage"}, {"data", {{"language", language}}}}.dump());
    ASSERT_TRUE(browser->wait("window.__languagePushes > 0"));
    EXPECT_EQ(rowText(office, "connection"), "Disconnected");
    EXPECT_EQ(rowText(office, "speed"), "");
    EXPECT_EQ(rowText(office, "vpnError"), "");
    EXPECT_EQ(rowText(office, "dnsWarning"), "");

    click(office, "delete");
    ASSERT_TRUE(browser->wait("document.querySelectorAll('#vpnList li').length === 0"));
    EXPECT_TRUE(browser->wait("!document.getElementById('emptyList').hidden"));
}

// The page lists the VPNs the service holds: one that another client of the
// service imported and connected through the API (nothing on the page's own
// list) shows up without a reload, under the name the service knows.
TEST_F(WebApp, AVpnConnectedByAnotherClientOfTheServiceIsListedWithoutAReload) {
    open();
    ASSERT_TRUE(browser->wait("!document.getElementById('emptyList').hidden"));
    auto post = [&](const std::string& route, const json& body) {
        HttpsTestClient c(static_cast<uint16_t>(port), {}, 90000);
        auto r = c.request("POST", "/api/v1/vpn/" + route, body.dump(),
                           {{"Cookie", "QuonSessionID=" + token}, {"Content-Type", "application/json"}});
        if (!r) return json{{"transport", c.lastError()}};
        json j = json::parse(r->body, nullptr, false);
        return j.is_object() ? j : json{{"status", r->status}, {"body", r->body}};
    };
    json added = post("add", {{"invitationUrl", kOfficeLink}});
    ASSERT_EQ(added.value("errorCode", -1), 0) << added.dump();
    const std::string vpnId = added["result"].value("vpnId", std::string());
    json connected = post("connect", {{"vpnId", vpnId}, {"deviceType", "router"}});
    ASSERT_EQ(connected.value("errorCode", -1), 0) << connected.dump() << f.log();
    EXPECT_TRUE(rowTextIs("Office router", "connection", "Connected", 30)) << f.log();
    EXPECT_EQ(browser->eval("document.querySelectorAll('#vpnList li').length"), 1);
}

TEST_F(WebApp, AConnectTheAgentAnswersWithMinus2028TwiceShowsTheErrorOfTheStatusPush) {
    const std::string home = "Home storage";
    open("#/dashboard?invitationUrl=" + kHomeLink);
    ASSERT_TRUE(browser->wait(rowWith(home)));
    click(home, "connect");
    // The push's text, not the connect reply's "Failed to establish ..." text.
    EXPECT_TRUE(rowTextIs(home, "vpnError", "Not connected, error -1100016")) << f.log();
    EXPECT_TRUE(rowTextIs(home, "connection", "Disconnected"));
    EXPECT_EQ(rowText(home, "speed"), "");

    // The agent was asked twice (the first -2028 is retried once).
    int asked = 0;
    std::istringstream journal(readWholeFile(agentJournal()));
    for (std::string line; std::getline(journal, line);) {
        if (line.rfind("message ", 0) != 0) continue;
        json m = json::parse(line.substr(8), nullptr, false);
        if (m.is_object() && m.contains("data") && m["data"].is_object() &&
            m["data"].value("encryptInfo", "") == "demo-home-encrypt-info")
            ++asked;
    }
    EXPECT_EQ(asked, 2) << readWholeFile(agentJournal());
}

TEST_F(WebApp, AnUnknownLinkShowsTheServiceErrorAndListsNothing) {
    open();
    browser->eval("document.getElementById('invitationUrl').value = 'https://share.stand-in.test/invite?info=nobody';"
                  "document.getElementById('importBtn').click(); true");
    ASSERT_TRUE(browser->wait("!document.getElementById('error').hidden"));
    EXPECT_NE(browser->eval("document.getElementById('error').textContent").get<std::string>().find("Import failed"),
              std::string::npos);
    EXPECT_EQ(browser->eval("document.querySelectorAll('#vpnList li').length"), 0);
}

TEST_F(WebApp, AHostileDeviceNameShowsAsTextAndRunsNothing) {
    open("#/dashboard?invitationUrl=" + kHostileLink);
    ASSERT_TRUE(browser->wait(rowWith(kHostileName)));
    // No element was made from the name, and its handler never ran: every
    // image of the list has loaded or failed, so an error handler would have run.
    ASSERT_TRUE(browser->wait("[...document.querySelectorAll('#vpnList img')].every(i => i.complete)"));
    EXPECT_EQ(browser->eval("document.querySelectorAll('#vpnList img:not(.icon), [onerror]').length"), 0);
    EXPECT_EQ(browser->eval("window.__ran === undefined"), true);
}

TEST_F(WebApp, UpgradeChecksDownloadsWithProgressAndInstalls) {
    open("#/upgrade");
    // The service's own version, as soon as the page is shown.
    EXPECT_TRUE(browser->wait("document.getElementById('currentVersion').textContent === " + jsString(QUON_VERSION)));
    browser->eval("document.getElementById('checkBtn').click(); true");
    ASSERT_TRUE(browser->wait("document.getElementById('latestVersion').textContent === '1.0.24'"));
    browser->eval("document.getElementById('downloadBtn').click(); true");
    ASSERT_TRUE(browser->wait("document.getElementById('progressText').textContent === '100'"));
    EXPECT_EQ(browser->eval("document.getElementById('downloadProgress').value"), 100);
    auto install = subscriber("/topic/vpn/install");
    browser->eval("document.getElementById('installBtn').click(); true");
    ASSERT_TRUE(browser->wait("document.getElementById('upgradeResult').textContent.startsWith('Install: ')"))
        << browser->eval("document.getElementById('upgradeResult').textContent").dump() << "\n" << f.log();
    EXPECT_EQ(browser->eval("document.getElementById('upgradeResult').textContent"), "Install: success.");
    auto pushed = install->read();
    ASSERT_TRUE(pushed);
    EXPECT_NE(pushed->find("/topic/vpn/install"), std::string::npos) << *pushed;
}

TEST_F(WebApp, SettingsRoundTripAndTheHelpLinkReachesTheDesktopTopic) {
    open("#/settings");
    ASSERT_TRUE(browser->wait("document.getElementById('settings').dataset.loaded === '1'"));
    EXPECT_GT(browser->eval("document.getElementById('sysInfo').children.length").get<int>(), 0);
    const std::string modeBefore = browser->eval("document.getElementById('outboundMode').value");
    const std::string modeAfter = modeBefore == "pac" ? "global" : "pac";
    const bool analyticsBefore = browser->eval("document.getElementById('analytics').checked").get<bool>();

    browser->eval("const m = document.getElementById('outboundMode'); m.value = '" + modeAfter + "';"
                  "m.dispatchEvent(new Event('change')); true");
    ASSERT_TRUE(browser->wait("document.getElementById('settingsResult').textContent === 'Outbound mode: saved'"));
    browser->eval("document.getElementById('analytics').click(); true");
    ASSERT_TRUE(browser->wait("document.getElementById('settingsResult').textContent === 'Usage analytics: saved'"));

    // A new load reads both back from the service.
    open("#/settings");
    ASSERT_TRUE(browser->wait("document.getElementById('settings').dataset.loaded === '1'"));
    EXPECT_EQ(browser->eval("document.getElementById('outboundMode').value"), modeAfter);
    EXPECT_EQ(browser->eval("document.getElementById('analytics').checked"), !analyticsBefore);
    browser->shot("webapp-settings.png");

    // A language set elsewhere is pushed into the page.
    auto other = subscriber("/topic/vpn/setLanguage");
    other->sendText(R"({"method":"message","topic":"/topic/vpn/setLanguage","data":{"language":"de_DE"}})");
    EXPECT_TRUE(browser->wait("document.getElementById('language').value === 'de_DE'"));

    // The help link asks the desktop program to open its address.
    auto desktop = subscriber("/topic/vpn/open/url");
    browser->eval("document.getElementById('helpLink').click(); true");
    std::optional<std::string> m;
    for (int i = 0; i < 5; ++i) {
        m = desktop->read();
        if (!m || m->find("/topic/vpn/open/url") != std::string::npos) break;
    }
    ASSERT_TRUE(m);
    json pushed = json::parse(*m);
    EXPECT_EQ(pushed["topic"], "/topic/vpn/open/url");
    EXPECT_EQ(pushed["data"], browser->eval("document.getElementById('helpLink').dataset.url"));
}

TEST_F(WebApp, LogDownloadAndLicenceAskTheDesktopToOpenAFolder) {
    open("#/settings");
    ASSERT_TRUE(browser->wait("document.getElementById('settings').dataset.loaded === '1'"));
    auto desktop = subscriber("/topic/vpn/open/folder");
    struct Case {
        const char* button;
        const char* shown;  // the page's element that shows the outcome
        std::string shownText;  // "" when it is the pushed folder itself
    };
    for (const Case& c : {Case{"downloadLogBtn", "logPath", ""}, Case{"licenceBtn", "settingsResult", "Licence: saved"}}) {
        SCOPED_TRACE(c.button);
        const std::string shown = "document.getElementById('" + std::string(c.shown) + "').textContent";
        browser->eval("document.getElementById('" + std::string(c.shown) + "').textContent = '';"
                      "document.getElementById('" + std::string(c.button) + "').click(); true");
        ASSERT_TRUE(browser->wait(shown + " !== ''"));
        std::optional<std::string> m;
        for (int i = 0; i < 5; ++i) {
            m = desktop->read();
            if (!m || m->find("/topic/vpn/open/folder") != std::string::npos) break;
        }
        ASSERT_TRUE(m);
        const json pushed = json::parse(*m, nullptr, false);
        ASSERT_TRUE(pushed.is_object()) << *m;
        const std::string text = browser->eval(shown);
        if (c.shownText.empty()) {
            // The log bundle's folder (relative to the program folder), shown in the
            // page and handed to the desktop program.
            EXPECT_EQ(text.rfind("logs/Quon_Desktop_log_", 0), 0u) << text;
            EXPECT_TRUE(fs::is_directory(f.dir.path() / text)) << text;
            EXPECT_EQ(pushed["data"], text);
        } else {
            EXPECT_EQ(text, c.shownText);
            EXPECT_EQ(pushed["data"], "license");
        }
    }
}

// Opened without the desktop program's session (no cookie for the address, or
// one the service does not know), the page says in words what it needs, and
// shows no bare HTTP status.
TEST_F(WebApp, WithoutTheSessionThePageSaysItNeedsTheDesktopProgramsSession) {
    // The fixture's cookie belongs to "localhost": "127.0.0.1" is another site to the browser.
    const std::string other = "https://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        const char* cookie;  // nullptr: none
    };
    for (const Case& c : {Case{"no cookie", nullptr}, Case{"an unknown cookie", "0123456789abcdef0123456789abcdef"}}) {
        SCOPED_TRACE(c.what);
        if (c.cookie) {
            json set = browser->command({{"cmd", "cookie"}, {"url", other + "/"}, {"name", "QuonSessionID"}, {"value", c.cookie}});
            ASSERT_TRUE(set.value("ok", false)) << set.dump();
        }
        json a = browser->command({{"cmd", "open"}, {"url", other + "/index.html"}});
        ASSERT_TRUE(a.value("ok", false)) << a.dump();
        ASSERT_TRUE(browser->wait("!document.getElementById('noSession').hidden"));
        const std::string notice = browser->eval("document.getElementById('noSession').innerText");
        EXPECT_NE(notice.find("needs the session of the Quon desktop program"), std::string::npos) << notice;
        EXPECT_NE(notice.find("QuonSessionID"), std::string::npos) << notice;
        EXPECT_TRUE(browser->wait("document.getElementById('hubState').textContent === 'no session'"));
        EXPECT_EQ(browser->eval("document.getElementById('error').hidden"), true);
        const std::string page = browser->eval("document.body.innerText");
        EXPECT_EQ(page.find("HTTP 401"), std::string::npos) << page;
        EXPECT_EQ(page.find("offline"), std::string::npos) << page;
        if (!c.cookie) browser->shot("webapp-no-session.png");

        // The refused requests are all the browser reports: no script failed.
        json problems = browser->command({{"cmd", "problems"}, {"clear", true}});
        for (const auto& p : problems.value("value", json::array())) {
            const std::string text = p.get<std::string>();
            EXPECT_NE(text.rfind("exception:", 0), 0u) << text;
        }
    }
}

// The title bar and the edges are the desktop program's window frame: a
// browser shows none; inside the program (which defines the window control
// before the page runs) its buttons and edges call it.
TEST_F(WebApp, TitleBarAndEdgesShowAndCallTheWindowControlOnlyInsideTheDesktopProgram) {
    const std::string frameShown =
        "[document.getElementById('titlebar'), ...document.querySelectorAll('.edge')]"
        ".map(e => getComputedStyle(e).display !== 'none')";
    open();
    EXPECT_EQ(browser->eval(frameShown), json({false, false, false, false, false}));
    browser->shot("webapp-browser.png");

    json added = browser->command({{"cmd", "script"},
                                   {"source", "window.__calls = []; window.quonWindowControl = "
                                              "(a, b) => window.__calls.push(b ? a + ':' + b : a);"}});
    ASSERT_TRUE(added.value("ok", false)) << added.dump();
    open();
    EXPECT_EQ(browser->eval(frameShown), json({true, true, true, true, true}));
    json calls = browser->eval(
        "(() => { for (const id of ['btnMinimize', 'btnMaximize', 'btnClose']) document.getElementById(id).click();"
        " const down = (e) => e.dispatchEvent(new MouseEvent('mousedown', {button: 0, bubbles: true}));"
        " down(document.querySelector('#titlebar .brand')); down(document.querySelector('.edge[data-edge=right]'));"
        " return window.__calls; })()");
    EXPECT_EQ(calls, json({"minimize", "maximize", "close", "startDrag", "startResize:right"}));
}

// A row shows the service's answers only: when a status answer fails, or the
// service is gone (as after a SIGHUP or a crash), the tunnel and the site are
// "unknown", never still "Connected" with the last traffic figures.
TEST_F(WebApp, ARowShowsUnknownWhenTheStatusAnswerFailsOrTheServiceIsGone) {
    const std::string office = "Office router";
    open("#/dashboard?invitationUrl=" + kOfficeLink);
    ASSERT_TRUE(browser->wait(rowWith(office)));
    // Each state has its label.
    EXPECT_EQ(browser->eval("[...document.querySelectorAll('#vpnList li .label')].map(l => l.textContent)"),
              json({"Tunnel: ", "Site: "}));
    click(office, "connect");
    ASSERT_TRUE(rowTextIs(office, "connection", "Connected")) << f.log();
    ASSERT_TRUE(rowTextIs(office, "online", "Online"));
    const std::string speed = "(" + rowPart(office, ".speed") + " || {}).textContent";
    ASSERT_TRUE(browser->wait(speed + ".includes('Mbps')"));

    // Status answers that fail (the service still online): unknown until one succeeds again.
    browser->eval("(() => { window.__fetch = window.fetch; window.fetch = (url, o) => /getConnectionStatus|\\/status$/"
                  ".test(String(url)) ? Promise.resolve(new Response('', {status: 500})) : window.__fetch(url, o);"
                  " return true; })()");
    EXPECT_TRUE(rowTextIs(office, "connection", "unknown", 30));
    EXPECT_EQ(rowText(office, "online"), "unknown");
    EXPECT_EQ(rowText(office, "speed"), "");
    EXPECT_EQ(browser->eval("document.getElementById('hubState').textContent"), "online");
    EXPECT_EQ(browser->eval("(" + rowPart(office, "button") + " || {}).disabled"), true);
    browser->eval("window.fetch = window.__fetch; true");
    ASSERT_TRUE(rowTextIs(office, "connection", "Connected", 30));

    // The service killed: its tunnel is no longer known to be up, and a
    // "Connected" notice on screen goes.
    const std::string connectedNotice =
        "[...document.querySelectorAll('#toasts .toast .title')].some(t => t.textContent === 'VPN Connected')";
    browser->eval("(() => { if (!(" + connectedNotice + ")) toast('VPN Connected', 'still shown'); return true; })()");
    ASSERT_EQ(browser->eval(connectedNotice), true);
    ASSERT_EQ(kill(started.pid, SIGKILL), 0);
    EXPECT_EQ(waitExit(started.pid), -SIGKILL);
    started.pid = -1;
    EXPECT_TRUE(browser->wait("document.getElementById('hubState').textContent === 'offline'"));
    EXPECT_EQ(browser->eval(connectedNotice), false);
    EXPECT_TRUE(rowTextIs(office, "connection", "unknown"));
    EXPECT_EQ(rowText(office, "online"), "unknown");
    EXPECT_EQ(rowText(office, "speed"), "");
    // Nor later, while the page keeps asking a service that is not there:
    // two more status requests, so the first one's outcome is shown.
    browser->eval("(() => { window.__seenKnown = false; new MutationObserver(() => {"
                  " if ([...document.querySelectorAll('#vpnList .connection')].some(c => c.textContent !== 'unknown'))"
                  " window.__seenKnown = true; }).observe(document.getElementById('vpnList'),"
                  " {subtree: true, childList: true, characterData: true});"
                  " window.__asked = 0; const f = window.fetch; window.fetch = (url, o) => {"
                  " if (String(url).endsWith('getConnectionStatus')) ++window.__asked; return f(url, o); }; return true; })()");
    EXPECT_TRUE(browser->wait("window.__asked >= 2"));
    EXPECT_EQ(browser->eval("window.__seenKnown"), false);
    EXPECT_EQ(rowText(office, "connection"), "unknown");
    browser->shot("webapp-service-gone.png");
    // The refused connections are what the browser reports.
    browser->command({{"cmd", "problems"}, {"clear", true}});
}

}  // namespace
