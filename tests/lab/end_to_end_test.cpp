// The road of one connect, end to end, as root: the lab's namespaces with
// port-restricted NATs on both sides; in inet the stand-in cloud (one address
// for the service's API and the agent's control calls) and the STUN stand-in;
// in remote the remote device, which starts wireguard-go on its punched port;
// in client the real QuonService with PeerAgent (its test build, for shorter
// limits) and the wireGuard/ programs, driven through its API from a thread
// inside the namespace.
//
// QUON_E2E_BENCH=1 makes the happy path the connect-time measurement: ten
// rounds of connect, first ping through the tunnel, disconnect, each against
// its floor (what the road waits for that is not the product's work), with
// the remote device's tunnel up as soon as it is punched; the road of each
// connect stretch by stretch; and beside it the best peer's bring-up of the
// same tunnel (wireguard-go, wg and ip by hand). The logs it was read from
// are kept in test-artefacts/.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ConnectRoad.h"
#include "common/Properties.h"
#include "platform/Protect.h"
#include "platform/wireguard/Tunnel.h"
#include "service/core/db/Database.h"
#include "test_support/AgentTestBuild.h"
#include "test_support/HttpsTestClient.h"
#include "test_support/Lab.h"
#include "test_support/LabKillGuard.h"
#include "test_support/NetnsThread.h"
#include "test_support/StandIn.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"
#include "test_support/TestCa.h"
#include "test_support/WsTestClient.h"
#include "test_support/TestStorage.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kCloudIp = "203.0.113.10";
constexpr const char* kRemoteWan = "192.0.2.2";
constexpr const char* kRemoteLan = "198.19.1.20";
constexpr const char* kRemoteTunnelIp = "10.77.0.1";
constexpr int kApiPort = 8443;
constexpr const char* kLink = "https://203.0.113.10/invite/e2e-7c41d0a9b3";
constexpr const char* kEncryptInfo = "e2e-encrypt-info-5be1f07a9d";

long long msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// A WireGuard key pair made for the run; the private key also in a 0600 file.
struct KeyPair {
    std::string privateKey, publicKey;
    fs::path privateFile;
};

std::optional<KeyPair> makeKeys(const fs::path& file) {
    auto r = platform::runProcess(
        {"/bin/sh", "-c", "umask 077; wg genkey > \"$1\" && wg pubkey < \"$1\"", "sh", file.string()}, 10s);
    if (!r.started || r.exitCode != 0) return std::nullopt;
    KeyPair k;
    k.privateKey = readWholeFile(file);
    while (!k.privateKey.empty() && std::isspace(static_cast<unsigned char>(k.privateKey.back()))) k.privateKey.pop_back();
    k.publicKey = r.out.substr(0, r.out.find('\n'));
    k.privateFile = file;
    return k;
}

// QuonService with PeerAgent and wireGuard/ in a private program folder,
// its settings naming the stand-ins, the test CA and the run's tunnel name.
class ClientProgram {
public:
    ClientProgram(const fs::path& folder, const fs::path& caFile, const std::string& tunnel) : folder_(folder) {
        fs::create_directories(folder_ / "static");
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
        const fs::path run = QUON_RUN_DIR;
        fs::copy_file(run / "QuonService", folder_ / "QuonService");
        fs::copy_file(run / "PeerAgent", folder_ / "PeerAgent");
        fs::copy(run / "wireGuard", folder_ / "wireGuard", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        std::ofstream(folder_ / "static" / "index.html") << "<html>quon</html>";
        std::string settings = readWholeFile(run / "QuonService.properties");
        settings += "\nprotect.machineKeyFile=" + machineKey().string() + "\n";
        settings += std::string("cloud.production.baseUrl=https://") + kCloudIp + "\n";
        settings += "tls.extraCaFile=" + caFile.string() + "\n";
        settings += "commonData.production.baseUrl=https://127.0.0.1:1\ncommonData.beta.baseUrl=https://127.0.0.1:1\n";
        settings += "wireguard.tunnelName=" + tunnel + "\n";
        // The first connect goes out before the cloud's STUN-host answer is
        // cached: the fallback names the stand-in as well.
        settings += "stun.defaultHost=203.0.113.100\n";
        std::ofstream(settingsFile()) << settings;
        std::ofstream(folder_ / "mainLog.properties") << "log4cplus.appender.APPNDER_FILE.filters.1.LogLevelMin=INFO\n";
    }
    ~ClientProgram() { stop(); }

    fs::path settingsFile() const { return folder_ / "QuonService.properties"; }
    fs::path machineKey() const { return folder_ / "machine.key"; }
    const fs::path& folder() const { return folder_; }
    std::string log() const { return readWholeFile(folder_ / "logs" / "tools.log"); }

    bool start(const std::vector<std::string>& wrapped) {
        std::vector<std::string> argv = wrapped;
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        const std::string out = (folder_ / "service.out").string(), err = (folder_ / "service.err").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        int rc = posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    // SIGINT first: the service removes its tunnel and stops its agent.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGINT);
        if (!waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 15s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    fs::path folder_;
    pid_t pid_ = -1;
};

struct Stored {
    std::string clientId, token;
};

Stored readStored(const ClientProgram& p) {
    ProgramSettings settings(p.settingsFile());
    Database db(p.folder() / "vpn_client.db", StorageProtection::fromSettings(settings));
    Stored s;
    if (auto row = db.getClientInfo()) s.clientId = row->clientId;
    auto cached = db.getClientCache({"frontend_context"});
    if (!cached.empty()) s.token = cached[0].value;
    return s;
}

class EndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) saveArtefacts();
        tearDownAll();
    }

