#include "peeragent/engine/Engine.h"

#include <new>

#include "platform/ardcommon/ArdHostInfo.h"

extern "C" {

p2p_engine* p2p_engine_new(const p2p_session_options* options, ArdHostInfo* hosts, ProgramSettings* programSettings) {
    p2p_engine* engine = new (std::nothrow) p2p_engine();
    if (!engine) return nullptr;
    if (options) engine->options = *options;
    if (!hosts) {
        engine->ownHosts.reset(new (std::nothrow) ArdHostInfo());
        if (!engine->ownHosts) {
            delete engine;
            return nullptr;
        }
    }
    engine->hosts = hosts ? hosts : engine->ownHosts.get();
    engine->programSettings = programSettings;
    STUN_detect_options_default(&engine->natType.detect);
    return engine;
}

void p2p_engine_free(p2p_engine* engine) {
    if (!engine) return;
    STUN_gnt_stop(engine);
    p2p_feedback_exit(engine);
    delete engine;
}

}  // extern "C"
