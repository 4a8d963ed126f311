// Ending processes, the service under the local supervisor and under systemd
// (fake systemctl), the single-instance lock and starting the desktop program.
// Everything runs below a private test root; the product's processes are
// those of its install folder, and the test ends only programs below its root.
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/ProcessTable.h"
#include "platform/ProductGroup.h"
#include "platform/ServiceManager.h"
#include "platform/ServiceSupervisor.h"
#include "platform/System.h"
#include "platform/Registry.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupProcesses.h"
#include "setup/common/SetupRegistry.h"
#include "test_support/ChildProcess.h"
#include "test_support/OwnProcesses.h"
#include "test_support/ServiceProgram.h"
#include "test_support/TempDir.h"
#include "test_support/TestGroup.h"
#include "test_support/WaitUntil.h"
#include "../SetupTestHosts.h"

namespace fs = std::filesystem;
using platform::ServiceStatus;

namespace {

// Gone, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
    // A process counts as gone once it no longer exists, or once its state in /proc/<pid>/stat is
    // 'Z'. The state follows the last ')' (the end of the command name, which may itself hold
    // spaces or parentheses) after one space. For "1234 (sleep) Z 1 ...", close is 11 and stat[13]
    // is 'Z'. Text with no ')' counts as gone.
    if (!platform::processExists(pid)) return true;
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Counts lines that begin with prefix; rfind(prefix, 0) == 0 is a starts-with test. The tests use
// it on the stub's log, where "start " lines count the program's starts and "term " lines the
// SIGTERMs it took.
int countLines(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) ++n;
    return n;
}

// Returns what follows "Field:" on its line of /proc/<pid>/status, leading tab included, so "Uid"
// gives "\t65534\t65534\t65534\t65534". A missing field gives an empty string.
std::string procStatusField(pid_t pid, const std::string& field) {
    std::istringstream in(readWholeFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    return {};
}

}  // namespace

// Each test gets a fresh temporary root holding an install folder and a services folder (the local
// service manager's registry), with the platform layer pointed at that root through an environment
// variable.
class SetupProcesses : public ::testing::Test {
protected:
    TempDir temp;
    fs::path root;
    fs::path install;
    fs::path services;
    TestSetupHost host;
    SetupContext ctx{host};

    void SetUp() override {
        root = temp.path();
        install = root / "install";
        services = root / "services";
        fs::create_directories(install);
        // Opening the root and install folder to others lets a program started as another user,
        // such as 65534 in the root-only tests, enter its working folder and run the copied
        // programs.
        fs::permissions(root, fs::perms(0755));
        fs::permissions(install, fs::perms(0755));
        ::setenv(platform::kTestRootVariable, root.c_str(), 1);
        // This comes after the setenv above, so the Registry is built while the test root variable
        // is already set.
        host.Registry() = platform::Registry();  // the test root's
        ctx.Folders.InstallFolder = install.string();
        // The local service manager starts the supervisor from the install folder, so every test
        // gets its own copy there.
        copyProgram(fs::path(QUON_RUN_DIR) / platform::kSupervisorProgram, platform::kSupervisorProgram);
    }
    void TearDown() override {
        // Processes go first, while the test root variable still names the root, and then the
        // variables some tests set are dropped so they cannot leak into the next test.
        endProcessesBelow(root);
        ::unsetenv(platform::kTestRootVariable);
        ::unsetenv(kTestProductGroupVariable);
        ::unsetenv("SUDO_UID");
    }

