/*
 * Runs a session's life cycle on its loop thread: create builds the context from the parameters
 * and the engine's options, start looks up the control host, and each look-up answer comes back in
 * _p2p_dns_cb. That callback stores the address in addr4 or addr6 and then either connects the
 * control host over TCP (control look-up, or any look-up of the session phase) or starts discovery
 * (the STUN look-up). Before each step, failureCode is set to that step's stage, so a stop leaves
 * the step in progress behind. Every stop only breaks the loop; destroy frees everything after the
 * loop has ended.
 */
#include "peeragent/engine/Session.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>

#include "peeragent/engine/Engine.h"
#include "peeragent/engine/EngineSettings.h"
#include "peeragent/engine/NatTypeService.h"
#include "peeragent/engine/PeerCache.h"
#include "peeragent/engine/SessionSteps.h"
#include "peeragent/engine/StatsReporter.h"
#include "peeragent/engine/StunMessage.h"
#include "platform/ardcommon/ArdLog.h"

namespace {

constexpr int kDetectDeadlineMs = 5000;
constexpr int kStunTimeoutMs = 1000;
constexpr int kNatTypeWaitMs = 5000;
constexpr int kPollIntervalMs = 1000;

// The engine's options with the built-in value for every field of 0.
p2p_session_options resolvedOptions(const p2p_session_options& given) {
    // Zero and negative values both fall back: a given stunTimeoutMs of -5 becomes 1000.
    auto pick = [](int v, int dflt) { return v > 0 ? v : dflt; };
    p2p_session_options o = given;
    o.detectDeadlineMs = pick(given.detectDeadlineMs, kDetectDeadlineMs);
    o.stunTimeoutMs = pick(given.stunTimeoutMs, kStunTimeoutMs);
    o.natTypeWaitMs = pick(given.natTypeWaitMs, kNatTypeWaitMs);
    o.detectPort = pick(given.detectPort, STUN_DEFAULT_PORT);
    o.pollIntervalMs = pick(given.pollIntervalMs, kPollIntervalMs);
    return o;  // the punch fills its own values in
}


}  // namespace

