/*
 * Tests use this in place of the real session engine: ops() fills a p2p_session_ops with static
 * create, start and destroy functions and two lambdas, and create casts params->context back to
 * the FakeEngine. Create copies the script for the session's encryptInfo into a private Ctx that
 * extends stun_ctx. Start arms the timer that drives tick, which moves the owner's stats forward
 * and acts once on the scripted tick. Destroy releases everything the session opened and counts
 * the release. Scripts, recorded ports and tick totals sit in maps behind one mutex, because tick
 * writes them while the test thread reads them; the counters are atomics.
 */
#pragma once
// A scripted stand-in for the engine's operation table; ops() carries this
// object as the operations' context, so each test has its own. Each session follows
// the script registered for its encryptInfo: it ticks on a 1 ms timer of its
// own loop, writing its statistics on every tick (as the engine does), and
// after `ticks` ticks punches (status 7, loop still running, owner told),
// fails (codes set, loop broken) or goes on for ever.
#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "peeragent/engine/Session.h"

// A default-constructed script, which is what any unscripted key gets, ticks for ever with no
// socket. ticks is the 1-based tick on which the end happens: ticks = 3 acts on the third timer
// firing, about 3 ms after start.
struct FakeScript {
    // Tests cast i % 3 to End, so the order Never, Punch, Fail is relied on.
    enum class End { Never, Punch, Fail } end = End::Never;
    enum class Socket { None, Bound, Unreadable } socket = Socket::None;
    int ticks = 1;
    int failureCode = 0;
    int subCode = 0;
    // Copied with strdup into the session's cloud error only when a Fail ends the session; null
    // leaves that field unset.
    const char* cloudErrorResult = nullptr;
    // Written into stats.wanNum on the scripted tick for both Punch and Fail. The device slots are
    // filled in full whatever this holds.
    int wanNum = 0;
    bool createFails = false;
    bool startFails = false;
};

class FakeEngine {
public:
    static constexpr const char* kPeerIp = "10.1.2.3";
    static constexpr int kPeerPort = 51820;
    static constexpr const char* kConfig = R"({"wgConfig":{"interface":{}}})";

    // After reset, any key looked up again falls back to the default never-ending script.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        scripts_.clear();
        ports_.clear();
        ticks_.clear();
        created = destroyed = destroyedWhileRunning = 0;
    }
    // Replaces any earlier script for the key. It affects only sessions created afterwards,
    // because create copies the script.
    void script(const std::string& encryptInfo, FakeScript s) {
        std::lock_guard<std::mutex> lock(mutex_);
        scripts_[encryptInfo] = s;
    }
    // The local port of the last bound socket handed out for encryptInfo.
    int boundPort(const std::string& encryptInfo) {
        std::lock_guard<std::mutex> lock(mutex_);
        // operator[] inserts 0 for a key that never bound a socket, so such a key reads as port 0.
        return ports_[encryptInfo];
    }

    // The ticks of every session of encryptInfo so far: a running session's
    // count grows, a stopped one's stands still.
    int ticks(const std::string& encryptInfo) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Also reads 0 for a key that never ticked, because operator[] inserts it.
        return ticks_[encryptInfo];
    }

    // The table points at this object, so the FakeEngine must outlive every session created
    // through it.
    p2p_session_ops ops() {
        p2p_session_ops o{};
        o.create = &create;
        o.start = &start;
        // Reports done only after tick has set the punched status. A failed session is never done
        // here; it ends by breaking its loop.
        o.isDone = [](stun_ctx* c) { return c && c->status.load() == P2P_STATUS_PUNCHED ? 1 : 0; };
        o.unused = [](stun_ctx*) { return 0; };
        o.destroy = &destroy;
        o.context = this;
        return o;
    }

    // created counts only successful creates. destroyedWhileRunning counts destroys made while the
    // owner's running flag was still set, which every test expects to stay 0.
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> destroyedWhileRunning{0};