    // An empty folder means the install folder. Parent folders are made as needed, an existing
    // copy is overwritten and the copy is made executable.
    fs::path copyProgram(const fs::path& from, const std::string& name, const fs::path& folder = {}) {
        fs::path to = (folder.empty() ? install : folder) / name;
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms(0755));
        return to;
    }
    // The default argument keeps a copied sleep alive for 300 seconds, well past any test. A
    // failed spawn gives a failed expectation and -1.
    pid_t run(const fs::path& program, std::vector<std::string> args = {"300"}) {
        auto pid = platform::spawnDetached(program.string(), args);
        EXPECT_TRUE(pid.has_value()) << program;
        return pid.value_or(-1);
    }
    // The stub as the service program, told what to do.
    fs::path stubService(const std::string& mode) {
        // The mode file is rewritten on each call, so a loop over cases can switch the stub's
        // behaviour before copying it again.
        std::ofstream(install / "stub.mode") << mode << "\n";
        return copyProgram(STUB_SERVICE, "QuonService");
    }
    std::string stubLog() const { return readWholeFile(install / "stub.log"); }

    // Counts the calls to the service wait hook; tests compare it with thirty, the number of waits
    // a stop makes before it deletes a service that will not stop.
    std::atomic<int> waits{0};
    // Each of the stop's waits lasts `wait`; with `untilStopped` it ends
    // early once the service has stopped (a slow machine's stop is then
    // still within the waits, a quick one takes no longer than it needs).
    void useLocalServices(std::chrono::milliseconds wait = std::chrono::milliseconds(20), bool untilStopped = false) {
        TestSetupHost::ProcessHooks h;
        fs::path supervisor = install / platform::kSupervisorProgram;
        fs::path registry = services;
        // Paths are captured by value, so each call of the factory builds a fresh local manager
        // over this test's services folder and supervisor copy.
        h.serviceManager = [registry, supervisor] { return platform::makeLocalServiceManager(registry, supervisor); };
        h.serviceWait = [this, wait, untilStopped](std::chrono::milliseconds d) {
            // The code under test always asks for one-second waits; the hook checks that, counts
            // the wait and replaces it with `wait`, polling every 10 ms.
            EXPECT_EQ(d, std::chrono::milliseconds(1000));
            ++waits;
            const auto end = std::chrono::steady_clock::now() + wait;
            while (std::chrono::steady_clock::now() < end) {
                if (untilStopped && serviceState() == ServiceStatus::Stopped) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        host.processes = std::move(h);
    }
    // Asks a fresh local manager, so nothing cached is read; nullopt means no such service is
    // registered.
    std::optional<ServiceStatus> serviceState() {
        return platform::makeLocalServiceManager(services, install / platform::kSupervisorProgram)->query(kVpnServiceName);
    }
    bool serviceForgotten() {
        std::error_code ec;
        // The error_code overloads keep a missing folder from throwing: is_empty then gives false,
        // and !exists gives true.
        return fs::is_empty(services, ec) || !fs::exists(services, ec);
    }
};

// The product's processes are its install folder's programs (the installed
// product's too): a program elsewhere that shares a name is not one of them.
TEST_F(SetupProcesses, KillsEveryCopyOfTheProductsProgramAndNothingThatMerelySharesItsName) {
    fs::path sleepProgram = "/usr/bin/sleep";
    fs::path gui = copyProgram(sleepProgram, "Quon");
    fs::path agent = copyProgram(sleepProgram, "PeerAgent");
    fs::path lookalike = copyProgram(sleepProgram, "Quon2");
    fs::path elsewhere = copyProgram(sleepProgram, "Quon", root / "elsewhere");
    std::vector<pid_t> guis = {run(gui), run(gui), run(gui)};
    pid_t agentPid = run(agent);
    pid_t other = run(lookalike);
    pid_t stranger = run(elsewhere);
    // The spawns return before the programs show up in the process table, so the test waits for
    // all three copies and the one outside before it counts anything.
    ASSERT_TRUE(eventually([&] { return platform::findProcessesIn(install.string(), "Quon").size() == 3; }));
    ASSERT_TRUE(eventually([&] { return platform::findProcessesIn((root / "elsewhere").string(), "Quon").size() == 1; }));

    pid_t first = 0;
    EXPECT_TRUE(FindProcessIdByName(ctx.Host(), ctx.Folders, "qUON", &first));  // without case
    // Of several matches, the smallest pid is reported.
    EXPECT_EQ(first, *std::min_element(guis.begin(), guis.end()));
    EXPECT_FALSE(IsGuiNotRunning(ctx.Host(), ctx.Folders));

    EXPECT_TRUE(KillProcessByName(ctx.Host(), ctx.Folders, "Quon"));
    for (pid_t pid : guis) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
    EXPECT_TRUE(IsGuiNotRunning(ctx.Host(), ctx.Folders));
    EXPECT_FALSE(gone(agentPid));
    EXPECT_FALSE(gone(other));
    EXPECT_FALSE(gone(stranger)) << "a program outside the install folder was ended";
    EXPECT_FALSE(FindProcessIdByName(ctx.Host(), ctx.Folders, "Quon", &first));

    // Ending a program that does not run, or one with an unknown name, still reports success, and
    // the agent is untouched.
    EXPECT_TRUE(KillProcessByName(ctx.Host(), ctx.Folders, "Quon"));  // none runs
    EXPECT_TRUE(KillProcessByName(ctx.Host(), ctx.Folders, "NoSuchProgram"));
    EXPECT_FALSE(gone(agentPid));

    // Without an install folder of the run, the installed product's counts.
    const fs::path installed = root / "installed";
    pid_t old = run(copyProgram(sleepProgram, "Quon", installed));
    // With no install folder in the context and no uninstall entry yet, no folder counts, so the
    // copy in "installed" survives.
    ctx.Folders.InstallFolder.clear();
    EXPECT_TRUE(KillProcessByName(ctx.Host(), ctx.Folders, "Quon"));
    EXPECT_FALSE(gone(old));
    auto entry =
        host.Registry().open(platform::Hive::LocalMachine, UninstallEntryKeyPath(), platform::RegistryKey::Access::ReadWrite);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->setString("InstallLocation", installed.string()));
    // Once the uninstall entry names "installed", that folder alone is the product's, and the same
    // kill now ends the copy there but still not the one in "elsewhere".
    EXPECT_EQ(ProductProgramFolders(ctx.Host(), ctx.Folders), std::vector<std::string>{installed.string()});
    EXPECT_FALSE(IsGuiNotRunning(ctx.Host(), ctx.Folders));
    EXPECT_TRUE(KillProcessByName(ctx.Host(), ctx.Folders, "Quon"));
    EXPECT_TRUE(eventually([&] { return gone(old); }));
    EXPECT_FALSE(gone(stranger));
}