namespace session {

// Stats times are wall-clock ms from the engine's clock.
long long now(const stun_ctx* ctx) { return ctx->engine->clock.wallMs(); }

// A null context gives null stats; every caller checks for it.
p2p_stats* statsOf(stun_ctx* ctx) { return p2p_get_stats(ctx ? ctx->owner : nullptr); }

void setFailure(stun_ctx* ctx, int code) { p2p_set_failure(ctx->owner, code); }

// Returns "" when the text table or the entry is null, so callers can log or compare without
// checks.
const char* textOf(stun_ctx* ctx, int index) {
    const char* t = ctx->texts ? ctx->texts[index] : nullptr;
    return t ? t : "";
}

// Copies at most size-1 bytes and always terminates: size 4 and "abcdef" give "abc"; a null src
// gives "".
void copyText(char* dst, size_t size, const char* src) {
    if (size == 0) return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

void ipText(const struct sockaddr_in* a, char* out, size_t size) {
    // When the text does not fit, the output is left empty rather than undefined.
    if (!inet_ntop(AF_INET, &a->sin_addr, out, static_cast<socklen_t>(size))) copyText(out, size, "");
}

void freeControlConn(stun_ctx* ctx) {
    if (!ctx->controlConn) return;
    // The descriptor is read before freeing, because the buffered socket does not close it itself;
    // it is closed here last.
    evutil_socket_t fd = bufferevent_getfd(ctx->controlConn);
    // Off the loop now: freeing may finish later, after the socket is closed.
    bufferevent_disable(ctx->controlConn, EV_READ | EV_WRITE);
    bufferevent_free(ctx->controlConn);
    ctx->controlConn = nullptr;
    if (fd >= 0) close(fd);
}

// Nulls the pointer, so a second call on the same slot does nothing.
void freeEvent(struct event** ev) {
    if (*ev) {
        event_free(*ev);
        *ev = nullptr;
    }
}

void freeSsl(stun_ctx* ctx) {
    if (ctx->ssl) {
        SSL_free(ctx->ssl);
        ctx->ssl = nullptr;
    }
}


// ---- life cycle: host look-ups, phase change (loop thread) -------------------------

static void _p2p_dns_cb(const struct addrinfo* result, void* arg);

int _p2p_dns_request(stun_ctx* ctx, const char* text) {
    int status = ctx->status.load();
    bool control = status == P2P_STATUS_QUERY_CONTROL;
    // The status picks the slot and port: looking up the control host uses controlLookup and 443;
    // any other status uses stunLookup and 3478.
    evaddrinfo_req** slot = control ? &ctx->controlLookup : &ctx->stunLookup;
    if (p2p_dns_request_start(ctx->engine->hosts, ctx, ctx->base, text ? text : "", control ? "443" : "3478",
                              _p2p_dns_cb, ctx, slot) != 0) {
        // A connect-sent status also counts as the control side, for the start-failure code.
        bool controlCode = status == P2P_STATUS_QUERY_CONTROL || status == P2P_STATUS_CONNECT_SENT;
        setFailure(ctx, controlCode ? P2P_ERR_CONTROL_LOOKUP_START : P2P_ERR_STUN_LOOKUP_START);
        return -1;
    }
    return 0;
}

// Status goes back to QUERY_CONTROL so the next look-up uses the control slot and port 443. The
// connection is freed before the TLS object, since the TLS buffered socket asks that object for
// its socket.
void switchToSessionPhase(stun_ctx* ctx) {
    ctx->phase = P2P_PHASE_SESSION;
    ctx->status = P2P_STATUS_QUERY_CONTROL;
    freeEvent(&ctx->connectTimer);
    freeControlConn(ctx);
    freeSsl(ctx);
}

int _p2p_on_query_host_success(stun_ctx* ctx, const char* hostText) {
    // Marked as the STUN look-up before anything else, so any failure below reports that stage.
    setFailure(ctx, P2P_STAGE_STUN_LOOKUP);
    char host[P2P_ADDRESS_TEXT_SIZE];
    copyText(host, sizeof host, hostText);
    // The HTTPS port is no STUN port: without it the STUN default applies.
    char* https = strstr(host, ":443");
    // Only a trailing ":443" is cut: "h:443" becomes "h", while "h:4430" stays, because the
    // character after ":443" is not the end.
    if (https && https[4] == '\0') *https = '\0';
    SLOG(ctx, "got service host '%s'", host);

    // The host is stored as stun_host in the engine's settings, where a later discovery without a
    // usable host looks it up (p2p_config_get_stun_host).
    cJSON* setting = cJSON_CreateObject();
    if (setting && cJSON_AddStringToObject(setting, "stun_host", host)) {
        char* json = cJSON_PrintUnformatted(setting);
        if (json) {
            p2p_config(ctx->engine->settings.get(), json);
            cJSON_free(json);
        }
    }
    cJSON_Delete(setting);

    // Each STUN look-up starts again from the first time-out.
    ctx->stunTimeout = ctx->options.stunTimeoutMs;
    // Set before the request so _p2p_dns_request chooses the STUN slot and port.
    ctx->status = P2P_STATUS_QUERY_STUN;
    return _p2p_dns_request(ctx, host);
}

void _p2p_get_nat_type_cb(p2p_settings* settings, int natType, void* arg) {
    // The session may be gone by now: only its address is used, for the log.
    ArdWLog(kLogModule, kLogLevel, "%s:%d  [stun_ctx: %p]NAT type: %d(%#x)\n", __func__, __LINE__, arg, natType,
            static_cast<unsigned>(natType));
    char json[48];
    // Only the low four bits are stored (0x13 gives 3); the log above shows the full value. 48
    // bytes hold the longest result, {"nat_type":15}.
    snprintf(json, sizeof json, "{\"nat_type\":%d}", natType & 0xF);
    p2p_config(settings, json);
}

static void _p2p_dns_cb(const struct addrinfo* result, void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    int status = ctx->status.load();
    int phase = ctx->phase.load();
    // A null result is a failed look-up; the failure code follows the status, then the session
    // stops.
    if (!result) {
        bool control = status == P2P_STATUS_QUERY_CONTROL || status == P2P_STATUS_CONNECT_SENT;
        setFailure(ctx, control ? P2P_STAGE_CONTROL_LOOKUP : P2P_STAGE_STUN_LOOKUP);
        ArdWLog(kLogModule, kLogLevel, "%s:%d  [stun_ctx: %p]dns query failed, stun status: %d\n", __func__, __LINE__,
                static_cast<void*>(ctx), status);
        p2p_session_stop(ctx);
        return;
    }
    // In discovery, an answer arriving after the status has moved on is dropped; in the session
    // phase every answer goes on.
    if (phase == P2P_PHASE_DISCOVERY && status != P2P_STATUS_QUERY_CONTROL && status != P2P_STATUS_QUERY_STUN) {
        SLOG(ctx, "duplicated dns response, stun status: %d. just ignored", status);
        return;
    }
    char ip[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (result->ai_family == AF_INET6) {
        ctx->family = AF_INET6;
        memset(&ctx->addr6, 0, sizeof ctx->addr6);
        memcpy(&ctx->addr6, result->ai_addr, std::min<size_t>(result->ai_addrlen, sizeof ctx->addr6));
        inet_ntop(AF_INET6, &ctx->addr6.sin6_addr, ip, sizeof ip);
        port = ntohs(ctx->addr6.sin6_port);
    } else {
        ctx->family = AF_INET;
        memset(&ctx->addr4, 0, sizeof ctx->addr4);
        memcpy(&ctx->addr4, result->ai_addr, std::min<size_t>(result->ai_addrlen, sizeof ctx->addr4));
        ipText(&ctx->addr4, ip, sizeof ip);
        port = ntohs(ctx->addr4.sin_port);
    }
    ArdWLog(kLogModule, kLogLevel, "%s:%d  [stun_ctx: %p]dns query for %s server OK '%s:%d'\n", __func__, __LINE__,
            static_cast<void*>(ctx), status == P2P_STATUS_QUERY_CONTROL ? "control" : "stun", ip, port);
    if (status == P2P_STATUS_QUERY_STUN)
        if (p2p_stats* st = statsOf(ctx)) st->getStunIpTime = now(ctx);

    // In the session phase, status moves to CONNECT_CONTROL only from QUERY_CONTROL, which
    // switchToSessionPhase sets.
    if (status == P2P_STATUS_QUERY_CONTROL || phase == P2P_PHASE_SESSION) {
        if (status == P2P_STATUS_QUERY_CONTROL) ctx->status = P2P_STATUS_CONNECT_CONTROL;
        SLOG(ctx, "tcp connecting to control '%s' ...", textOf(ctx, P2P_TEXT_ICE_CLOUD_URL));
        if (connect_to_control_tcp(ctx) != 0) p2p_session_stop(ctx);
        return;
    }
    startDiscovery(ctx);
}

}  // namespace session

// ---- interface ----------------------------------------------------------------------

using namespace session;

extern "C" {

int p2p_startup(p2p_engine* engine) {
    if (!engine) return -1;
    // Another thread (the task service) breaks and wakes a session's loop.
    std::call_once(engine->startup, [] { evthread_use_pthreads(); });
    // Failures of the NAT-type service and the reporter are only logged; start-up still returns 0.
    if (STUN_init_async(engine->natType.get()) < 0)
        ArdWLog(kLogModule, kLogLevel, "%s:%d  warning: STUN_init_async fail\n", __func__, __LINE__);
    if (p2p_feedback_init(engine->feedback.get()) < 0)
        ArdWLog(kLogModule, kLogLevel, "%s:%d  warning: feedback_init fail\n", __func__, __LINE__);
    p2p_peer_cache_init(engine->peerCache.get());
    ArdWLog(kLogModule, kLogLevel, "%s:%d  P2P CONTEXT INIT OK!\n", __func__, __LINE__);
    p2p_config_dump(engine->settings.get());
    return 0;
}

struct stun_ctx* stun_ctx_create(struct p2p_params* params) {
    if (!params || !params->engine) return nullptr;
    // Stage and start time are recorded before allocating, so they stay set even when allocation
    // fails.
    if (p2p_stats* st = p2p_get_stats(params->owner)) {
        st->stage = 1;
        st->startTime = params->engine->clock.wallMs();
    }
    stun_ctx* ctx = new (std::nothrow) stun_ctx();
    if (!ctx) {
        p2p_set_failure(params->owner, P2P_ERR_NO_MEMORY);
        return nullptr;
    }
    ctx->base = params->base;
    // The texts are not copied: the context points at the owner's array, which must live until
    // destroy.
    ctx->texts = params->texts;
    ctx->owner = params->owner;
    ctx->engine = params->engine;
    // Dereferences the engine's option set, which must exist.
    ctx->options = resolvedOptions(*ctx->engine->options);
    ctx->status = P2P_STATUS_QUERY_CONTROL;
    ctx->phase = P2P_PHASE_DISCOVERY;
    udp_punch_init(&ctx->punch);
    ctx->punch.timing = ctx->options.punch;
    ctx->stunSocket = -1;
    ctx->stunTimeout = ctx->options.stunTimeoutMs;
    ctx->contentLength = -1;
    copyText(ctx->addressText, sizeof ctx->addressText, textOf(ctx, P2P_TEXT_STUN_URL));
    ctx->cloud.logId = ctx;
    // The cloud answer reader writes the peers straight into the punch's list, wired only after
    // udp_punch_init.
    ctx->cloud.peers = ctx->punch.ctx.peers;
    ctx->cloud.peerCount = &ctx->punch.ctx.peerCount;
    return ctx;
}

int stun_ctx_start(struct stun_ctx* ctx) {
    if (!ctx) return -1;
    // Set first, so a failure to start the look-up replaces it with -2004 and a later look-up
    // failure keeps it.
    setFailure(ctx, P2P_STAGE_CONTROL_LOOKUP);
    return _p2p_dns_request(ctx, textOf(ctx, P2P_TEXT_ICE_CLOUD_URL)) == 0 ? 0 : -1;
}

int stun_ctx_is_done(struct stun_ctx* ctx) { return ctx && ctx->status.load() == P2P_STATUS_PUNCHED ? 1 : 0; }

int stun_ctx_unused(struct stun_ctx*) { return 0; }

void stun_ctx_destroy(struct stun_ctx* ctx) {
    if (!ctx) return;
    // Frees the poll timer and the control connection before the other parts; the later
    // freeControlConn and freeEvent calls then find null and do nothing.
    _p2p_control_close(ctx);
    udp_punch_clear_internal(&ctx->punch);
    free(ctx->stunServerIp);
    ctx->stunServerIp = nullptr;
    evaddrinfo_free_internal(ctx->controlLookup);
    evaddrinfo_free_internal(ctx->stunLookup);
    ctx->controlLookup = ctx->stunLookup = nullptr;
    endNatTypeWait(ctx);
    if (ctx->stunSocket >= 0) close(ctx->stunSocket);
    ctx->stunSocket = -1;
    freeControlConn(ctx);
    freeEvent(&ctx->connectTimer);
    freeEvent(&ctx->stunEvent);
    freeSsl(ctx);
    vpn_cloud_ctx_clear(&ctx->cloud);
    delete ctx;
}

void p2p_session_ops_fill(p2p_session_ops* ops) {
    if (!ops) return;
    ops->create = stun_ctx_create;
    ops->start = stun_ctx_start;
    ops->isDone = stun_ctx_is_done;
    ops->unused = stun_ctx_unused;
    ops->destroy = stun_ctx_destroy;
    ops->context = nullptr;
}

void p2p_set_failure(p2p_obj_s* obj, int code) {
    if (!obj) return;
    // INT_MIN is kept as it is, since its absolute value overflows; other codes become negative
    // either way: 2007 and -2007 both give -2007.
    obj->failureCode = code == INT_MIN ? INT_MIN : -std::abs(code);
    // A new step drops the cloud code of the previous one.
    obj->subCode = 0;
}

void p2p_set_subcode(p2p_obj_s* obj, int code) {
    if (!obj) return;
    obj->subCode = code == INT_MIN ? INT_MIN : -std::abs(code);
}

p2p_stats* p2p_get_stats(p2p_obj_s* obj) { return obj ? &obj->stats : nullptr; }

void p2p_free_texts(p2p_obj_s* obj) {
    if (!obj) return;
    for (char*& t : obj->texts) {
        free(t);
        // Nulled, so a second call frees nothing twice.
        t = nullptr;
    }
}

void p2p_notify_owner(p2p_obj_s* obj) {
    if (obj && obj->notify) obj->notify(obj->notifyArg);
}

int p2p_session_prefetch_nat_type(struct stun_gnt_service* natType, const char* stunHost) {
    if (!natType || !stunHost || !*stunHost) return -1;
    if (STUN_init_async(natType) != 0) return -1;
    // No session argument: the callback uses it only for the log, and the type reaches the
    // settings.
    return STUN_get_nat_type_async(natType, stunHost, 0, kNatTypeSeconds, _p2p_get_nat_type_cb, nullptr);
}

void p2p_session_stop(struct stun_ctx* ctx) {
    // Only breaks the loop; nothing is freed here, so it can be called several times.
    if (ctx && ctx->base) event_base_loopbreak(ctx->base);
}

}  // extern "C"