private:
    // Deriving from stun_ctx lets start, tick and destroy cast the engine's pointer back. The Ctx
    // owns the timer, the pipe's spare end and its own copy of the script.
    struct Ctx : stun_ctx {
        FakeEngine* fake = nullptr;
        FakeScript script;
        std::string key;
        event* timer = nullptr;
        int tick = 0;
        int spareFd = -1;  // the pipe's other end
    };

    // Returns a copy, so a session keeps the script it started with even if the test rescripts the
    // key.
    FakeScript lookup(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = scripts_.find(key);
        return it == scripts_.end() ? FakeScript{} : it->second;
    }
    void notePort(const std::string& key, int port) {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_[key] = port;
    }

    // When createFails is set, create returns null before anything is allocated or counted.
    // Otherwise it sets punchedSocket to -1 so destroy closes nothing unless a punch opened a
    // socket, and it puts the owner at stage 1.
    static stun_ctx* create(p2p_params* params) {
        FakeEngine& e = *static_cast<FakeEngine*>(params->context);
        FakeScript s = e.lookup(params->texts[P2P_TEXT_ENCRYPT_INFO]);
        if (s.createFails) return nullptr;
        Ctx* c = new Ctx();
        c->fake = &e;
        c->script = s;
        c->key = params->texts[P2P_TEXT_ENCRYPT_INFO];
        c->base = params->base;
        c->texts = params->texts;
        c->owner = params->owner;
        c->punch.punchedSocket = -1;
        c->owner->stats.stage = 1;
        ++e.created;
        return c;
    }

    // When startFails is set, start returns -1 with timer still null, which destroy tolerates.
    // Otherwise the persistent event fires every 1000 µs on the session's base, and event_add's
    // result becomes start's result.
    static int start(stun_ctx* sc) {
        Ctx* c = static_cast<Ctx*>(sc);
        if (c->script.startFails) return -1;
        c->timer = event_new(c->base, -1, EV_PERSIST, &tick, c);
        timeval tv{0, 1000};
        return event_add(c->timer, &tv);
    }

    // Each firing raises the session's own count and mirrors it into sendReadyTimes, so after n
    // ticks sendReadyTimes is n; the key's shared total is raised under the mutex. Only the tick
    // equal to script.ticks acts. A punched session's loop keeps running, and its later ticks only
    // count because c->tick never equals ticks again.
    static void tick(evutil_socket_t, short, void* arg) {
        Ctx* c = static_cast<Ctx*>(arg);
        p2p_stats& st = c->owner->stats;
        st.sendReadyTimes = ++c->tick;
        {
            std::lock_guard<std::mutex> lock(c->fake->mutex_);
            ++c->fake->ticks_[c->key];
        }
        if (c->tick != c->script.ticks) return;
        st.wanNum = c->script.wanNum;
        // Every slot gets 100 + k and 200 + k (slot 2 holds 102 and 202), so tests can tell how
        // many slots and which ones were copied.
        for (int k = 0; k < P2P_STATS_MAX_DEV; ++k) {
            st.devNATType[k] = 100 + k;
            st.devIpNum[k] = 200 + k;
        }
        if (c->script.end == FakeScript::End::Punch) {
            // The socket, peer address and config are written before the status, and the owner is
            // notified last.
            c->punch.punchedSocket = openSocket(c);
            c->punch.peerAddress.sin_family = AF_INET;
            inet_pton(AF_INET, kPeerIp, &c->punch.peerAddress.sin_addr);
            c->punch.peerAddress.sin_port = htons(kPeerPort);
            c->cloud.cloudResponseJson = strdup(kConfig);
            st.stage = 4;
            c->owner->failureCode = 0;
            c->status = P2P_STATUS_PUNCHED;  // the loop goes on until it is broken
            p2p_notify_owner(c->owner);
        } else if (c->script.end == FakeScript::End::Fail) {
            // A failure breaks the loop instead of setting a status, which leaves isDone at 0.
            // failureCode, subCode and the optional cloud error text are left for the owner to
            // read.
            st.stage = 2;
            if (c->script.cloudErrorResult) c->cloud.cloudErrorResult = strdup(c->script.cloudErrorResult);
            c->owner->failureCode = c->script.failureCode;
            c->owner->subCode = c->script.subCode;
            event_base_loopbreak(c->base);
        }
    }

    // None returns -1. Unreadable hands out a pipe's read end, which is not a socket, and keeps
    // the write end in spareFd for destroy to close. Bound binds a UDP socket to loopback port 0
    // so the kernel picks the port, reads that port back with getsockname and records it for
    // boundPort.
    static int openSocket(Ctx* c) {
        switch (c->script.socket) {
        case FakeScript::Socket::None:
            return -1;
        case FakeScript::Socket::Unreadable: {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0) return -1;
            c->spareFd = p[1];
            return p[0];
        }
        case FakeScript::Socket::Bound: {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
            c->fake->notePort(c->key, ntohs(a.sin_port));
            return fd;
        }
        }
        // Reached only for a socket value outside the enum.
        return -1;
    }

    // running is read before anything is freed, so a destroy that comes while the owner is still
    // marked running gets counted. Both cloud strings are freed whether or not they were set,
    // because free(nullptr) does nothing. destroyed is raised through the reference taken before
    // the delete.
    static void destroy(stun_ctx* sc) {
        Ctx* c = static_cast<Ctx*>(sc);
        FakeEngine& e = *c->fake;
        if (c->owner->running.load()) ++e.destroyedWhileRunning;
        if (c->timer) event_free(c->timer);
        if (c->punch.punchedSocket >= 0) close(c->punch.punchedSocket);
        if (c->spareFd >= 0) close(c->spareFd);
        free(c->cloud.cloudResponseJson);
        free(c->cloud.cloudErrorResult);
        delete c;
        ++e.destroyed;
    }

    // Guards the three maps, each keyed by encryptInfo.
    std::mutex mutex_;
    std::map<std::string, FakeScript> scripts_;
    std::map<std::string, int> ports_;
    std::map<std::string, int> ticks_;
};
