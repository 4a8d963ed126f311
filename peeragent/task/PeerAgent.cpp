/*
 * Runs punch sessions keyed by their encryptInfo text, each with its own libevent loop on its own
 * thread, and reports each outcome through the request's callback. A single monitor worker wakes
 * on session notices, new entries or its next deadline, and finishes entries that are done, failed
 * or past the time limit. Each finish stops and joins the loop, builds event tracking, drops the
 * session and queues the answer under sessionMutex. deliverAnswers later calls the callbacks with
 * that lock released. runP2PTask and stopP2PTask also drain the queue, so replaced or stopped
 * entries are answered at once.
 */
#include "peeragent/task/PeerAgent.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/ardcommon/ArdLog.h"
#include "platform/ardcommon/ArdTime.h"

namespace {

constexpr int kLogModule = 0;
constexpr int kLogLevel = 2;

// Releases everything a session object holds; runs when the last share goes.
void releaseSession(p2p_obj_s* obj) {
    if (!obj) return;
    // destroy runs only on a handle that was made; the texts and the event base are freed after
    // it.
    if (obj->handle && obj->p2p_ops.destroy) obj->p2p_ops.destroy(obj->handle);
    obj->handle = nullptr;
    p2p_free_texts(obj);
    if (obj->base) event_base_free(obj->base);
    delete obj;
}

// The local port of a socket, or -1 when it cannot be read.
int localPort(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    // Both address families are read, so the port is found whether the punched socket is IPv4 or
    // IPv6.
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return -1;
}

}  // namespace

// A given clock replaces steady_clock::now for every time-limit check.
PeerAgent::PeerAgent(p2p_engine* engine, std::chrono::steady_clock::duration limit, const p2p_session_ops* ops,
                     Clock clock, std::chrono::steady_clock::duration checkEvery)
    : engine_(engine),
      limit_(limit),
      checkEvery_(checkEvery),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
    if (ops)
        ops_ = *ops;
    else
        p2p_session_ops_fill(&ops_);
    // One worker runs monitorTasks for the agent's whole life. monitorRunning is set before the
    // task is queued, so its loop does not exit at once.
    monitorPool.emplace(1);
    monitorRunning = true;
    (void)monitorPool->enqueue([this] { monitorTasks(); });
}

PeerAgent::~PeerAgent() {
    // The monitor is stopped and joined before sessionMutex is taken here, so no pass can run on
    // entries being torn down.
    monitorRunning = false;
    wakeMonitor();
    monitorPool.reset();  // the monitor finishes its pass; its worker is joined
    std::lock_guard<std::mutex> lock(sessionMutex);
    // Open entries go unanswered; every session loop is ended and joined
    // before its object is released.
    for (auto& [key, entry] : sessions) stopLoop(entry);
    sessions.clear();
    answers.clear();
}

// The thread holds its own share of the session, so the object outlives a finish that drops the
// table's share while the loop still runs.
void PeerAgent::eventThread(std::shared_ptr<p2p_obj_s> session) {
    ArdWLog(kLogModule, kLogLevel, "%s:%d  event thread started\n", "_p2p_event_thread", __LINE__);
    event_base_dispatch(session->base);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  event thread exit\n", "_p2p_event_thread", __LINE__);
    // running is cleared before the owner is notified, so a monitor pass woken by the notice finds
    // the loop ended.
    session->running = 0;
    p2p_notify_owner(session.get());
    session.reset();
}

P2PSumbitResult PeerAgent::runP2PTask(const P2PTaskRequest& request, P2PTaskDone done) {
    P2PSumbitResult result = startSession(request, std::move(done));
    deliverAnswers();  // the replaced entry's, if any
    return result;
}