TEST_F(SetupProcesses, KillsAProcessTreeAndNothingElse) {
    fs::path child = copyProgram("/usr/bin/sleep", "child");
    fs::path shell = copyProgram("/bin/sh", "shell");
    fs::path gui = copyProgram("/bin/sh", "Quon");
    // Quon ─┬─ child
    //       └─ shell ── child
    const std::string script = "'" + child.string() + "' 300 & '" + shell.string() + "' -c \"'" + child.string() +
                               "' 300 & wait\" & wait";
    // The shell copied as "Quon" runs the script, giving three descendants: a sleep, a second
    // shell and that shell's sleep.
    pid_t top = run(gui, {"-c", script});
    pid_t other = run(shell, {"-c", script});  // the same tree under another name
    pid_t outside = run(child);
    // The same tree from a "Quon" outside the install folder.
    pid_t stranger = run(copyProgram("/bin/sh", "Quon", root / "elsewhere"), {"-c", script});
    ASSERT_TRUE(eventually([&] {
        // Waits until all three trees are complete, since the shells start their children only
        // after the spawn returns.
        return platform::descendantProcesses(top).size() == 3 && platform::descendantProcesses(other).size() == 3 &&
               platform::descendantProcesses(stranger).size() == 3;
    }));
    auto tree = platform::descendantProcesses(top);
    auto otherTree = platform::descendantProcesses(other);
    auto strangerTree = platform::descendantProcesses(stranger);

    // Only the tree rooted at the install folder's "Quon" is ended; the identical tree under
    // another name and the one from a "Quon" in "elsewhere" stay alive.
    KillGuiProcessTree(ctx.Host(), ctx.Folders);
    EXPECT_TRUE(eventually([&] { return gone(top); }));
    for (pid_t pid : tree) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
    EXPECT_FALSE(gone(outside));
    EXPECT_FALSE(gone(other));
    EXPECT_FALSE(gone(stranger));
    for (pid_t pid : strangerTree) EXPECT_FALSE(gone(pid)) << pid;

    // Four is the root plus its three descendants.
    EXPECT_EQ(platform::killProcessTree(other), 4);
    for (pid_t pid : otherTree) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
    EXPECT_FALSE(gone(outside));

    // Neither pid 1 nor this test process is ever ended, each giving a count of 0.
    EXPECT_EQ(platform::killProcessTree(1), 0);
    EXPECT_EQ(platform::killProcessTree(getpid()), 0);
    // The sleep spawned here is a child of this process, so a kill of this process's tree would
    // have reached it; the 0 above shows that tree was refused.
    EXPECT_EQ(platform::parentProcess(outside), getpid());
}

TEST_F(SetupProcesses, StopAllProcessesEndsGuiAndAgentBeforeTheServiceAndTheServiceProgramLast) {
    useLocalServices();
    fs::path service = stubService("run");
    ASSERT_TRUE(RegisterVpnService(ctx, service.string()));
    ASSERT_TRUE(eventually([&] { return serviceState() == ServiceStatus::Running; }));
    pid_t gui = run(copyProgram("/usr/bin/sleep", "Quon"));
    pid_t agent = run(copyProgram("/usr/bin/sleep", "PeerAgent"));
    // Started without "--service", directly and not through the service manager.
    pid_t stray = run(service, {});  // a second one, outside the service manager
    // Programs of the same names elsewhere (another copy, a build tree's).
    std::vector<pid_t> strangers;
    for (const char* name : {"Quon", "PeerAgent", "QuonService"})
        strangers.push_back(run(copyProgram("/usr/bin/sleep", name, install / "old")));

    EXPECT_TRUE(StopAllProcesses(ctx.Host(), ctx.Folders));
    // The stub logs how many Quon and PeerAgent programs ran when it got SIGTERM; a single line
    // with both at 0 holds only if both had ended before the service was stopped.
    EXPECT_EQ(countLines(stubLog(), "term Quon=0 PeerAgent=0"), 1) << stubLog();
    for (pid_t pid : {gui, agent, stray}) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
    EXPECT_TRUE(eventually([&] { return serviceForgotten(); }));
    // The stray copy is ended too, so no program named QuonService is left in the install folder
    // itself.
    EXPECT_TRUE(platform::findProcessesIn(install.string(), "QuonService").empty());
    for (pid_t pid : strangers) EXPECT_FALSE(gone(pid)) << pid;
}

