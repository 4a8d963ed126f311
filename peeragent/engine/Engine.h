#pragma once
// The session engine of one peer agent: everything its sessions share, in one
// record that the agent's main makes and hands to the task service, which
// passes it to each session (p2p_params). Two engines in one process share
// nothing: each has its own settings, NAT-type worker, statistics reporter,
// peer cache, session options, TLS factory, host cache and clocks.
//
// Outside the engine stay only the agent's log (a process-wide sink) and
// libevent's thread support, which p2p_startup turns on.
#include <memory>
#include <mutex>

#include "peeragent/engine/EngineSettings.h"
#include "peeragent/engine/NatTypeService.h"
#include "peeragent/engine/PeerCache.h"
#include "peeragent/engine/Session.h"
#include "peeragent/engine/StatsReporter.h"
#include "platform/ardcommon/ArdHostInfo.h"
#include "platform/ardcommon/ArdSSLManager.h"
#include "platform/ardcommon/ArdTime.h"

class ProgramSettings;

// The engine's clocks, in milliseconds: wall time since the epoch (peer
// cache, statistics times) and a monotonic tick (deadlines, validity of
// learnt hosts). Tests set their own before the engine's threads start.
typedef struct p2p_clock {
    long long (*wallMs)(void);
    long long (*tickMs)(void);
} p2p_clock;

typedef struct p2p_engine {
    // Each new session takes a copy (stun_ctx::options). Set before the
    // sessions that should see a change are made.
    p2p_session_options options{};
    // The host cache the engine's lookups ask: the one given to
    // p2p_engine_new, else ownHosts.
    ArdHostInfo* hosts = nullptr;
    std::unique_ptr<ArdHostInfo> ownHosts;
    // The TLS objects of the engine's connections (cloud control, statistics).
    ArdSSLManager tls;
    p2p_clock clock{&ArdTimeCurrentTimeMSec, &ArdTimeTickCount};
    // The program's settings file, whose TLS settings hold for the engine's
    // connections (TlsSettings.h); null: none.
    ProgramSettings* programSettings = nullptr;
    p2p_settings settings;
    p2p_peer_cache peerCache;
    stun_gnt_service natType;
    p2p_feedback feedback;
    std::once_flag startup;  // p2p_startup's once-only part
} p2p_engine;

extern "C" {

// A new engine. options null, and fields of 0, keep the built-in values;
// hosts null: a cache of the engine's own; programSettings: kept, not owned
// (may be null). Starts no thread (p2p_startup does). Null when out of memory.
p2p_engine* p2p_engine_new(const p2p_session_options* options, ArdHostInfo* hosts, ProgramSettings* programSettings);
// Ends the engine's threads (the NAT-type worker after a detection under
// way, the statistics reporter) and frees it. Destroy every session of the
// engine first. Null is ignored.
void p2p_engine_free(p2p_engine* engine);

}  // extern "C"

// Frees an engine when it goes out of scope.
struct P2PEngineFree {
    void operator()(p2p_engine* engine) const { p2p_engine_free(engine); }
};
