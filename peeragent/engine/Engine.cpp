/*
 * Creates and destroys a p2p_engine. p2p_engine_new allocates every part with non-throwing new and
 * points the parts at the engine's clock, settings, host cache and TLS manager. If any allocation
 * fails it deletes the half-built engine, and the unique_ptr members free whatever was already
 * made. The deleters are defined here, where the part types are complete. p2p_engine_free stops
 * the NAT-type worker and ends the feedback part before the delete frees the parts.
 */
#include "peeragent/engine/Engine.h"

#include <new>

#include "peeragent/engine/EngineSettings.h"
#include "peeragent/engine/NatTypeService.h"
#include "peeragent/engine/PeerCache.h"
#include "peeragent/engine/Session.h"
#include "peeragent/engine/StatsReporter.h"
#include "platform/ardcommon/ArdHostInfo.h"
#include "platform/ardcommon/ArdSSLManager.h"
#include "platform/ardcommon/ArdTime.h"

void P2PEnginePartFree::operator()(ArdHostInfo* p) const { delete p; }
void P2PEnginePartFree::operator()(ArdSSLManager* p) const { delete p; }
void P2PEnginePartFree::operator()(p2p_feedback* p) const { delete p; }
void P2PEnginePartFree::operator()(p2p_peer_cache* p) const { delete p; }
void P2PEnginePartFree::operator()(p2p_session_options* p) const { delete p; }
void P2PEnginePartFree::operator()(p2p_settings* p) const { delete p; }
void P2PEnginePartFree::operator()(stun_gnt_service* p) const { delete p; }

namespace {

template <typename Part>
bool make(P2PEnginePart<Part>& part) {
    // Value-initialized; a failed allocation leaves a null pointer, and make then returns false.
    part.reset(new (std::nothrow) Part());
    return part != nullptr;
}

}  // namespace

extern "C" {

p2p_engine* p2p_engine_new(const p2p_session_options* options, ArdHostInfo* hosts, ProgramSettings* programSettings) {
    p2p_engine* engine = new (std::nothrow) p2p_engine();
    if (!engine) return nullptr;
    // Set before any part is given a pointer to it, so every pointer handed out below reads these
    // two functions.
    engine->clock = {&ArdTimeCurrentTimeMSec, &ArdTimeTickCount};
    // Stops at the first part that fails; ownHosts is made only when no host cache is passed in.
    if (!make(engine->options) || !make(engine->tls) || !make(engine->settings) || !make(engine->peerCache) ||
        !make(engine->natType) || !make(engine->feedback) || (!hosts && !make(engine->ownHosts))) {
        delete engine;
        return nullptr;
    }
    if (options) *engine->options = *options;
    engine->hosts = hosts ? hosts : engine->ownHosts.get();
    engine->programSettings = programSettings;

    // Each part gets the slice of the engine it uses.
    engine->settings->clock = &engine->clock;
    engine->peerCache->clock = &engine->clock;
    engine->natType->clock = &engine->clock;
    engine->natType->settings = engine->settings.get();
    STUN_detect_options_default(&engine->natType->detect);
    p2p_feedback& feedback = *engine->feedback;
    feedback.settings = engine->settings.get();
    feedback.hosts = engine->hosts;
    feedback.tls = engine->tls.get();
    feedback.programSettings = programSettings;
    return engine;
}

void p2p_engine_free(p2p_engine* engine) {
    if (!engine) return;
    STUN_gnt_stop(engine->natType.get());
    p2p_feedback_exit(engine->feedback.get());
    delete engine;
}

}  // extern "C"