TEST_F(SetupProcesses, RegistersStartsReconfiguresAndStopsTheServiceUnderTheSupervisor) {
    // As root the installer adds its user to the product group; the test
    // names a group of its own as that group, never the machine's.
    std::unique_ptr<TestGroup> group;
    // Group membership can only be changed as root; otherwise the group checks are skipped.
    if (geteuid() == 0) {
        group = std::make_unique<TestGroup>();
        ASSERT_TRUE(group->ok()) << group->error;
        ::setenv(kTestProductGroupVariable, group->name.c_str(), 1);
        ::setenv("SUDO_UID", "65534", 1);  // started by "nobody"
    }
    // One-second waits that end as soon as the service reports Stopped, so a slow stop still fits
    // in the waits.
    useLocalServices(std::chrono::milliseconds(1000), true);
    fs::path service = stubService("run");
    ASSERT_TRUE(RegisterVpnService(ctx, service.string()));
    ASSERT_TRUE(eventually([&] { return serviceState() == ServiceStatus::Running; }));
    // The configuration written by registration sets one restart after a one-second delay, at most
    // three restarts, in a window of a day.
    auto config = platform::readServiceConfig(services, kVpnServiceName);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->program, service.string());
    EXPECT_EQ(config->arguments, std::vector<std::string>{"--service"});
    EXPECT_EQ(config->displayName, "Quon VPN Service");
    EXPECT_EQ(config->workingDirectory, install.string());
    EXPECT_EQ(config->restartDelay, std::chrono::milliseconds(1000));
    EXPECT_EQ(config->maxRestarts, 3);
    EXPECT_EQ(config->restartWindow, std::chrono::seconds(86400));
    if (group) {
        EXPECT_TRUE(platform::groupHasMember(group->name, "nobody"));
    }

    // Registered again: reconfigured, and "already running" counts as started.
    std::ofstream(services / "QuonVPNService.conf", std::ios::app) << "arg=--stale\n";
    EXPECT_TRUE(RegisterVpnService(ctx, service.string()));
    EXPECT_EQ(platform::readServiceConfig(services, kVpnServiceName)->arguments, std::vector<std::string>{"--service"});
    // A single "start " line shows the running program was left running, not restarted.
    EXPECT_EQ(countLines(stubLog(), "start "), 1);

    // Stopped with SIGTERM, which the program takes as its stop; then forgotten.
    auto status = platform::readSupervisorStatus(services, kVpnServiceName);
    ASSERT_TRUE(status);
    EXPECT_TRUE(StopAndDeleteVpnService(ctx.Host(), ctx.Folders));
    EXPECT_EQ(countLines(stubLog(), "term "), 1) << stubLog();
    // Fewer than thirty waits means the program ended on SIGTERM, not through the forced deletion
    // after the last wait.
    EXPECT_LT(waits.load(), 30);
    EXPECT_TRUE(eventually([&] { return gone(status->main) && gone(status->supervisor); }));
    EXPECT_TRUE(eventually([&] { return serviceForgotten(); }));
    EXPECT_EQ(serviceState(), std::nullopt);

    // No service: true, and a running service program is left alone.
    pid_t stray = run(copyProgram("/usr/bin/sleep", "QuonService", install / "old"));
    // With no service registered, the stop makes no wait and leaves a running QuonService in
    // another folder alone.
    waits = 0;
    EXPECT_TRUE(StopAndDeleteVpnService(ctx.Host(), ctx.Folders));
    EXPECT_EQ(waits.load(), 0);
    EXPECT_FALSE(gone(stray));
}

TEST_F(SetupProcesses, SupervisorTakesReportsOnlyFromTheProgramAndLeadsItsOwnSession) {
    useLocalServices();
    fs::path service = stubService("silent");
    ASSERT_TRUE(RegisterVpnService(ctx, service.string()));
    auto status = platform::readSupervisorStatus(services, kVpnServiceName);
    // A main pid above zero shows the supervisor has started the program before the report is
    // sent.
    ASSERT_TRUE(status && status->main > 0);
    // A process whose session id equals its own pid leads its session.
    EXPECT_EQ(getsid(status->supervisor), status->supervisor);

    // A report from another process, then a second one: a datagram stays
    // charged to its sender until the receiver reads it, and the supervisor
    // handles each report before it reads the next. Once the second is read,
    // the first has been handled.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The supervisor's notify socket for the service lives in the services folder.
    std::strcpy(addr.sun_path, (services / "QuonVPNService.notify").c_str());
    for (const char* report : {"READY=1\n", "STATUS=sent by the test\n"}) {
        const size_t size = std::strlen(report);
        EXPECT_EQ(sendto(fd, report, size, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
                  static_cast<ssize_t>(size));
    }
    // SIOCOUTQ gives the bytes still charged to this socket; 0 means the supervisor has read both
    // datagrams, and so has handled the first before reading the second.
    EXPECT_TRUE(waitUntil(
        [fd] {
            int unread = -1;
            return ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
        },
        std::chrono::seconds(10)));
    close(fd);
    // The "silent" stub never reports ready, and the test's READY=1 came from another process, so
    // the service must still be StartPending.
    EXPECT_EQ(serviceState(), ServiceStatus::StartPending);
    EXPECT_TRUE(StopAndDeleteVpnService(ctx.Host(), ctx.Folders));
}

TEST_F(SetupProcesses, InstallVpnServiceRegistersTheProgramOfTheInstallFolderWhenItIsThere) {
    useLocalServices();
    // Without a program in the install folder the call returns quietly and registers nothing.
    InstallVpnService(ctx);  // no program yet: nothing happens
    EXPECT_EQ(serviceState(), std::nullopt);
    stubService("run");
    InstallVpnService(ctx);
    EXPECT_TRUE(eventually([&] { return serviceState() == ServiceStatus::Running; }));
    EXPECT_TRUE(StopAndDeleteVpnService(ctx.Host(), ctx.Folders));
}

TEST_F(SetupProcesses, SupervisorRestartsAfterACrash) {
    useLocalServices();
    fs::path service = stubService("crash-first 1");
    ASSERT_TRUE(RegisterVpnService(ctx, service.string()));
    EXPECT_TRUE(eventually([&] { return serviceState() == ServiceStatus::Running; }));
    // "crash-first 1" crashes once, so the supervisor's one restart makes two starts.
    EXPECT_EQ(countLines(stubLog(), "start "), 2);
    EXPECT_TRUE(StopAndDeleteVpnService(ctx.Host(), ctx.Folders));
}

// The supervisor in this process with an injected clock: each restart delay
// moves the clock by `step`.
TEST_F(SetupProcesses, SupervisorStopsRestartingAfterThreeCrashesInTheWindow) {
    using namespace std::chrono;
    struct Case {
        const char* mode;
        steady_clock::duration step;
        int starts;
        bool runsAtTheEnd;
    } cases[] = {
        {"crash", milliseconds(1000), 4, false},         // three restarts, then stopped
        {"crash-first 4", hours(13), 5, true},           // the first restart has left the window
        {"crash-first 4", hours(11), 4, false},          // all three still inside it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove(install / "stub.log");
        fs::path program = stubService(c.mode);
        platform::ServiceConfig config;
        config.name = kVpnServiceName;
        config.program = program.string();
        config.arguments = {"--service"};
        ASSERT_TRUE(platform::writeServiceConfig(services, config));
        // The clock starts at the epoch of steady_clock and moves only inside the sleep hook, so
        // each restart delay advances it by exactly `step`.
        steady_clock::time_point clock{};
        std::vector<milliseconds> sleeps;
        platform::SupervisorHooks hooks;
        hooks.now = [&] { return clock; };
        hooks.sleep = [&](milliseconds d) {
            sleeps.push_back(d);
            clock += c.step;
        };
        platform::ServiceSupervisor supervisor(services, kVpnServiceName, hooks);
        int result = -1;
        // run() blocks until the supervisor gives up or is asked to stop; clock and sleeps are
        // touched by that thread only until the join, after which the test reads them.
        std::thread thread([&] { result = supervisor.run(); });
        // Only a case where the program ends up running needs a stop request; the others end by
        // themselves once restarts are refused.
        if (c.runsAtTheEnd) {
            EXPECT_TRUE(eventually([&] {
                auto s = platform::readSupervisorStatus(services, kVpnServiceName);
                return s && s->state == ServiceStatus::Running;
            }));
            supervisor.requestStop();
        }
        thread.join();
        EXPECT_EQ(countLines(stubLog(), "start "), c.starts);
        // Each restart is preceded by one 1000 ms delay: four starts give three sleeps. With 13 h
        // steps the three restarts fall at 13, 26 and 39 h, with 11 h steps at 11, 22 and 33 h.
        EXPECT_EQ(sleeps, std::vector<milliseconds>(static_cast<size_t>(c.starts - 1), milliseconds(1000)));
        // run() returns 0 after a requested stop and 1 after it stops restarting.
        EXPECT_EQ(result, c.runsAtTheEnd ? 0 : 1);
        auto status = platform::readSupervisorStatus(services, kVpnServiceName);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, ServiceStatus::Stopped);
    }
}