    void tearDownAll() {
        if (client_) client_->stop();
        device_.stop();
        cloud_.stop();
        stun_.stop();
        net_.reset();
        guard_.reset();
    }

    void saveArtefacts() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::path to = fs::path(QUON_BINARY_DIR) / "test-artefacts" / ("EndToEnd_" + name);
        std::error_code ec;
        fs::remove_all(to, ec);
        fs::create_directories(to, ec);
        auto saveStandIn = [&](const StandIn& s, const std::string& stem) {
            std::string all;
            for (const auto& l : s.lines()) all += l + "\n";
            testca::writeFile(to / (stem + ".out"), all);
            testca::writeFile(to / (stem + ".err"), s.errors());
        };
        saveStandIn(stun_, "stun");
        saveStandIn(cloud_, "cloud");
        saveStandIn(device_, "device");
        if (client_) {
            for (const char* f : {"service.out", "service.err"}) fs::copy_file(client_->folder() / f, to / f, ec);
            if (fs::exists(client_->folder() / "logs"))
                for (auto& e : fs::recursive_directory_iterator(client_->folder() / "logs"))
                    if (e.is_regular_file()) fs::copy_file(e.path(), to / e.path().filename(), ec);
        }
    }

    // The lab, the stand-ins and the service; natc and natr in `mode`. The
    // agent is the test build with `agentTuning` (test_support/AgentTestBuild.h).
    void bringUp(const std::string& mode, const std::vector<std::string>& agentTuning) {
        signal(SIGPIPE, SIG_IGN);
        static int caseNumber = 0;
        prefix_ = lab::defaultPrefix() + std::to_string(++caseNumber) + "-";
        tunnel_ = prefix_ + "wgc";
        guard_ = std::make_unique<lab::KillGuard>(prefix_);
        ASSERT_TRUE(guard_->armed()) << "cannot start the clean-up guard (setsid)";
        net_ = std::make_unique<lab::Lab>(prefix_);
        ASSERT_TRUE(net_->up()) << net_->lastError();
        ASSERT_TRUE(net_->nat("natc", "c-wan", "198.18.1.20", mode)) << net_->lastError();
        ASSERT_TRUE(net_->nat("natr", "r-wan", kRemoteLan, mode)) << net_->lastError();

        auto clientKeys = makeKeys(dir_.path() / "c.key");
        auto remoteKeys = makeKeys(dir_.path() / "r.key");
        ASSERT_TRUE(clientKeys && remoteKeys) << "wg genkey failed";
        clientKeys_ = *clientKeys;

        TestCa ca;
        auto [crt, key] = ca.issue({}, {kCloudIp}).writeFiles(dir_.path(), "cloud");
        fs::path caFile = ca.writeCert(dir_.path() / "ca.crt");
        client_ = std::make_unique<ClientProgram>(dir_.path() / "program", caFile, tunnel_);
        ASSERT_TRUE(agent_test_build::install(client_->folder(), agentTuning));

        json wgConfig = {
            {"wgInterface", {{"privateKey", clientKeys_.privateKey}, {"address", "10.77.0.2/32"},
                             {"dnsServer1", kRemoteTunnelIp}}},
            {"wgPeer", json::array({{{"publicKey", remoteKeys->publicKey},
                                     {"keepAlive", 1},
                                     {"allowedIpList", json::array({"10.77.0.0/24"})}}})}};
        testca::writeFile(dir_.path() / "wg.json", wgConfig.dump());
        json scenario = {{"stunHost", "203.0.113.100"},
                         {"invitations",
                          {{kLink,
                            {{"deviceName", "lab remote"}, {"deviceType", "gateway"},
                             {"deviceMac", "02:00:5e:00:00:54"}, {"encryptInfo", kEncryptInfo}, {"onlineStatus", 1}}}}}};
        testca::writeFile(dir_.path() / "scenario.json", scenario.dump());

        stun_.start("stun_server.py",
                    {"--addr", "203.0.113.100", "--addr", "203.0.113.101", "--port", "3478", "--alt-port", "3479",
                     "--feedback-port", "8089", "--ready", (dir_.path() / "stun.ready").string(), "--lifetime", "250"},
                    260, net_->wrap("inet", {}));
        cloud_.start("cloud_control.py",
                     {"--listen", std::string(kCloudIp) + ":443", "--side", std::string(kCloudIp) + ":0", "--cert",
                      crt.string(), "--key", key.string(), "--scenario", (dir_.path() / "scenario.json").string(),
                      "--keys-from", client_->settingsFile().string(), "--wg-config",
                      (dir_.path() / "wg.json").string(), "--lifetime", "250"},
                     260, net_->wrap("inet", {}));
        side_ = cloud_.port("side ");
        ASSERT_GT(side_, 0) << cloud_.errors();
        ASSERT_TRUE(waitUntil([&] { return fs::exists(dir_.path() / "stun.ready"); }, 10s)) << stun_.errors();
        remoteKeyFile_ = remoteKeys->privateFile;
        startDevice(mode == "sym" ? 8 : 6);

        ASSERT_TRUE(client_->start(
            net_->wrap("client", {(client_->folder() / "QuonService").string(), "-p", std::to_string(kApiPort)})));
        ASSERT_TRUE(waitUntil(
            [&] { return client_->log().find("Server is running at https://127.0.0.1:") != std::string::npos; }, 30s))
            << readWholeFile(client_->folder() / "service.err") << client_->log();
        ASSERT_TRUE(waitUntil([&] { return !(stored_ = readStored(*client_)).token.empty(); }, 10s));
        // A connect before the agent subscribed would find no agent.
        ASSERT_TRUE(waitUntil(
            [&] { return client_->log().find(R"("subscribe", "topic":"/topic/p2p/vpn/connect")") != std::string::npos; },
            20s))
            << "the agent never subscribed";
    }

    // The remote device registers for the next connect and, once punched,
    // starts wireguard-go with the run's keys (with wgAtPeer_ ready the moment
    // the punch is done, as a site's device would be).
    void startDevice(int natType = 6) {
        device_.stop();
        std::vector<std::string> args = {
            "--register", std::string(kCloudIp) + ":" + std::to_string(side_), "--bind",
            std::string(kRemoteLan) + ":5000", "--public", std::string(kRemoteWan) + ":5000", "--nat-type",
            std::to_string(natType), "--interval", "0.2", "--lifetime", "200", "--wg-name", prefix_ + "wgr", "--wg-key",
            remoteKeyFile_.string(), "--wg-peer-key", clientKeys_.publicKey, "--wg-address",
            std::string(kRemoteTunnelIp) + "/24", "--wg-allowed", "10.77.0.2/32"};
        if (wgAtPeer_) args.push_back("--wg-at-peer");
        device_.start("remote_device.py", args, 210, net_->wrap("remote", {}));
        ASSERT_GT(device_.port("listen "), 0) << device_.errors();
    }

    // One API call from inside client with the session cookie; the reply's JSON.
    // With `kept`, the request goes over the connection kept for it (made,
    // or made again, inside client), as a page keeps its connection open: a
    // connect measured so leaves out the client's own TLS set-up.
    json api(const std::string& method, const std::string& path, const json& body = nullptr,
             HttpsTestClient* kept = nullptr) {
        json reply;
        std::string raw;
        bool entered = runInNetns(net_->ns("client"), [&] {
            HttpsTestClient fresh(kApiPort, {}, 90000);
            HttpsTestClient& c = kept ? *kept : fresh;
            std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", "QuonSessionID=" + stored_.token}};
            if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
            auto r = c.request(method, path, body.is_null() ? std::string() : body.dump(), headers);
            if (!r) return;
            raw = r->body;
            reply = json::parse(r->body, nullptr, false);
        });
        EXPECT_TRUE(entered);
        if (!reply.is_object()) ADD_FAILURE() << method << " " << path << ": " << raw;
        return reply;
    }

    // The first "/topic/vpn/speed" push of vpnId with a download rate above
    // zero, read from inside client while pings keep the tunnel busy.
    json speedPush(const std::string& vpnId) {
        json found;
        std::atomic<bool> done{false};
        std::thread traffic([&] {
            while (!done) net_->exec("client", {"ping", "-c5", "-i0.2", "-W1", "-s1000", kRemoteTunnelIp}, 5s);
        });
        runInNetns(net_->ns("client"), [&] {
            WsTestClient ws(kApiPort, {}, 5s);
            if (!ws.connect("/websocket", {{"Cookie", "QuonSessionID=" + stored_.token}})) return;
            ws.sendText(R"({"method": "subscribe", "topic":"/topic/vpn/speed"})");
            auto until = std::chrono::steady_clock::now() + 20s;
            while (std::chrono::steady_clock::now() < until) {
                auto m = ws.read();
                if (!m) return;  // ended or timed out: the client is dropped
                json msg = json::parse(*m, nullptr, false);
                if (!msg.is_object()) continue;
                json data = msg.contains("data") ? msg["data"] : msg;
                if (data.is_string()) data = json::parse(data.get<std::string>(), nullptr, false);
                if (!data.is_object() || data.value("vpnId", std::string()) != vpnId) continue;
                if (data.value("downloadMbps", 0.0) > 0) {
                    found = data;
                    return;
                }
            }
        });
        done = true;
        traffic.join();
        return found;
    }

    bool tunnelExists() { return net_->exec("client", {"ip", "link", "show", "dev", tunnel_}, 10s).exitCode == 0; }

    // True when a log of the agent in the program folder holds `text`.
    bool agentLogHas(const std::string& text) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(client_->folder() / "logs", ec))
            if (e.path().filename().string().rfind("PeerAgent_", 0) == 0 &&
                readWholeFile(e.path()).find(text) != std::string::npos)
                return true;
        return false;
    }

    // The tunnel's bring-up alone: the program folder's wireGuard/wireguard,
    // started from inside client as the service starts it, installs the first
    // connect's configuration and removes it again, five times; the median
    // install time, -1 when one failed.
    long long bringUpAlone() {
        if (savedConf_.empty()) return -1;
        const std::string helper = (client_->folder() / "wireGuard" / "wireguard").string();
        std::vector<long long> took;
        bool ok = true;
        runInNetns(net_->ns("client"), [&] {
            for (int i = 0; i < 5 && ok; ++i) {
                auto start = std::chrono::steady_clock::now();
                auto up = platform::runProcess({helper, "/installtunnelservice", savedConf_.string()}, 20s);
                took.push_back(msSince(start));
                auto down = platform::runProcess({helper, "/uninstalltunnelservice", tunnel_}, 20s);
                // Up, with or without the site's DNS servers (no resolver manager in the lab), and down again.
                ok = up.started && (up.exitCode == 0 || up.exitCode == platform::wireguard::kExitDnsNotApplied) &&
                     down.started && down.exitCode == 0;
            }
        });
        if (!ok || took.empty()) return -1;
        std::sort(took.begin(), took.end());
        return took[took.size() / 2];
    }

    // The best peer's bring-up: what any wireguard-go tunnel of this
    // configuration takes, done by hand as wg-quick does it (wireguard-go,
    // `wg setconf` with the keys, port and peer, then `ip` for the address,
    // the link and the route), five times from inside client; the median
    // time, -1 when one failed.
    long long bareBringUp() {
        if (savedConf_.empty()) return -1;
        // The configuration less what only the helper reads, as `wg` takes it.
        std::string setconf;
        std::istringstream conf(readWholeFile(savedConf_));
        for (std::string line; std::getline(conf, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("Address", 0) == 0 || line.rfind("DNS", 0) == 0 || line.rfind("MTU", 0) == 0) continue;
            setconf += line + "\n";
        }
        const fs::path setconfFile = savedConf_.parent_path() / "bare.setconf";
        testca::writeFile(setconfFile, setconf);
        fs::permissions(setconfFile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        std::vector<long long> took;
        bool ok = true;
        runInNetns(net_->ns("client"), [&] {
            auto run = [](const std::vector<std::string>& argv) {
                // wireguard-go's detached half keeps off the output pipes, as the helper has it.
                platform::SpawnOptions options;
                options.extraEnv = {"LOG_LEVEL="};
                auto r = platform::runProcess(argv, 20s, options);
                return r.started && !r.timedOut && r.exitCode == 0;
            };
            const std::string sock = "/var/run/wireguard/" + tunnel_ + ".sock";
            for (int i = 0; i < 5 && ok; ++i) {
                auto start = std::chrono::steady_clock::now();
                ok = run({"wireguard-go", tunnel_}) && run({"wg", "setconf", tunnel_, setconfFile.string()}) &&
                     run({"ip", "-4", "address", "add", "10.77.0.2/32", "dev", tunnel_}) &&
                     run({"ip", "link", "set", "up", "dev", tunnel_}) &&
                     run({"ip", "-4", "route", "replace", "10.77.0.0/24", "dev", tunnel_});
                took.push_back(msSince(start));
                ok = run({"ip", "link", "del", "dev", tunnel_}) && ok;
                ok = waitUntil([&] { return !fs::exists(sock); }, 5s, 1ms) && ok;
            }
        });
        if (!ok || took.empty()) return -1;
        std::sort(took.begin(), took.end());
        return took[took.size() / 2];
    }

    // One ping through the tunnel that is up, as the measurement sends it:
    // the median of five, in ms.
    long long pingAlone() {
        std::vector<long long> took;
        runInNetns(net_->ns("client"), [&] {
            for (int i = 0; i < 5; ++i) {
                auto start = std::chrono::steady_clock::now();
                if (platform::runProcess({"ping", "-c1", "-W1", kRemoteTunnelIp}, 5s).exitCode == 0)
                    took.push_back(msSince(start));
            }
        });
        if (took.empty()) return -1;
        std::sort(took.begin(), took.end());
        return took[took.size() / 2];
    }

    // The agent's logs of the program folder, one after another.
    std::string agentLog() {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(client_->folder() / "logs", ec))
            if (e.path().filename().string().rfind("PeerAgent_", 0) == 0) all += readWholeFile(e.path());
        return all;
    }

    // Pings go out from a thread inside client (no `ip netns exec` per ping,
    // whose set-up would count as connect time).
    bool pingsRemote(std::chrono::milliseconds limit) {
        bool answered = false;
        runInNetns(net_->ns("client"), [&] {
            answered = waitUntil(
                [&] { return platform::runProcess({"ping", "-c1", "-W1", kRemoteTunnelIp}, 5s).exitCode == 0; }, limit);
        });
        return answered;
    }

    // Nothing of the run remains: namespaces, interfaces, wireguard-go control sockets.
    void expectNothingLeft() {
        auto ns = platform::runProcess({"ip", "netns", "list"}, 10s);
        EXPECT_EQ(ns.out.find(prefix_), std::string::npos) << ns.out;
        auto links = platform::runProcess({"ip", "-o", "link"}, 10s);
        EXPECT_EQ(links.out.find(prefix_), std::string::npos) << links.out;
        EXPECT_FALSE(fs::exists("/var/run/wireguard/" + tunnel_ + ".sock"));
        EXPECT_FALSE(fs::exists("/var/run/wireguard/" + prefix_ + "wgr.sock"));
        auto procs = platform::runProcess({"pgrep", "-f", prefix_}, 10s);
        EXPECT_TRUE(procs.out.empty()) << "left running: " << procs.out;
    }

    std::string prefix_, tunnel_;
    fs::path savedConf_;  // a copy of the first connect's tunnel configuration
    bool wgAtPeer_ = false;  // the remote device's tunnel up as soon as it is punched
    int side_ = 0;
    KeyPair clientKeys_;
    fs::path remoteKeyFile_;
    Stored stored_;
    TempDir dir_;
    std::unique_ptr<lab::KillGuard> guard_;
    std::unique_ptr<lab::Lab> net_;
    std::unique_ptr<ClientProgram> client_;
    StandIn stun_, cloud_, device_;
};

