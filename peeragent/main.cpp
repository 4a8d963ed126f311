// PeerAgent: links back to the service's peer-link server and serves its
// connect and disconnect requests until the link is gone.
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/LogLimits.h"
#include "common/PeerLink.h"
#include "common/Properties.h"
#include "common/ProtectedValue.h"
#include "peeragent/AgentArgs.h"
#include "peeragent/P2PManager.h"
#include "peeragent/engine/Engine.h"
#include "peeragent/engine/Session.h"
#include "platform/CrashHandler.h"
#include "platform/System.h"
#include "platform/LocalTime.h"
#include "platform/ardcommon/ArdLog.h"
#include "platform/ardcommon/SoftwareType.h"

namespace {

// Started by the service (which names itself in the environment), the agent
// is killed when the service ends, however it ends. False when the service
// has already gone: the agent's parent is then no longer the one named.
bool endWithService() {
    const char* named = std::getenv(kPeerServicePidEnv);
    if (!named) return true;  // started by hand
    const char* end = named + std::strlen(named);
    long service = 0;
    auto [stop, error] = std::from_chars(named, end, service);
    if (error != std::errc() || stop != end || service <= 1) return true;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return true;
    return getppid() == static_cast<pid_t>(service);
}

constexpr const char* kLogFileFormat = "logs/PeerAgent_%Y%m%d_%H%M%S.log";

// The agent's files stay within its share of the logs folder's cap: a full one
// makes way for a new PeerAgent_<time>.log, and the service's clean-up removes
// the older ones. Readable by the product group, as the service's log is.
void setUpLog(ProgramSettings& settings) {
    ArdWLogInit();
    std::string file = platform::localTimeText(std::time(nullptr), kLogFileFormat);
    ArdWDirectoryCreate("logs");
    ArdWLogEnableTimestamp(1);
    ArdWLogSetTimestampFormat(4);
    ArdWLogSetLevel(2);
    for (int module : {0, 1, 4, 5, 6}) ArdWLogEnableModule(1, module);
    const std::string group = StorageProtection::fromSettings(settings).group;
    ArdWLogSetFileGroup(group.c_str());
    // A cap that is no number: the service logs why and keeps its default.
    ArdWLogSetFileLimit(agentLogFileLimit(logMaxTotalBytes(settings).value_or(kDefaultLogMaxTotalBytes)),
                        kLogFileFormat);
    ArdWLogSetFileMode(file.c_str(), ARD_WLOG_FILE_APPEND);
    ArdWLogSetMode(ARD_WLOG_MODE_FILE | ARD_WLOG_MODE_THREAD_ID);
}

}  // namespace

#ifdef QUON_AGENT_TEST_BUILD
// Only the test build of the program (tests/peeragent/agent/): its own limits,
// read from a file beside it.
void applyTestTuning(const std::filesystem::path& programFolder, P2PManagerOptions& options,
                     p2p_session_options& timing);
#endif

int main(int argc, char** argv) {
    if (!endWithService()) return 1;
    AgentArgs args = parseAgentArgs(std::vector<std::string>(argv + 1, argv + argc));

    char softwareType[ARD_SOFTWARE_TYPE_SIZE] = {};
    WinUtilsSoftwareType(softwareType, sizeof softwareType);
    CrashHandler crashes;
    crashes.install(softwareType);  // dumps named <program>_<software type>_<time>.dmp in logs/

    // The program's settings, beside it.
    const std::filesystem::path programFolder = std::filesystem::path(platform::executablePath()).parent_path();
    ProgramSettings programSettings(programFolder / kProgramSettingsFile);

    setUpLog(programSettings);
    if (args.error) {
        ArdWLog(6, 5, "PeerAgent cannot start: %s\n", args.error->c_str());
        std::fprintf(stderr, "PeerAgent cannot start: %s\n", args.error->c_str());
        return 2;
    }

    P2PManagerOptions options;
    if (const char* secret = std::getenv(kPeerSecretEnv)) options.client.headers.emplace_back(kPeerSecretHeader, secret);
    p2p_session_options timing{};  // all 0: the engine's own time-outs
#ifdef QUON_AGENT_TEST_BUILD
    applyTestTuning(programFolder, options, timing);
#endif
    std::unique_ptr<p2p_engine, P2PEngineFree> engine(p2p_engine_new(&timing, nullptr, &programSettings));
    if (!engine) {
        ArdWLog(6, 5, "PeerAgent cannot start: no memory for the session engine\n");
        std::fprintf(stderr, "PeerAgent cannot start: no memory for the session engine\n");
        return 1;
    }

    // The first session's own address carries the NAT type: found now, it is
    // known by the time the first connect comes.
    if (const char* stunHost = std::getenv(kPeerStunHostEnv); stunHost && *stunHost)
        if (p2p_session_prefetch_nat_type(engine->natType.get(), stunHost) != 0)
            ArdWLog(6, 5, "NAT type detection at start not queued\n");

    auto manager = std::make_unique<P2PManager>("127.0.0.1", args.port, engine.get(), std::move(options));
    manager->run();
    std::optional<std::string> linkFailure = manager->linkFailure();
    // The sessions end with the manager; the engine's own threads after them.
    manager.reset();
    engine.reset();
    if (linkFailure) {
        // The same reason stands in the agent's log.
        std::fprintf(stderr, "PeerAgent cannot link to the service: %s\n", linkFailure->c_str());
        return 1;
    }
    return 0;
}