TEST_F(SetupProcesses, DeletesAServiceThatWillNotStopAfterThirtyWaits) {
    // Zero-length waits let the thirty waits pass at once.
    useLocalServices(std::chrono::milliseconds(0));
    // "ignore-term" keeps the program alive through SIGTERM, so the stop runs out of waits.
    fs::path service = stubService("ignore-term");
    ASSERT_TRUE(RegisterVpnService(ctx, service.string()));
    ASSERT_TRUE(eventually([&] { return serviceState() == ServiceStatus::Running; }));
    auto status = platform::readSupervisorStatus(services, kVpnServiceName);
    ASSERT_TRUE(status);

    EXPECT_TRUE(StopAndDeleteVpnService(ctx.Host(), ctx.Folders));
    // Exactly thirty waits, after which the service is deleted anyway and its program ended by
    // name.
    EXPECT_EQ(waits.load(), 30);
    EXPECT_TRUE(eventually([&] { return gone(status->main); }));  // ended by name
    EXPECT_TRUE(eventually([&] { return gone(status->supervisor) && serviceForgotten(); }));
}

TEST_F(SetupProcesses, RealServiceRunsUnderTheSupervisorAndStopsWithExitZero) {
    ServiceProgram program;
    fs::permissions(program.dir.path(), fs::perms(0755));
    ::setenv(platform::kTestRootVariable, program.dir.path().c_str(), 1);
    fs::path registry = program.dir.path() / "services";
    fs::path supervisor = copyProgram(fs::path(QUON_RUN_DIR) / platform::kSupervisorProgram,
                                      platform::kSupervisorProgram, program.dir.path());
    auto manager = platform::makeLocalServiceManager(registry, supervisor);
    platform::ServiceConfig config;
    config.name = kVpnServiceName;
    config.program = program.program.string();
    config.arguments = {"--service"};
    ASSERT_EQ(manager->create(config), platform::CreateResult::Created);
    ASSERT_EQ(manager->start(kVpnServiceName), platform::StartResult::Started);
    ASSERT_TRUE(eventually([&] { return manager->query(kVpnServiceName) == ServiceStatus::Running; }))
        << program.log();
    auto status = platform::readSupervisorStatus(registry, kVpnServiceName);
    ASSERT_TRUE(status);
    // Running, and it answers on the port it wrote down.
    fs::path portFile = program.dir.path() / "service.port";
    // Waits until the program has written its port and something listens on it.
    ASSERT_TRUE(eventually([&] {
        std::string text = readWholeFile(portFile);
        return !text.empty() && platform::isTcpPortTaken(std::stoi(text));
    })) << program.log();

    ASSERT_TRUE(manager->stop(kVpnServiceName));
    EXPECT_TRUE(eventually([&] { return manager->query(kVpnServiceName) == ServiceStatus::Stopped; }));
    EXPECT_TRUE(eventually([&] { return gone(status->supervisor); }));
    status = platform::readSupervisorStatus(registry, kVpnServiceName);
    ASSERT_TRUE(status);
    // A last exit of 0 shows the program took the stop as a clean shutdown.
    EXPECT_EQ(status->lastExit, 0) << program.log();
    EXPECT_TRUE(manager->remove(kVpnServiceName));
    EXPECT_FALSE(manager->exists(kVpnServiceName));
}

