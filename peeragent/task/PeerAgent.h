#pragma once
// The peer agent's task service: one session of the engine per connect
// request, kept in a table keyed by the request's encryptInfo and watched by
// one monitor thread, which turns each session's end into exactly one
// P2PRequestResult handed to the request's completion. No thread waits for an
// answer: the completion runs on the thread that ended the entry (the monitor,
// or the caller of runP2PTask / stopP2PTask), outside the table's lock.
//
// Every session's event loop runs on a thread of its own. Finishing an entry
// breaks that loop and joins its thread before the session's statistics and
// sockets are read, so an answer never races the loop and no session thread
// outlives the task service.
//
// The monitor sleeps until something happens: a session's loop ends, the
// engine reports a session done (p2p_notify_owner), a session is added, or the
// first time limit falls due. With sessions running it also looks at least
// every `checkEvery`; with none it does not wake at all.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/P2PMessages.h"
#include "common/ThreadPool.h"
#include "peeragent/engine/Engine.h"
#include "peeragent/engine/Session.h"

// Result codes of the task service (errorCode of the answer).
enum P2PTaskCode {
    P2P_TASK_OK = 0,
    P2P_TASK_START_FAILED = -1,
    P2P_TASK_TIMEOUT = -1000002,
    P2P_TASK_PORT_UNREADABLE = -1000003,
    P2P_TASK_STOPPED = -1000004,
    P2P_TASK_REPLACED = -1000005,
    P2P_TASK_NO_SESSION = -1000006,
};

// Receives the one answer of a connect. It must not throw; it runs without
// the table's lock, so it may start or stop sessions itself.
using P2PTaskDone = std::function<void(P2PRequestResult)>;

struct P2PTaskEntry {
    std::shared_ptr<p2p_obj_s> session;
    P2PTaskDone done;
    std::chrono::steady_clock::time_point startedAt;
    std::thread loopThread;  // the session's event loop; joined when the entry finishes
};

struct P2PSumbitResult {
    int code = 0;  // 0 or -1
};

class PeerAgent {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // engine: the engine whose sessions this service runs; it must outlive
    // the service. limit: how long a session may run before it is answered
    // -1000002. ops: the engine's operations (null: the real engine). clock:
    // the monitor's steady clock (null: std::chrono::steady_clock).
    // checkEvery: the monitor's longest sleep while sessions run.
    explicit PeerAgent(p2p_engine* engine, std::chrono::steady_clock::duration limit = std::chrono::seconds(60),
                       const p2p_session_ops* ops = nullptr, Clock clock = nullptr,
                       std::chrono::steady_clock::duration checkEvery = std::chrono::seconds(1));
    ~PeerAgent();
    PeerAgent(const PeerAgent&) = delete;
    PeerAgent& operator=(const PeerAgent&) = delete;

    // Starts a session for the request; an earlier one of the same
    // encryptInfo is answered -1000005 first (before this returns). code 0:
    // `done` gets the session's answer once, later; code -1: the session
    // could not start and `done` is dropped uncalled. Entries still open when
    // the service ends are dropped uncalled too.
    P2PSumbitResult runP2PTask(const P2PTaskRequest& request, P2PTaskDone done);
    // Ends the session of that encryptInfo, if any, with -1000004 (answered
    // before this returns). Always code 0.
    P2PSumbitResult stopP2PTask(const std::string& encryptInfo);

    // The event loop of one session; `running` goes to 0 when it ends.
    static void eventThread(std::shared_ptr<p2p_obj_s> session);

private:
    using Table = std::unordered_map<std::string, P2PTaskEntry>;

    P2PSumbitResult startSession(const P2PTaskRequest& request, P2PTaskDone done);
    void monitorTasks();
    // One pass over the table; the time until the next pass is due (max(): none).
    std::chrono::steady_clock::duration monitorPass();
    void wakeMonitor();
    static void wakeMonitorOf(void* self);
    Table::iterator completeSuccess(Table::iterator it, PunchResult punch);
    Table::iterator completeFailure(Table::iterator it, int code);
    Table::iterator completeFailureWithCloudError(Table::iterator it, int code, const char* errorText);
    Table::iterator finish(Table::iterator it, P2PRequestResult result);
    std::optional<nlohmann::json> buildEventTracking(int code, const P2PTaskEntry& entry) const;
    static void stopLoop(P2PTaskEntry& entry);
    // Hands out the answers of the entries finished so far; without sessionMutex.
    void deliverAnswers();

    std::optional<ThreadPool> monitorPool;
    std::mutex sessionMutex;
    std::atomic<bool> monitorRunning{false};
    Table sessions;
    // Answers of finished entries, not yet handed out (under sessionMutex).
    std::vector<std::pair<P2PTaskDone, P2PRequestResult>> answers;

    // The monitor's wake-up. Never taken together with sessionMutex by a
    // session's loop thread, which the monitor may be waiting for.
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool wakePending = false;  // under wakeMutex

    p2p_engine* const engine_;
    const std::chrono::steady_clock::duration limit_;
    const std::chrono::steady_clock::duration checkEvery_;
    p2p_session_ops ops_{};
    const Clock clock_;
};