P2PSumbitResult PeerAgent::startSession(const P2PTaskRequest& request, P2PTaskDone done) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    // An older entry under the same encryptInfo is finished as replaced before the new one is
    // made; its answer waits in the queue for runP2PTask.
    if (auto it = sessions.find(request.encryptInfo); it != sessions.end()) completeFailure(it, P2P_TASK_REPLACED);

    // Each failure return below drops the only share of session, and its deleter releases whatever
    // was made so far. done is not called; the caller learns of the failure from the result.
    P2PSumbitResult failed{P2P_TASK_START_FAILED};
    if (p2p_startup(engine_) < 0) return failed;

    std::shared_ptr<p2p_obj_s> session(new p2p_obj_s(), releaseSession);
    session->base = event_base_new();
    if (!session->base) return failed;
    const std::string* texts[P2P_TEXT_COUNT] = {&request.stunUrl,  &request.iceCloudUrl, &request.iceCloudUrl,
                                                &request.clientId, &request.deviceType,  &request.encryptInfo};
    for (int i = 0; i < P2P_TEXT_COUNT; ++i) {
        session->texts[i] = strdup(texts[i]->c_str());
        if (!session->texts[i]) return failed;
    }
    session->p2p_ops = ops_;
    // The session wakes the monitor through this static function, with the agent as its argument.
    session->notify = &PeerAgent::wakeMonitorOf;
    session->notifyArg = this;
    p2p_params params{session->base, session->texts, session.get(), engine_, ops_.context};
    // A missing create leaves the handle null, and the start then fails just as it does after a
    // failed create.
    session->handle = session->p2p_ops.create ? session->p2p_ops.create(&params) : nullptr;
    if (!session->handle) return failed;
    if (session->p2p_ops.start(session->handle) < 0) return failed;

    session->running = 1;
    std::thread loop;
    try {
        // std::thread reports a failed start as std::system_error; its code is kept in
        // failureCode.
        loop = std::thread(&PeerAgent::eventThread, session);
    } catch (const std::system_error& e) {
        session->running = 0;
        session->failureCode = e.code().value();
        ArdWLog(kLogModule, kLogLevel, "%s:%d  (ctx: %p). failed to create thread\n", "PeerAgent::runP2PTask",
                __LINE__, static_cast<void*>(session->handle));
        return failed;
    }

    P2PTaskEntry entry;
    entry.session = std::move(session);
    entry.startedAt = clock_();
    entry.loopThread = std::move(loop);
    entry.done = std::move(done);
    // Any entry under this key was already erased above, so this adds the new entry.
    sessions.insert_or_assign(request.encryptInfo, std::move(entry));
    wakeMonitor();  // a new time limit to watch
    return {P2P_TASK_OK};
}

P2PSumbitResult PeerAgent::stopP2PTask(const std::string& encryptInfo) {
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        // An unknown encryptInfo is not an error: the stop still returns P2P_TASK_OK.
        if (auto it = sessions.find(encryptInfo); it != sessions.end()) completeFailure(it, P2P_TASK_STOPPED);
    }
    deliverAnswers();
    return {P2P_TASK_OK};
}

void PeerAgent::deliverAnswers() {
    std::vector<std::pair<P2PTaskDone, P2PRequestResult>> ready;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        // Swapping under the lock and calling outside it lets a callback call runP2PTask or
        // stopP2PTask without deadlocking on sessionMutex.
        ready.swap(answers);
    }
    for (auto& [done, result] : ready)
        if (done) done(std::move(result));
}

void PeerAgent::wakeMonitor() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        // The flag makes a wake sent while the monitor is busy in a pass take effect at its next
        // wait instead of being lost.
        wakePending = true;
    }
    wake.notify_one();
}

void PeerAgent::wakeMonitorOf(void* self) { static_cast<PeerAgent*>(self)->wakeMonitor(); }

void PeerAgent::monitorTasks() {
    while (monitorRunning) {
        auto next = monitorPass();
        deliverAnswers();
        std::unique_lock<std::mutex> lock(wakeMutex);
        auto woken = [this] { return wakePending || !monitorRunning; };
        // With no running session, next is max and the monitor sleeps until woken; otherwise it
        // also wakes at the nearest deadline.
        if (next == std::chrono::steady_clock::duration::max())
            wake.wait(lock, woken);
        else
            wake.wait_for(lock, next, woken);
        // A wake that came during the pass made the wait return at once; clearing the flag here
        // consumes it.
        wakePending = false;
    }
}

std::chrono::steady_clock::duration PeerAgent::monitorPass() {
    using Duration = std::chrono::steady_clock::duration;
    std::lock_guard<std::mutex> lock(sessionMutex);
    Duration next = Duration::max();
    for (auto it = sessions.begin(); it != sessions.end();) {
        P2PTaskEntry& entry = it->second;
        p2p_obj_s* obj = entry.session.get();
        if (!obj) {
            it = completeFailure(it, P2P_TASK_NO_SESSION);
            continue;
        }
        // Running and not done is checked against the limit; every other case is finished in this
        // pass.
        bool done = obj->p2p_ops.isDone(obj->handle) != 0;
        if (obj->running.load() && !done) {
            Duration ran = clock_() - entry.startedAt;
            if (ran > limit_) {
                it = completeFailure(it, P2P_TASK_TIMEOUT);
                continue;
            }
            // Exactly the limit is not past it: look again just after.
            next = std::min({next, checkEvery_, limit_ - ran + std::chrono::milliseconds(1)});
            ++it;
            continue;
        }
        // The loop is stopped (and joined) before the context is read.
        stopLoop(entry);
        stun_ctx* ctx = obj->handle;
        if (done) {
            PunchResult punch;
            // A negative punched socket skips the port lookup.
            int fd = ctx->punch.punchedSocket;
            if (fd >= 0) {
                punch.listenPort = localPort(fd);
                if (punch.listenPort < 0) {
                    it = completeFailure(it, P2P_TASK_PORT_UNREADABLE);
                    continue;
                }
            }
            char ip[INET_ADDRSTRLEN] = "";
            // INET_ADDRSTRLEN holds any dotted IPv4 text with its terminator; the port is
            // converted to host order.
            inet_ntop(AF_INET, &ctx->punch.peerAddress.sin_addr, ip, sizeof ip);
            punch.endPointAddress = ip;
            punch.endPointPort = ntohs(ctx->punch.peerAddress.sin_port);
            if (ctx->cloud.cloudResponseJson) punch.cloudResponseJson = ctx->cloud.cloudResponseJson;
            it = completeSuccess(it, std::move(punch));
        } else {
            int sub = obj->subCode.load();
            // A negative subCode wins; otherwise failureCode is used, which a failed thread start
            // also sets.
            int code = sub < 0 ? sub : obj->failureCode.load();
            // ctx may be null, and then no cloud error text is added.
            it = completeFailureWithCloudError(it, code, ctx ? ctx->cloud.cloudErrorResult : nullptr);
        }
    }
    return next;
}