TEST_F(SetupProcesses, SystemdPathWritesTheUnitAndRunsSystemctl) {
    struct Recorder {
        // The lock keeps the recorded commands and the active flag consistent if the runner is
        // called from more than one thread.
        std::mutex mutex;
        std::vector<std::string> commands;
        bool active = false;
    } rec;
    fs::path units = root / "etc" / "systemd" / "system";
    TestSetupHost::ProcessHooks h;
    h.serviceManager = [&] {
        return platform::makeSystemdServiceManager(units, [&](const std::vector<std::string>& argv) {
            std::lock_guard<std::mutex> lock(rec.mutex);
            std::string line;
            for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
            rec.commands.push_back(line);
            platform::RunResult r;
            r.started = true;
            r.exitCode = 0;
            // Exit 3 is what systemctl is-active reports for a unit that is not active, so the
            // first registration goes on to start it.
            if (argv.size() > 1 && argv[1] == "is-active") r.exitCode = rec.active ? 0 : 3;
            // The stop reads ActiveState once; "inactive" lets it go straight on to disable.
            if (argv.size() > 1 && argv[1] == "show") r.out = "inactive\n";
            return r;
        });
    };
    h.serviceWait = [](std::chrono::milliseconds) {};
    h.serviceAnswered = [](const std::string&) { return true; };
    host.processes = std::move(h);
    // A folder name with a space and a '%': systemd treats '%' in unit files as a specifier, so
    // the unit must double it.
    fs::path folder = root / "Quon 100%";
    fs::create_directories(folder);
    ctx.Folders.InstallFolder = folder.string();
    const std::string unit = "QuonVPNService.service";

    ASSERT_TRUE(RegisterVpnService(ctx, (folder / "QuonService").string()));
    std::string text = readWholeFile(units / unit);
    const std::string escaped = (root / "Quon 100%%").string();
    // Each line must appear whole, between newlines, so a longer line with the same start does not
    // match.
    for (const std::string& line : std::vector<std::string>{"Description=Quon VPN Service", "Type=notify", "ExecStart=\"" + escaped + "/QuonService\" \"--service\"",
          "WorkingDirectory=" + escaped, "Restart=on-failure", "RestartSec=1", "KillSignal=SIGTERM",
          "StartLimitIntervalSec=86400", "StartLimitBurst=4", "WantedBy=multi-user.target"})
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(rec.commands, (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable " + unit,
                                                      "systemctl is-active --quiet " + unit,
                                                      "systemctl start " + unit}));

    rec.commands.clear();
    rec.active = true;  // registered again while it runs
    ASSERT_TRUE(RegisterVpnService(ctx, (folder / "QuonService").string()));
    // While is-active succeeds no start is issued, and the registration still counts as success.
    EXPECT_EQ(rec.commands, (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable " + unit,
                                                      "systemctl is-active --quiet " + unit}));

    rec.commands.clear();
    EXPECT_TRUE(StopAndDeleteVpnService(ctx.Host(), ctx.Folders));
    EXPECT_EQ(rec.commands,
              (std::vector<std::string>{"systemctl stop --no-block " + unit,
                                        "systemctl show --property=ActiveState --value " + unit,
                                        "systemctl disable " + unit, "systemctl daemon-reload"}));
    EXPECT_FALSE(fs::exists(units / unit));

    rec.commands.clear();
    // With no unit file left, the stop returns true without running systemctl at all.
    EXPECT_TRUE(StopAndDeleteVpnService(ctx.Host(), ctx.Folders));  // none left
    EXPECT_TRUE(rec.commands.empty());

    // A path that would break out of its unit line is refused before anything runs.
    EXPECT_FALSE(RegisterVpnService(ctx, (root / "a\nExecStartPre=/bin/evil" / "QuonService").string()));
    EXPECT_FALSE(fs::exists(units / unit));
    EXPECT_TRUE(rec.commands.empty());
}

TEST_F(SetupProcesses, ASecondProcessWithTheSameLockNameIsRefused) {
    // The pid in the name keeps concurrent test runs from sharing a lock.
    const std::string name = "SetupProcessesTest-" + std::to_string(getpid());
    const auto held = CheckSingleInstance(name);
    ASSERT_TRUE(held);
    // While this process holds the lock a child cannot take it and exits 1; a different name is
    // free and gives 0.
    EXPECT_EQ(runInChild([&] { return CheckSingleInstance(name) ? 0 : 1; }), 1);
    EXPECT_EQ(runInChild([&] { return CheckSingleInstance(name + "-other") ? 0 : 1; }), 0);
}

