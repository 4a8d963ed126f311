// When a registered service counts as started: its program still runs and
// answers on the port it wrote into service.port, over TLS with the
// certificate beside it, within the start's wait. The stub service stands in
// for the real one under the local supervisor, below a private test root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/ServiceManager.h"
#include "platform/ServiceSupervisor.h"
#include "platform/Registry.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupProcesses.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"
#include "test_support/TestTlsServer.h"
#include "../SetupTestHosts.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

class ServiceStart : public ::testing::Test {
protected:
    TempDir temp;
    fs::path root, install, services;
    TestSetupHost host;
    SetupContext ctx{host};

    void SetUp() override {
        root = temp.path();
        install = root / "install";
        services = root / "services";
        fs::create_directories(install);
        ::setenv(platform::kTestRootVariable, root.c_str(), 1);
        host.Registry() = platform::Registry();  // the test root's
        ctx.Folders.InstallFolder = install.string();
        copy(fs::path(QUON_RUN_DIR) / platform::kSupervisorProgram, install / platform::kSupervisorProgram);
        copy(STUB_SERVICE, install / "QuonService");
        TestSetupHost::ProcessHooks h;
        const fs::path registry = services, supervisor = install / platform::kSupervisorProgram;
        h.serviceManager = [registry, supervisor] { return platform::makeLocalServiceManager(registry, supervisor); };
        h.serviceWait = [](milliseconds) { std::this_thread::sleep_for(milliseconds(20)); };
        h.serviceStartWait = seconds(3);
        host.processes = std::move(h);
    }
    void TearDown() override {
        auto status = platform::readSupervisorStatus(services, kVpnServiceName);
        (void)StopAndDeleteVpnService(ctx.Host(), ctx.Folders);  // whatever a failed test left
        // Whatever is left of what this test started, by pid.
        if (status) {
            if (status->main > 1) platform::killPidGuarded(status->main);
            if (status->supervisor > 1) platform::killPidGuarded(status->supervisor);
        }
        ::unsetenv(platform::kTestRootVariable);
    }
    static void copy(const fs::path& from, const fs::path& to) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms(0755));
    }
    void mode(const std::string& m) { std::ofstream(install / "stub.mode") << m << "\n"; }
};

TEST_F(ServiceStart, StartedOnlyWhenTheProgramRunsAndAnswersWithinTheWait) {
    struct Case {
        const char* mode;
        bool started;
        milliseconds atMost;  // how long the answer may take
    };
    const Case cases[] = {
        {"run", true, seconds(3)},
        {"silent", true, seconds(3)},         // never says ready, but answers
        {"crash-first 2", true, seconds(3)},  // answers once the supervisor's restarts take
        {"mute", false, seconds(5)},          // runs, never answers: the whole wait
        {"crash", false, seconds(5)},         // given up by the supervisor before the wait ends
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove(install / "stub.log");
        fs::remove(install / "service.port");
        mode(c.mode);
        const auto begin = steady_clock::now();
        EXPECT_EQ(RegisterVpnService(ctx, (install / "QuonService").string()), c.started);
        EXPECT_LT(steady_clock::now() - begin, c.atMost);
        if (!c.started) {
            EXPECT_FALSE(platform::httpsServiceAnswers(install / "service.port", install / "QuonService.crt"));
        } else {
            EXPECT_TRUE(platform::httpsServiceAnswers(install / "service.port", install / "QuonService.crt"));
            // Registered again while it answers: already running counts.
            EXPECT_TRUE(RegisterVpnService(ctx, (install / "QuonService").string()));
        }
        EXPECT_TRUE(StopAndDeleteVpnService(ctx.Host(), ctx.Folders));
    }
}

TEST_F(ServiceStart, AnAnswerCountsOnlyFromTheServicesOwnCertificateAndPort) {
    // A TLS server with another certificate on the port the file names.
    testca::TestCa ca;
    auto leaf = ca.issue({"localhost"}, {"127.0.0.1"});
    TestTlsServer other(leaf);
    std::ofstream(install / "service.port") << other.port() << "\n";
    std::ofstream(install / "QuonService.crt") << leaf.certPem;
    EXPECT_FALSE(platform::httpsServiceAnswers(install / "service.port", install / "QuonService.crt"))
        << "a TLS handshake alone is no answer";

    const fs::path otherCert = root / "other.crt";
    std::ofstream(otherCert) << ca.issue({"localhost"}, {"127.0.0.1"}).certPem;
    EXPECT_FALSE(platform::httpsServiceAnswers(install / "service.port", otherCert));

    // Port files that name no port, and a port where nothing listens.
    for (const char* text : {"", "abc", "0", "65536", "80 81", "-1", "99999999999"}) {
        std::ofstream(install / "service.port") << text;
        EXPECT_FALSE(platform::httpsServiceAnswers(install / "service.port", install / "QuonService.crt")) << text;
    }
    EXPECT_FALSE(platform::httpsServiceAnswers(install / "missing.port", install / "QuonService.crt"));
    EXPECT_FALSE(platform::httpsServiceAnswers(install / "service.port", root / "missing.crt"));
}

}  // namespace
