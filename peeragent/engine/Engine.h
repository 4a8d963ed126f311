#pragma once
// The session engine of one peer agent: everything its sessions share, in one
// record that the agent's main makes and hands to the task service, which
// passes it to each session (p2p_params). Two engines in one process share
// nothing: each has its own settings, NAT-type worker, statistics reporter,
// peer cache, session options, TLS factory, host cache and clocks.
//
// p2p_engine_new builds the parts and gives each the slice of the engine it
// uses (the clock, the settings, the host cache, the TLS factory); no part
// reaches the engine itself. Only the session and p2p_startup take the whole.
//
// Names: the engine's C vocabulary keeps its C form as written there
// (p2p_engine, stun_ctx, p2p_config, STUN_*, HolePunch_*, udp_punch_*, and the
// session's steps in namespace session: _p2p_dns_request, _p2p_stun_query...),
// and the rest of the engine's C interface (extern "C") takes its part's
// prefix in that form; our own C++ functions are camelCase, types
// PascalCase, constants kName.
//
// Outside the engine stay only the agent's log (a process-wide sink) and
// libevent's thread support, which p2p_startup turns on.
#include <memory>
#include <mutex>

#include "peeragent/engine/EngineClock.h"

class ArdHostInfo;
class ArdSSLManager;
class ProgramSettings;
struct p2p_feedback;
struct p2p_peer_cache;
struct p2p_session_options;
struct p2p_settings;
struct stun_gnt_service;

// The parts' deleters (the parts are complete only in Engine.cpp).
struct P2PEnginePartFree {
    void operator()(ArdHostInfo* p) const;
    void operator()(ArdSSLManager* p) const;
    void operator()(p2p_feedback* p) const;
    void operator()(p2p_peer_cache* p) const;
    void operator()(p2p_session_options* p) const;
    void operator()(p2p_settings* p) const;
    void operator()(stun_gnt_service* p) const;
};
template <typename Part>
using P2PEnginePart = std::unique_ptr<Part, P2PEnginePartFree>;

typedef struct p2p_engine {
    // The clocks every part reads (through a pointer to this member).
    p2p_clock clock{};
    // Each new session takes a copy (stun_ctx::options). Set before the
    // sessions that should see a change are made.
    P2PEnginePart<p2p_session_options> options;
    // The host cache the engine's lookups ask: the one given to
    // p2p_engine_new, else ownHosts.
    ArdHostInfo* hosts = nullptr;
    P2PEnginePart<ArdHostInfo> ownHosts;
    // The TLS objects of the engine's connections (cloud control, statistics),
    // from the factory's context for every host: the system's trusted store
    // plus the settings' extra CA file, handed over before each connection.
    // Nothing outside the engine sets it up.
    P2PEnginePart<ArdSSLManager> tls;
    // The program's settings file, whose TLS settings hold for the engine's
    // connections (TlsSettings.h); null: none.
    ProgramSettings* programSettings = nullptr;
    P2PEnginePart<p2p_settings> settings;
    P2PEnginePart<p2p_peer_cache> peerCache;
    P2PEnginePart<stun_gnt_service> natType;
    P2PEnginePart<p2p_feedback> feedback;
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