// A test's installation makes no group on the machine: below a test root a
// missing product group stays missing, and the service runs all the same.
TEST_F(SetupProcesses, BelowATestRootNoGroupIsMadeForTheMachine) {
    if (geteuid() != 0) GTEST_SKIP() << "only root makes groups";
    const std::string absent = "quonabsent" + std::to_string(getpid());
    // Makes sure the group is absent before the run, since a group left from an earlier run would
    // hide a group being made.
    platform::deleteGroup(absent);
    // The installation's settings name the group (ProductGroupFor).
    std::ofstream(install / "QuonService.properties") << "files.group=" << absent << "\n";
    useLocalServices();
    fs::path service = stubService("run");
    EXPECT_TRUE(RegisterVpnService(ctx, service.string()));
    EXPECT_TRUE(eventually([&] { return serviceState() == ServiceStatus::Running; }));
    EXPECT_EQ(platform::groupId(absent), std::nullopt);
    EXPECT_TRUE(StopAndDeleteVpnService(ctx.Host(), ctx.Folders));
    platform::deleteGroup(absent);  // had it been made after all
}

// The installer's lock and channel sit in the test root's "/run/quon". A
// second start, as root or as the user who started an elevated installer,
// reaches the running one; another user reaches nothing, and a lock file
// another user planted in the shared "/run/lock" stops nothing.
TEST_F(SetupProcesses, ALaterInstallerReachesTheRunningOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the installer and its user";
    // A shared, sticky lock folder like the machine's, where another user (65534) plants files
    // with the installer's and uninstaller's lock names.
    fs::create_directories(root / "run" / "lock");
    fs::permissions(root / "run" / "lock", fs::perms(01777));
    for (const char* planted : {kInstallerInstanceName, kUninstallerInstanceName}) {
        const fs::path lock = root / "run" / "lock" / (std::string(planted) + ".lock");
        std::ofstream(lock) << "";
        ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(InstallerInstanceFolder(), root / "run" / "quon");
    EXPECT_FALSE(ActivateRunningInstaller());  // none runs yet
    // The planted uninstaller lock file does not stop root from taking its own lock.
    EXPECT_TRUE(CheckSingleInstance(kUninstallerInstanceName)) << "the uninstaller's lock is root's alone too";

    ::setenv("PKEXEC_UID", "65534", 1);  // elevated by "nobody"
    std::atomic<int> activations{0};
    const InstallerInstanceHold held = TakeInstallerInstance([&] { ++activations; });
    ASSERT_EQ(held.state, InstallerInstance::Held);
    ::unsetenv("PKEXEC_UID");
    // A second taker in a child finds the installer already running.
    EXPECT_EQ(runInChild([] { return TakeInstallerInstance({}).state == InstallerInstance::OtherRunning ? 0 : 1; }), 0);
    EXPECT_EQ(runInChild([] { return ActivateRunningInstaller() ? 0 : 1; }), 0);        // root
    EXPECT_EQ(runInChild([] { return ActivateRunningInstaller() ? 0 : 1; }, true), 0);  // its user
    // One activation from root and one from the elevating user.
    EXPECT_TRUE(eventually([&] { return activations.load() == 2; }));
    // Another user, even with the way to the socket opened up, is not served.
    struct stat st {};
    ASSERT_EQ(::lstat((root / "run" / "quon").c_str(), &st), 0);
    // The folder must be root's 0755 and the lock 0600.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat((root / "run" / "quon" / (std::string(kInstallerInstanceName) + ".lock")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The socket is opened to everyone so that only the check of the caller's identity can turn a
    // third user away.
    ASSERT_EQ(::chmod((root / "run" / "quon" / (std::string(kInstallerInstanceName) + ".sock")).c_str(), 0666), 0);
    EXPECT_EQ(runInChild([] {
                  // Exit 2 marks a failed switch to uid and gid 65533; 1 means the activation was
                  // refused, which the test expects.
                  if (setgroups(0, nullptr) != 0 || setgid(65533) != 0 || setuid(65533) != 0) return 2;
                  return ActivateRunningInstaller() ? 0 : 1;
              }),
              1);
    EXPECT_EQ(activations.load(), 2);
}

// A /run/quon that is not root's alone is refused, naming what is wrong
// with the folder rather than the lock file in it.
TEST_F(SetupProcesses, InstallerRefusesARootLockFolderNotRootsAloneNamingWhy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take the installer's lock";
    const fs::path folder = root / "run" / "quon";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"the user's", [&] { fs::create_directories(folder); ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
         "belongs to user 65534, not to root"},
        {"a link", [&] { fs::create_directories(root / "elsewhere"); fs::create_directory_symlink(root / "elsewhere", folder); },
         "is a symbolic link"},
        {"0777", [&] { fs::create_directories(folder); fs::permissions(folder, fs::perms(0777)); }, "(mode 0777)"},
        {"a file", [&] { fs::create_directories(folder.parent_path()); std::ofstream(folder) << ""; }, "is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no folder, so what one case made cannot affect the next.
        fs::remove_all(folder);
        c.make();
        ::testing::internal::CaptureStderr();
        const InstallerInstanceHold hold = TakeInstallerInstance({});
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(hold.state, InstallerInstance::Failed);
        EXPECT_FALSE(hold.lock);
        EXPECT_NE(err.find("the folder \"" + folder.string() + "\" "), std::string::npos) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        // A refused folder must not receive a lock file either.
        EXPECT_FALSE(fs::exists(folder / (std::string(kInstallerInstanceName) + ".lock")));
    }
    fs::remove_all(folder);
}

// As root, before GTK starts: no session bus of its own, no accessibility
// bridge, settings in memory; what the user's programs are started with is
// their own again (a value set before comes back, one unset is dropped).
TEST_F(SetupProcesses, ElevatedRunStartsNoDesktopServiceButTheUsersProgramsGetTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "only a run as root changes its environment";
    // In a child: the environment of this test process stays as it is.
    EXPECT_EQ(runInChild([] {
                  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", 1);
                  ::setenv("GSETTINGS_BACKEND", "memory", 1);
                  for (const char* name : {"NO_AT_BRIDGE", "GIO_USE_VFS"}) ::unsetenv(name);
                  // The returned changes list each variable with its value before the call:
                  // DBUS_SESSION_BUS_ADDRESS had one, NO_AT_BRIDGE and GIO_USE_VFS had none.
                  // GSETTINGS_BACKEND already held "memory", so it is not listed.
                  const std::vector<EnvironmentChange> changed = PrepareElevatedEnvironment();
                  if (changed != std::vector<EnvironmentChange>{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                                                                {"NO_AT_BRIDGE", std::nullopt},
                                                                {"GIO_USE_VFS", std::nullopt}})
                      return 1;
                  const std::pair<const char*, const char*> now[] = {{"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                                                      {"NO_AT_BRIDGE", "1"},
                                                                      {"GSETTINGS_BACKEND", "memory"},
                                                                      {"GIO_USE_VFS", "local"}};
                  // Each return code from 1 to 6 tells which check failed.
                  for (const auto& [name, value] : now)
                      if (!std::getenv(name) || std::string(std::getenv(name)) != value) return 2;
                  if (!PrepareElevatedEnvironment().empty()) return 3;  // once is enough
                  // The user's programs get the recorded values back: the old bus address is set
                  // again and the variables that were unset before are removed.
                  const platform::SpawnOptions user = InvokingUserSpawnOptions(changed);
                  auto has = [](const std::vector<std::string>& list, const std::string& item) {
                      return std::find(list.begin(), list.end(), item) != list.end();
                  };
                  if (!has(user.extraEnv, "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus")) return 4;
                  if (!has(user.removeEnv, "NO_AT_BRIDGE") || !has(user.removeEnv, "GIO_USE_VFS")) return 5;
                  if (has(user.removeEnv, "GSETTINGS_BACKEND")) return 6;  // it was the user's own already
                  return 0;
              }),
              0);
}

TEST_F(SetupProcesses, LaunchGuiAsRootStartsTheProgramAsTheInvokingUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
    copyProgram(STUB_SERVICE, "Quon");  // without "--service" it waits until ended
    ::setenv("SUDO_UID", "65534", 1);
    ::setenv("DISPLAY", ":97", 1);
    // Root's own values, which the user's program must not get.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // XAUTHORITY is restored after the launch, or unset again if it was not set before.
    const char* xauthority = std::getenv("XAUTHORITY");
    const std::string savedXauthority = xauthority ? xauthority : "";
    ::setenv("PATH", ("/root/bin:" + path).c_str(), 1);
    ::setenv("XAUTHORITY", "/root/.Xauthority", 1);
    ::setenv("SUDO_COMMAND", "/opt/setup/Install", 1);
    // Launched with root's PATH, XAUTHORITY and SUDO_COMMAND in place, which the started program
    // must not inherit.
    LaunchGui(ctx.Folders, ctx.ChangedEnvironment);
    ::setenv("PATH", path.c_str(), 1);
    if (xauthority) ::setenv("XAUTHORITY", savedXauthority.c_str(), 1);
    else ::unsetenv("XAUTHORITY");
    ::unsetenv("SUDO_COMMAND");
    pid_t pid = 0;
    ASSERT_TRUE(eventually([&] { return FindProcessIdByName(ctx.Host(), ctx.Folders, "Quon", &pid); }));
    // Real, effective, saved and file-system ids are all 65534.
    EXPECT_EQ(procStatusField(pid, "Uid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(procStatusField(pid, "Gid"), "\t65534\t65534\t65534\t65534");
    // The only supplementary group is 65534; the kernel prints a trailing space after the list.
    EXPECT_EQ(procStatusField(pid, "Groups"), "\t65534 ");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), install);
    // The environment block separates entries with NUL bytes, so an entry wrapped in NULs matches
    // whole entries only.
    std::string env = readWholeFile("/proc/" + std::to_string(pid) + "/environ");
    for (const std::string& entry : {std::string("HOME=/nonexistent"), std::string("DISPLAY=:97"),
                                    std::string("XDG_RUNTIME_DIR=/run/user/65534"), std::string("USER=nobody"),
                                    std::string("PATH=") + kUserPath})
        EXPECT_NE(env.find(std::string(1, '\0') + entry + '\0'), std::string::npos) << entry;
    for (const char* rootOnly : {"SUDO_UID=", "SUDO_COMMAND=", "XAUTHORITY=", "/root/bin"})
        EXPECT_EQ(env.find(rootOnly), std::string::npos) << rootOnly;
    // Any other program of the user's (the help page's opener) runs in the
    // user's home, or in "/" when the account has none.
    EXPECT_EQ(InvokingUserSpawnOptions({}).workingDirectory, "/");
    ::unsetenv("DISPLAY");
}