long long wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One connect of the measurement, in ms.
struct Round {
    long long sentWall = 0;    // the connect request, wall clock (the agent's statistics use it too)
    long long replied = 0;     // the connect's answer, after the request
    long long total = 0;       // connect request to the first ping answered through the tunnel
    long long remoteLate = 0;  // the remote device registered this long after the agent's connect reached the cloud
};

// The agent's statistics of each successful session, in order.
std::vector<json> sessionTimings(const std::string& serviceLog) {
    std::vector<json> out;
    std::istringstream log(serviceLog);
    const std::string mark = "[P2P RES] ";
    for (std::string line; std::getline(log, line);) {
        size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        json res = json::parse(line.substr(at + mark.size()), nullptr, false);
        if (!res.is_object() || res.value("errorCode", -1) != 0) continue;
        out.push_back(res.value("eventTracking", json::object()));
    }
    return out;
}

long long median(std::vector<long long> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What the road waits for that is not the product's work, measured beside:
// the helper's bring-up of the first connect's configuration alone, the best
// peer's (wireguard-go set up by hand), and one ping through a tunnel that
// is up (the measurement's own last step).
struct Beside {
    long long bringUp = -1, bare = -1, ping = -1;
};

// Prints the connect times against their floor: what the road waits for that
// is not the product's work, per round. The remote device of this lab is
// started only once the agent's connect reached the cloud, so the agent
// waits for it (punching); the first connect of the process waits for the
// NAT type; every connect brings up a tunnel with wireguard-go, measured
// alone beside; and the first ping is one process run and one round trip,
// measured alone beside too. The vpnConfig poll is no part of it as a fixed
// second: the first vpnConfig already names the site's device (the remote
// registers the same address every round), as the agent's request count
// shows; should the cloud say "wait", the agent's wait for its answer counts
// instead of the remote's lateness when it is the longer.
//
// Then the road of each connect, stretch by stretch, from the stamps of
// what it leaves behind (road::Watch, the agent's log and statistics).
void reportConnectTimes(const std::vector<Round>& rounds, const std::vector<json>& sessions, const Beside& beside,
                        const std::vector<road::Event>& events) {
    auto at = [](const json& t, const char* key) { return t.value(key, 0LL); };
    const long long bringUp = std::max(0LL, beside.bringUp), ping = std::max(0LL, beside.ping);
    std::vector<long long> totals, floors, products, againstPeer, beforePunch, punching, polls;
    std::cout << "[ CONNECT  ] round: total / floor (remote late + NAT-type wait + bring-up + ping) / product part; "
                 "vpnConfig requests"
              << std::endl;
    for (size_t i = 0; i < rounds.size(); ++i) {
        const json t = i < sessions.size() ? sessions[i] : json::object();
        // The NAT-type wait is the first session's only: the time from the
        // first STUN answer until the type was known.
        long long natWait = i == 0 ? std::max(0LL, at(t, "getNatTypeTime") - at(t, "getAddressTime")) : 0;
        long long remote = rounds[i].remoteLate;
        if (at(t, "sendReadyTimes") > 1) remote = std::max(remote, at(t, "prepareReadyTime") - at(t, "prepareP2PRespTime"));
        long long floor = remote + natWait + bringUp + ping;
        totals.push_back(rounds[i].total);
        floors.push_back(floor);
        products.push_back(rounds[i].total - floor);
        againstPeer.push_back(rounds[i].total - floor + bringUp - std::max(0LL, beside.bare));
        if (i > 0) beforePunch.push_back(at(t, "punchStartTime") - at(t, "startTime"));  // the first: NAT-type wait
        punching.push_back(at(t, "punchStopTime") - at(t, "punchStartTime"));
        polls.push_back(at(t, "sendReadyTimes"));
        std::cout << "[ CONNECT  ] " << i << ": " << rounds[i].total << " / " << floor << " (" << remote << " + "
                  << natWait << " + " << bringUp << " + " << ping << ") / " << rounds[i].total - floor << "; "
                  << at(t, "sendReadyTimes") << std::endl;
    }

    // Each stretch from the stamp before it; "?" where a stamp is missing.
    static const char* const names[] = {
        "to the agent (route, queue, prepare, hand-over)", "the agent's session start",
        "before punching", "punching", "session end", "answer sent by the agent",
        "configuration written (hand-back, parse, build, write)", "helper started (configuration read)",
        "wireguard-go up (stale-tunnel checks, wireguard-go)", "tunnel up (keys, address, link, DNS, route)",
        "answer (helper's end, record, reply)", "first ping"};
    constexpr size_t kStretches = std::size(names);
    std::vector<std::vector<long long>> later(kStretches);
    std::vector<long long> firstRound(kStretches, -1);
    std::cout << "[ ROAD     ] round: stretches in ms, each from the one before:";
    for (size_t k = 0; k < kStretches; ++k) std::cout << (k ? ", " : " ") << names[k];
    std::cout << std::endl;
    for (size_t i = 0; i < rounds.size(); ++i) {
        const json t = i < sessions.size() ? sessions[i] : json::object();
        const long long from = rounds[i].sentWall;
        const long long to = i + 1 < rounds.size() ? rounds[i + 1].sentWall : from + 600000;
        auto stamp = [&](const char* what) { return road::first(events, what, from, to); };
        auto stat = [&](const char* key) { return at(t, key) > 0 ? at(t, key) : -1LL; };
        const long long stamps[kStretches + 1] = {
            from,           stamp("agent took"),     stat("startTime"),      stat("punchStartTime"),
            stat("punchStopTime"), stat("endTime"),  stamp("agent answered"), stamp("conf written"),
            stamp("conf read"),    stamp("setconf"), stamp("route"),          from + rounds[i].replied,
            from + rounds[i].total};
        std::cout << "[ ROAD     ] " << i << ":";
        for (size_t k = 0; k < kStretches; ++k) {
            const bool known = stamps[k] >= 0 && stamps[k + 1] >= 0;
            const long long d = stamps[k + 1] - stamps[k];
            std::cout << (k ? ", " : " ");
            if (known)
                std::cout << d;
            else
                std::cout << "?";
            if (!known) continue;
            if (i == 0) firstRound[k] = d;
            else later[k].push_back(d);
        }
        std::cout << std::endl;
    }
    std::cout << "[ ROAD     ] median of the later rounds (first round):";
    for (size_t k = 0; k < kStretches; ++k)
        std::cout << (k ? ", " : " ") << median(later[k]) << " (" << firstRound[k] << ")";
    std::cout << std::endl;

    std::cout << "[ CONNECT  ] connect request to first ping through the tunnel, " << rounds.size()
              << " rounds: median " << median(totals) << " ms, worst " << *std::max_element(totals.begin(), totals.end())
              << " ms; floor median " << median(floors) << " ms; product part median " << median(products)
              << " ms, first connect " << products.front() << " ms (target: at most 20 ms); against the best "
              << "peer's bring-up instead of the helper's: median " << median(againstPeer) << " ms, first connect "
              << againstPeer.front() << " ms" << std::endl;
    std::cout << "[ BESIDE   ] tunnel bring-up alone: the helper " << beside.bringUp
              << " ms, the best peer (wireguard-go, wg and ip by hand) " << beside.bare
              << " ms; one ping through the tunnel alone " << beside.ping << " ms" << std::endl;
    std::cout << "[ SESSION  ] agent session before punching, median " << median(beforePunch)
              << " ms (later connects); punching median " << median(punching) << " ms; vpnConfig requests median "
              << median(polls) << std::endl;
}

int statusOf(const json& reply, const std::string& vpnId) {
    const json* list = nullptr;
    if (reply.contains("result") && reply["result"].is_object())
        for (auto& [k, v] : reply["result"].items())
            if (v.is_array()) list = &v;
    if (!list && reply.contains("result") && reply["result"].is_array()) list = &reply["result"];
    if (!list) return -99;
    for (const auto& item : *list)
        if (item.value("vpnId", std::string()) == vpnId) return item.value("status", -98);
    return -97;
}


TEST_F(EndToEnd, ConnectPingDisconnectThroughPortRestrictedNats) {
    if (auto why = lab::skipReason({.wireguardGo = true, .nftables = true})) GTEST_SKIP() << *why;
    const bool bench = std::getenv("QUON_E2E_BENCH") != nullptr;
    // The measurement leaves out the stand-in's default pause before its tunnel.
    wgAtPeer_ = bench;
    ASSERT_NO_FATAL_FAILURE(bringUp("prc", {"sessionLimitMs=30000"}));

    json added = api("POST", "/api/v1/vpn/add", {{"invitationUrl", kLink}});
    ASSERT_EQ(added.value("errorCode", -1), 0) << added.dump();
    const std::string vpnId = added["result"].value("vpnId", std::string());
    ASSERT_FALSE(vpnId.empty()) << added.dump();

    std::unique_ptr<road::Watch> watch;
    long long pingAloneMs = -1;
    if (bench) {
        // A user's first connect comes some time after the program started:
        // the measurement's first round comes once the agent has found its
        // NAT type, which it looks for from its start on.
        const auto since = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitUntil([&] { return agentLogHas("]NAT type: "); }, 20s)) << "the agent found no NAT type";
        std::cout << "[ CONNECT  ] the agent knew its NAT type " << msSince(since) << " ms after it subscribed"
                  << std::endl;
        // The folder the service writes the tunnel's configuration into, made
        // as it makes it, so that it can be watched from the first connect on.
        const fs::path configDir = client_->folder() / "Config" / "wireguard";
        fs::create_directories(configDir);
        fs::permissions(configDir, fs::perms::owner_all, fs::perm_options::replace);
        watch = std::make_unique<road::Watch>(net_->ns("client"), configDir, tunnel_);
        EXPECT_TRUE(watch->watchingFiles() && waitUntil([&] { return watch->watchingKernel(); }, 5s, 1ms))
            << "the road's watch did not start";
    }

    std::vector<Round> rounds;
    const int roundCount = bench ? 10 : 1;
    for (int round = 0; round < roundCount; ++round) {
        Round r;
        // The measured connect goes over an open connection, as the page's does.
        HttpsTestClient page(kApiPort, {}, 90000);
        if (bench) api("GET", "/api/v1/vpn/getConnectionStatus", nullptr, &page);
        HttpsTestClient* kept = bench ? &page : nullptr;
        // A device registering now would join the last session: a fresh one
        // registers once the agent's connect reached the cloud. The last one
        // ends before the clock starts (its wireguard-go holds the port the
        // next device binds).
        if (round > 0) device_.stop();
        const auto sent = std::chrono::steady_clock::now();
        r.sentWall = wallMs();
        json connected;
        if (round == 0) {
            connected = api("POST", "/api/v1/vpn/connect", {{"vpnId", vpnId}}, kept);
            r.replied = msSince(sent);
        } else {
            const int before = cloud_.count("request connect");
            auto call = std::async(std::launch::async, [&] {
                json reply = api("POST", "/api/v1/vpn/connect", {{"vpnId", vpnId}}, kept);
                r.replied = msSince(sent);
                return reply;
            });
            bool reached = waitUntil([&] { return cloud_.count("request connect") > before; }, 20s, 2ms);
            const auto reachedAt = std::chrono::steady_clock::now();
            if (reached) {
                startDevice();
                if (device_.waitFor("registered ", 10s)) r.remoteLate = msSince(reachedAt);
            }
            connected = call.get();
            ASSERT_TRUE(reached) << "the agent's connect never reached the cloud";
        }
        ASSERT_EQ(connected.value("errorCode", -1), 0) << connected.dump() << "\n" << device_.errors();
        ASSERT_TRUE(pingsRemote(20s)) << "no ping answer through the tunnel";
        r.total = msSince(sent);
        rounds.push_back(r);

        if (round == 0) {
            json status = api("GET", "/api/v1/vpn/getConnectionStatus");
            EXPECT_EQ(statusOf(status, vpnId), 1) << status.dump();
            json speed = speedPush(vpnId);
            EXPECT_TRUE(speed.is_object()) << "no speed push with a download rate";
            if (speed.is_object()) {
                EXPECT_TRUE(speed.contains("latencyMs") && speed["latencyMs"].is_number()) << speed.dump();
            }
            // The tunnel's configuration: private to the service.
            const fs::path conf = client_->folder() / "Config" / "wireguard" / (tunnel_ + ".conf");
            struct stat st{};
            ASSERT_EQ(stat(conf.c_str(), &st), 0) << conf;
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            ASSERT_EQ(stat(conf.parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            if (bench) {
                pingAloneMs = pingAlone();
                fs::create_directories(dir_.path() / "bring-up");
                savedConf_ = dir_.path() / "bring-up" / conf.filename();
                fs::copy_file(conf, savedConf_);
            }
        }

        const size_t logFrom = client_->log().size();
        json disconnected = api("POST", "/api/v1/vpn/disconnect", {{"vpnId", vpnId}});
        EXPECT_EQ(disconnected.value("errorCode", -1), 0) << disconnected.dump();
        // The agent got its disconnect: its answer came back.
        EXPECT_TRUE(waitUntil(
            [&] {
                return client_->log().find("Received P2P disconnect response: errorCode=0", logFrom) !=
                       std::string::npos;
            },
            10s));
        EXPECT_TRUE(waitUntil([&] { return !tunnelExists(); }, 10s)) << "the tunnel outlived the disconnect";
    }

    json deleted = api("POST", "/api/v1/vpn/delete", {{"vpnId", vpnId}});
    EXPECT_EQ(deleted.value("errorCode", -1), 0) << deleted.dump();

    // No secret of the run in the clear in any log of the program folder.
    const std::vector<std::pair<std::string, std::string>> secrets = {
        {"WireGuard private key", clientKeys_.privateKey},
        {"encryptInfo", kEncryptInfo},
        {"client id", stored_.clientId},
        {"invitation link", kLink},
        {"session token", stored_.token}};
    int logs = 0;
    for (auto& e : fs::recursive_directory_iterator(client_->folder())) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (e.path().extension() != ".log" && name != "service.out" && name != "service.err") continue;
        ++logs;
        const std::string text = readWholeFile(e.path());
        for (const auto& [what, secret] : secrets)
            if (!secret.empty()) {
                EXPECT_EQ(text.find(secret), std::string::npos) << what << " in " << e.path();
            }
    }
    EXPECT_GT(logs, 0);

    if (bench) {
        std::vector<road::Event> events = watch->events();
        for (auto& e : road::agentEvents(agentLog(), "p2p_startup:", "agent took")) events.push_back(e);
        for (auto& e : road::agentEvents(agentLog(), R"("punchResult":{")", "agent answered")) events.push_back(e);
        Beside beside;
        beside.ping = pingAloneMs;
        beside.bringUp = bringUpAlone();
        beside.bare = bareBringUp();
        reportConnectTimes(rounds, sessionTimings(client_->log()), beside, events);
        saveArtefacts();  // the logs the road was read from
    }

    tearDownAll();
    expectNothingLeft();
}

TEST_F(EndToEnd, SymmetricNatsOnBothSidesFailWithoutATunnel) {
    if (auto why = lab::skipReason({.wireguardGo = true, .nftables = true})) GTEST_SKIP() << *why;
    ASSERT_NO_FATAL_FAILURE(bringUp("sym", {"punchTimeoutMs=2000", "sessionLimitMs=15000"}));
    json added = api("POST", "/api/v1/vpn/add", {{"invitationUrl", kLink}});
    ASSERT_EQ(added.value("errorCode", -1), 0) << added.dump();
    const std::string vpnId = added["result"].value("vpnId", std::string());

    json connected = api("POST", "/api/v1/vpn/connect", {{"vpnId", vpnId}});
    // Two symmetric NATs may by chance pick ports that meet.
    if (connected.value("errorCode", -1) == 0) GTEST_SKIP() << "random ports met, not counted";
    EXPECT_EQ(connected.value("errorCode", 0), -1100016) << connected.dump();
    EXPECT_FALSE(tunnelExists());

    tearDownAll();
    expectNothingLeft();
}

}  // namespace