PeerAgent::Table::iterator PeerAgent::completeSuccess(Table::iterator it, PunchResult punch) {
    P2PRequestResult result;
    result.errorCode = P2P_TASK_OK;
    result.punchResult = std::move(punch);
    return finish(it, std::move(result));
}

PeerAgent::Table::iterator PeerAgent::completeFailure(Table::iterator it, int code) {
    P2PRequestResult result;
    result.errorCode = code;
    return finish(it, std::move(result));
}

PeerAgent::Table::iterator PeerAgent::completeFailureWithCloudError(Table::iterator it, int code,
                                                                    const char* errorText) {
    P2PRequestResult result;
    result.errorCode = code;
    if (errorText) result.cloudErrorResult = std::string(errorText);
    return finish(it, std::move(result));
}

PeerAgent::Table::iterator PeerAgent::finish(Table::iterator it, P2PRequestResult result) {
    P2PTaskEntry& entry = it->second;
    // The loop is joined first, so the stats read below are no longer being written.
    stopLoop(entry);
    result.eventTracking = buildEventTracking(result.errorCode, entry);
    // The last share goes here (the loop has let go of its own): the engine
    // closes the punched socket before the answer is out, so the port is free
    // for the tunnel as soon as the answer arrives.
    entry.session.reset();
    // Handed out once the table's lock is let go (deliverAnswers).
    answers.emplace_back(std::move(entry.done), std::move(result));
    // erase returns the next entry, which the monitor's loop continues with.
    return sessions.erase(it);
}

std::optional<nlohmann::json> PeerAgent::buildEventTracking(int code, const P2PTaskEntry& entry) const {
    if (!entry.session) return std::nullopt;
    const p2p_stats& s = entry.session->stats;
    EventTracking t;
    t.errorCode = code;
    t.stage = s.stage;
    t.startTime = s.startTime;
    // endTime is the finish time in milliseconds, taken now rather than from the session's stats.
    t.endTime = static_cast<uint64_t>(ArdTimeCurrentTimeMSec());
    t.getStunIpTime = s.getStunIpTime;
    t.getAddressTime = s.getAddressTime;
    t.getNatTypeTime = s.getNatTypeTime;
    t.prepareP2PReqTime = s.prepareP2PReqTime;
    t.prepareP2PRespTime = s.prepareP2PRespTime;
    t.sendReadyTimes = s.sendReadyTimes;
    t.prepareReadyTime = s.prepareReadyTime;
    t.punchStartTime = s.punchStartTime;
    t.punchStopTime = s.punchStopTime;
    t.punchType = s.punchType;
    t.appNATType = s.appNATType;
    t.ipNum = s.ipNum;
    t.wanNum = s.wanNum;
    // Per-peer values are copied only up to the smaller of the two array bounds.
    for (int k = 0; k < EventTracking::kMaxPeers && k < P2P_STATS_MAX_DEV; ++k) {
        t.devNATType[k] = s.devNATType[k];
        t.devIpNum[k] = s.devIpNum[k];
    }
    t.devImplVersion = s.devImplVersion;
    return nlohmann::json(t);
}

void PeerAgent::stopLoop(P2PTaskEntry& entry) {
    // A thread that was never started or has already been joined needs no stop, so stopLoop can
    // run more than once on an entry, as it does in monitorPass and then in finish.
    if (!entry.loopThread.joinable()) return;
    // A break asked for before the loop has begun is forgotten when it
    // begins, so ask again until the thread reports the loop has ended.
    while (entry.session && entry.session->running.load()) {
        event_base_loopbreak(entry.session->base);
        // Each break is followed by up to 10 checks 1 ms apart before the break is sent again.
        for (int i = 0; i < 10 && entry.session->running.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    entry.loopThread.join();
}
