#include "peeragent/engine/Session.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <mutex>
#include <new>

#include "peeragent/engine/Engine.h"
#include "peeragent/engine/EngineSettings.h"
#include "peeragent/engine/NatTypeService.h"
#include "peeragent/engine/PeerCache.h"
#include "peeragent/engine/StatsReporter.h"
#include "peeragent/engine/StunMessage.h"
#include "peeragent/engine/TlsSettings.h"
#include "platform/ardcommon/ArdHostInfo.h"
#include "platform/ardcommon/ArdLog.h"
#include "platform/ardcommon/ArdSSLManager.h"
#include "platform/ardcommon/ArdTime.h"

namespace {

constexpr int kLogModule = 0;
constexpr int kLogLevel = 2;
constexpr int kStunLogModule = 5;
constexpr int kStunLogLevel = 5;

constexpr int kDetectDeadlineMs = 5000;
constexpr int kStunTimeoutMs = 1000;
constexpr int kNatTypeWaitMs = 5000;
constexpr int kNatTypeSeconds = 10;
constexpr int kQueryBufferSize = 5120;
constexpr int kPollIntervalMs = 1000;
constexpr int kNatTypeUnknown = 14;  // punch type chosen as for this NAT type without statistics
constexpr size_t kAnswerLowWater = 12;

// The engine's options with the built-in value for every field of 0.
p2p_session_options resolvedOptions(const p2p_session_options& given) {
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

#define SLOG(ctx, fmt, ...)                                                                                  \
    ArdWLog(kLogModule, kLogLevel, "%s:%d  [stun_ctx: %p]" fmt "\n", __func__, __LINE__, static_cast<const void*>(ctx), \
            ##__VA_ARGS__)

namespace {

long long now(const stun_ctx* ctx) { return ctx->engine->clock.wallMs(); }

p2p_stats* statsOf(stun_ctx* ctx) { return p2p_get_stats(ctx ? ctx->owner : nullptr); }

void setFailure(stun_ctx* ctx, int code) { p2p_set_failure(ctx->owner, code); }

const char* textOf(stun_ctx* ctx, int index) {
    const char* t = ctx->texts ? ctx->texts[index] : nullptr;
    return t ? t : "";
}

// Copies src into dst, cut to fit.
void copyText(char* dst, size_t size, const char* src) {
    if (size == 0) return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

void ipText(const struct sockaddr_in* a, char* out, size_t size) {
    if (!inet_ntop(AF_INET, &a->sin_addr, out, static_cast<socklen_t>(size))) copyText(out, size, "");
}

// Frees the control connection and closes its socket. Neither the plain nor
// the TLS buffered socket owns the socket (it must survive the hand-over from
// plain to TLS), so it is closed here.
void freeControlConn(stun_ctx* ctx) {
    if (!ctx->controlConn) return;
    evutil_socket_t fd = bufferevent_getfd(ctx->controlConn);
    // Off the loop now: freeing may finish later, after the socket is closed.
    bufferevent_disable(ctx->controlConn, EV_READ | EV_WRITE);
    bufferevent_free(ctx->controlConn);
    ctx->controlConn = nullptr;
    if (fd >= 0) close(fd);
}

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

}  // namespace

// ---- session steps (loop thread) -------------------------------------------------

static void p2p_dns_cb(const struct addrinfo* result, void* arg);
static void p2p_control_event_cb(struct bufferevent* bev, short events, void* arg);
static void p2p_stun_event_cb(evutil_socket_t fd, short events, void* arg);

static int p2p_dns_request(stun_ctx* ctx, const char* text) {
    int status = ctx->status.load();
    bool control = status == P2P_STATUS_QUERY_CONTROL;
    evaddrinfo_req** slot = control ? &ctx->controlLookup : &ctx->stunLookup;
    if (p2p_dns_request_start(ctx->engine->hosts, ctx, ctx->base, text ? text : "", control ? "443" : "3478",
                              p2p_dns_cb, ctx, slot) != 0) {
        bool controlCode = status == P2P_STATUS_QUERY_CONTROL || status == P2P_STATUS_CONNECT_SENT;
        setFailure(ctx, controlCode ? P2P_ERR_CONTROL_LOOKUP_START : P2P_ERR_STUN_LOOKUP_START);
        return -1;
    }
    return 0;
}

static void p2p_control_close(stun_ctx* ctx) {
    freeEvent(&ctx->pollTimer);
    freeControlConn(ctx);
}

static void p2p_switch_to_session_phase(stun_ctx* ctx) {
    ctx->phase = P2P_PHASE_SESSION;
    ctx->status = P2P_STATUS_QUERY_CONTROL;
    freeEvent(&ctx->connectTimer);
    freeControlConn(ctx);
    freeSsl(ctx);
}

static void p2p_control_conn_timeout_cb(evutil_socket_t, short, void* arg);

static int connect_to_control_tcp(stun_ctx* ctx) {
    freeControlConn(ctx);
    // No close-on-free: the socket outlives this buffered socket when TLS takes it over.
    ctx->controlConn = bufferevent_socket_new(ctx->base, -1, 0);
    if (!ctx->controlConn) {
        setFailure(ctx, P2P_ERR_EVENT);
        return -1;
    }
    bufferevent_setcb(ctx->controlConn, nullptr, nullptr, p2p_control_event_cb, ctx);

    freeEvent(&ctx->connectTimer);
    int ms = p2p_config_get_connctrl_timeout(ctx->engine->settings.get());
    if (ms <= 0) ms = P2P_CONNCTRL_TIMEOUT_DEFAULT;
    ctx->connectTimer = evtimer_new(ctx->base, p2p_control_conn_timeout_cb, ctx);
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    if (!ctx->connectTimer || evtimer_add(ctx->connectTimer, &tv) != 0) {
        setFailure(ctx, P2P_ERR_EVENT);
        return -1;
    }
    SLOG(ctx, "timer(%d ms) added for connecting control", ms);

    setFailure(ctx, P2P_STAGE_CONTROL_TCP);
    const struct sockaddr* sa;
    int len;
    if (ctx->family == AF_INET6) {
        sa = reinterpret_cast<const struct sockaddr*>(&ctx->addr6);
        len = sizeof ctx->addr6;
    } else {
        sa = reinterpret_cast<const struct sockaddr*>(&ctx->addr4);
        len = sizeof ctx->addr4;
    }
    if (bufferevent_socket_connect(ctx->controlConn, sa, len) != 0) {
        setFailure(ctx, P2P_ERR_EVENT);
        return -1;
    }
    return 0;
}

static void p2p_control_conn_timeout_cb(evutil_socket_t, short, void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    SLOG(ctx, "connecting to control timed up, re-connect");
    freeEvent(&ctx->connectTimer);
    freeEvent(&ctx->pollTimer);
    // The TLS buffered socket asks its TLS object for the socket: free it first.
    freeControlConn(ctx);
    freeSsl(ctx);
    if (connect_to_control_tcp(ctx) < 0) {
        SLOG(ctx, "connection error, event: %#x", 0);
        p2p_session_stop(ctx);
    }
}

static int p2p_on_query_host_success(stun_ctx* ctx, const char* hostText) {
    setFailure(ctx, P2P_STAGE_STUN_LOOKUP);
    char host[P2P_ADDRESS_TEXT_SIZE];
    copyText(host, sizeof host, hostText);
    // The HTTPS port is no STUN port: without it the STUN default applies.
    char* https = strstr(host, ":443");
    if (https && https[4] == '\0') *https = '\0';
    SLOG(ctx, "got service host '%s'", host);

    cJSON* setting = cJSON_CreateObject();
    if (setting && cJSON_AddStringToObject(setting, "stun_host", host)) {
        char* json = cJSON_PrintUnformatted(setting);
        if (json) {
            p2p_config(ctx->engine->settings.get(), json);
            cJSON_free(json);
        }
    }
    cJSON_Delete(setting);

    ctx->stunTimeout = ctx->options.stunTimeoutMs;
    ctx->status = P2P_STATUS_QUERY_STUN;
    return p2p_dns_request(ctx, host);
}

static void p2p_get_nat_type_cb(p2p_settings* settings, int natType, void* arg) {
    // The session may be gone by now: only its address is used, for the log.
    ArdWLog(kLogModule, kLogLevel, "%s:%d  [stun_ctx: %p]NAT type: %d(%#x)\n", __func__, __LINE__, arg, natType,
            static_cast<unsigned>(natType));
    char json[48];
    snprintf(json, sizeof json, "{\"nat_type\":%d}", natType & 0xF);
    p2p_config(settings, json);
}

// ---- session phase: TLS, connect request, vpnConfig polling, punching ----------------

static void p2p_control_read_cb(struct bufferevent* bev, void* arg);

// Timings and counters of the punch's end, on success and on failure.
static void p2p_punch_end_stats(stun_ctx* ctx) {
    p2p_stats* st = statsOf(ctx);
    if (!st) return;
    st->punchStopTime = now(ctx);
    int count = std::clamp(ctx->punch.ctx.peerCount, 0, static_cast<int>(P2P_MAX_PEERS));
    st->wanNum = count;
    for (int i = 0; i < count && i < P2P_STATS_MAX_DEV; ++i) {
        st->devNATType[i] = ctx->punch.ctx.peers[i].natType;
        st->devIpNum[i] = ctx->punch.ctx.peers[i].publicCount;
    }
    st->ipNum = ctx->publicList.count;
}

static void p2p_punch_success_cb(void* arg, const struct sockaddr_in* peerAddress) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    if (peerAddress) {
        ctx->family = AF_INET;
        ctx->addr4 = *peerAddress;
    }
    // The code first: whoever sees status 7 also sees success.
    setFailure(ctx, P2P_OK);
    ctx->status = P2P_STATUS_PUNCHED;
    if (p2p_stats* st = statsOf(ctx)) st->stage = 4;
    p2p_punch_end_stats(ctx);
    p2p_notify_owner(ctx->owner);
    char ip[INET_ADDRSTRLEN];
    ipText(&ctx->addr4, ip, sizeof ip);
    SLOG(ctx, "p2p punched, fd %d, peer %s:%d", ctx->punch.punchedSocket, ip, ntohs(ctx->addr4.sin_port));
    p2p_session_stop(ctx);
}

static void p2p_punch_error_cb(void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    setFailure(ctx, P2P_ERR_PUNCH);
    SLOG(ctx, "p2p connection error");
    p2p_punch_end_stats(ctx);
    p2p_session_stop(ctx);
}

// Hands the discovery socket and what the cloud sent to the punch.
static void p2p_prepare_punch(stun_ctx* ctx) {
    udp_punch_owner* o = &ctx->punch;
    o->base = ctx->base;
    o->cbArg = ctx;
    o->onSuccess = p2p_punch_success_cb;
    o->onError = p2p_punch_error_cb;
    o->sessionId = ctx->cloud.sessionId;
    o->mainSocket = ctx->stunSocket;
    ctx->stunSocket = -1;
    o->secondSocket = -1;
    p2p_stats* st = statsOf(ctx);
    o->punchType = HolePunch_SelectType(st ? st->appNATType : kNatTypeUnknown, ctx->publicList.count);
    o->ownNatType = st ? st->appNATType : -1;
    if (st) st->punchType = o->punchType;
}

// Writes one request of `kind`; the answer's length is read anew. 0, or the
// build code (P2P_ERR_CONNECT_BUILD / P2P_ERR_VPNCONFIG_BUILD), or P2P_ERR_EVENT.
static int p2p_send_request(stun_ctx* ctx, int kind) {
    char buf[VPN_CLOUD_BUF_SIZE];
    int n = _vpn_stun_cloud_build_request(ctx->texts, kind, ctx->addressText, buf, sizeof buf, &ctx->publicList, ctx);
    ctx->contentLength = -1;
    if (n <= 0) return kind == VPN_CLOUD_REQ_CONNECT ? P2P_ERR_CONNECT_BUILD : P2P_ERR_VPNCONFIG_BUILD;
    if (!ctx->controlConn || bufferevent_write(ctx->controlConn, buf, static_cast<size_t>(n)) != 0) return P2P_ERR_EVENT;
    return 0;
}

// Asks the cloud once more whether the remote site has answered. 0 or -1.
static int p2p_check_isready(stun_ctx* ctx) {
    SLOG(ctx, "query control server for isP2PReady...");
    int rc = p2p_send_request(ctx, VPN_CLOUD_REQ_VPNCONFIG);
    if (rc != 0) {
        if (rc == P2P_ERR_EVENT) SLOG(ctx, "failed to query control server for isP2PReady");
        setFailure(ctx, rc);
        return -1;
    }
    if (p2p_stats* st = statsOf(ctx)) st->sendReadyTimes++;
    return 0;
}

static void p2p_control_isready_timeout_cb(evutil_socket_t, short events, void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    if (p2p_check_isready(ctx) != 0) {
        SLOG(ctx, "connection error, event:%#x", static_cast<unsigned>(events));
        p2p_session_stop(ctx);
    }
}

// The connect request was answered with "wait": poll vpnConfig from now on.
static void p2p_start_polling(stun_ctx* ctx) {
    SLOG(ctx, "waiting for p2p start command...");
    freeEvent(&ctx->pollTimer);
    int ms = ctx->options.pollIntervalMs;
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    ctx->pollTimer = event_new(ctx->base, -1, EV_PERSIST, p2p_control_isready_timeout_cb, ctx);
    if (!ctx->pollTimer || event_add(ctx->pollTimer, &tv) != 0) {
        setFailure(ctx, P2P_ERR_EVENT);
        p2p_session_stop(ctx);
        return;
    }
    if (p2p_check_isready(ctx) != 0) {
        p2p_session_stop(ctx);
        return;
    }
    setFailure(ctx, P2P_STAGE_POLLING);
    ctx->status = P2P_STATUS_POLLING;
}

// The peers are known: punch towards them; the control connection has done its part.
static void p2p_begin_punch(stun_ctx* ctx) {
    if (p2p_stats* st = statsOf(ctx)) {
        st->stage = 3;
        st->prepareReadyTime = st->punchStartTime = now(ctx);
        st->devImplVersion = 3;
    }
    SLOG(ctx, "got p2p peer address '%d peers', begin UDP hole punching...", ctx->punch.ctx.peerCount);
    p2p_prepare_punch(ctx);
    int zero = 0;
    p2p_peer_cache_put(ctx->engine->peerCache.get(), textOf(ctx, P2P_TEXT_ENCRYPT_INFO), P2P_PEER_CACHE_KIND_VALUE, &zero,
                       sizeof zero);
    setFailure(ctx, P2P_STAGE_PUNCHING);
    if (udp_punch_start(&ctx->punch) != 0) {
        if (p2p_stats* st = statsOf(ctx)) st->punchStopTime = now(ctx);
        p2p_session_stop(ctx);
        return;
    }
    p2p_control_close(ctx);
}

// Takes one whole answer off the input. 1 when one was handled, 0 when more
// data is needed, -1 when the session stops.
static int p2p_control_take_answer(stun_ctx* ctx, struct bufferevent* bev) {
    int status = ctx->status.load();
    if (status != P2P_STATUS_CONNECT_SENT && status != P2P_STATUS_POLLING) {
        SLOG(ctx, "invalid status %d", status);
        p2p_session_stop(ctx);
        return -1;
    }
    int kind = status == P2P_STATUS_CONNECT_SENT ? VPN_CLOUD_REQ_CONNECT : VPN_CLOUD_REQ_VPNCONFIG;
    int answerError = status == P2P_STATUS_CONNECT_SENT ? P2P_ERR_CONNECT_ANSWER : P2P_ERR_VPNCONFIG_ANSWER;

    struct evbuffer* in = bufferevent_get_input(bev);
    size_t len = evbuffer_get_length(in);
    const char* data = reinterpret_cast<const char*>(evbuffer_pullup(in, -1));
    long whole = vpn_cloud_answer_ready(data, len, &ctx->contentLength);
    if (whole == 0) {
        // The answer carries the tunnel's keys: only its length goes to the log.
        if (len) SLOG(ctx, "status: %d, not recved enough data, buf: %zu bytes", status, len);
        return 0;
    }
    if (whole < 0 || !data) {
        SLOG(ctx, "answer of %zu bytes refused: too large", len);
        setFailure(ctx, answerError);
        p2p_session_stop(ctx);
        return -1;
    }
    char* answer = static_cast<char*>(malloc(static_cast<size_t>(whole)));
    if (!answer) {
        setFailure(ctx, P2P_ERR_NO_MEMORY);
        p2p_session_stop(ctx);
        return -1;
    }
    memcpy(answer, data, static_cast<size_t>(whole));
    evbuffer_drain(in, static_cast<size_t>(whole));
    ctx->contentLength = -1;

    char out[VPN_CLOUD_BUF_SIZE - 4];
    out[0] = '\0';
    int cloudCode = 0;
    int rc = _vpn_stun_cloud_parse_response(kind, answer, static_cast<int>(whole), out, sizeof out, &cloudCode,
                                            &ctx->cloud);
    free(answer);
    if (status == P2P_STATUS_CONNECT_SENT)
        if (p2p_stats* st = statsOf(ctx)) st->prepareP2PRespTime = now(ctx);
    if (rc < 0) {
        setFailure(ctx, answerError);
        p2p_set_subcode(ctx->owner, cloudCode);
        SLOG(ctx, "parse response error '%s'\n, error_code: %d", out, cloudCode);
        p2p_session_stop(ctx);
        return -1;
    }
    if (status == P2P_STATUS_CONNECT_SENT) {
        p2p_start_polling(ctx);
        return 1;
    }
    if (rc == 0) {
        p2p_begin_punch(ctx);
        return -1;  // the control connection is gone (or the session stopped)
    }
    // "wait" while polling: the next request follows on the timer.
    return 1;
}

static void p2p_control_read_cb(struct bufferevent* bev, void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    // Answers that arrived together are taken one after the other.
    while (ctx->controlConn == bev && !event_base_got_break(ctx->base))
        if (p2p_control_take_answer(ctx, bev) <= 0) return;
}

// The plain control connection is up (session phase, or discovery without a
// usable STUN host): the same socket carries TLS from now on.
static void p2p_control_start_tls(stun_ctx* ctx) {
    SLOG(ctx, "tcp connected with '%s'", textOf(ctx, P2P_TEXT_ICE_CLOUD_URL));
    // The plain buffered socket does not own the socket: freeing it leaves the socket open.
    evutil_socket_t fd = bufferevent_getfd(ctx->controlConn);
    bufferevent_disable(ctx->controlConn, EV_READ | EV_WRITE);
    bufferevent_free(ctx->controlConn);
    ctx->controlConn = nullptr;
    freeSsl(ctx);

    char host[P2P_ADDRESS_TEXT_SIZE];
    char port[64];
    setFailure(ctx, P2P_STAGE_CONTROL_TLS);
    if (p2p_split_host_port(textOf(ctx, P2P_TEXT_ICE_CLOUD_URL), host, sizeof host, port, sizeof port, "443") == 0) {
        TlsSettings_Apply(ctx->engine->programSettings, *ctx->engine->tls);
        // Verifies the cloud's chain and name: an unverified cloud could hand out any tunnel endpoint and keys.
        ctx->ssl = ctx->engine->tls->NewSSL(host, nullptr, nullptr);
    }
    if (ctx->ssl)
        ctx->controlConn = bufferevent_openssl_socket_new(ctx->base, fd, ctx->ssl, BUFFEREVENT_SSL_CONNECTING, 0);
    if (!ctx->controlConn) {
        SLOG(ctx, "TLS on the control connection could not be set up");
        if (fd >= 0) close(fd);
        freeSsl(ctx);
        p2p_session_stop(ctx);
        return;
    }
    bufferevent_setwatermark(ctx->controlConn, EV_READ, kAnswerLowWater, 0);
    bufferevent_setcb(ctx->controlConn, p2p_control_read_cb, nullptr, p2p_control_event_cb, ctx);
    bufferevent_enable(ctx->controlConn, EV_READ | EV_WRITE);
}

// TLS is up: send the connect request.
static void p2p_control_send_connect(stun_ctx* ctx, short events) {
    freeEvent(&ctx->connectTimer);
    SLOG(ctx, "ssl connected with '%s'", textOf(ctx, P2P_TEXT_ICE_CLOUD_URL));
    setFailure(ctx, P2P_STAGE_CONNECT_SENT);
    ctx->status = P2P_STATUS_CONNECT_SENT;
    int rc = p2p_send_request(ctx, VPN_CLOUD_REQ_CONNECT);
    if (rc != 0) {
        setFailure(ctx, rc);
        p2p_session_stop(ctx);
        return;
    }
    SLOG(ctx, "connection success, event:%#x", static_cast<unsigned>(events));
}

// Discovery's control connection is up (plain, or TLS when the request's STUN
// host could not be looked up): look up the request's STUN host, else the one
// an earlier session learnt.
static void p2p_discovery_connected(stun_ctx* ctx, short events) {
    SLOG(ctx, "Use cached server url");
    const char* host = ctx->addressText;
    if (strncmp(host, "http://", 7) == 0) host += 7;
    if (p2p_on_query_host_success(ctx, host) == 0) {
        // The connection only tells the local address towards the cloud; its
        // time-out must not tear it down while discovery runs.
        freeEvent(&ctx->connectTimer);
        return;
    }
    if (!ctx->ssl) {
        // The connect timer stays: it also bounds the TLS handshake.
        p2p_control_start_tls(ctx);
        return;
    }
    freeEvent(&ctx->connectTimer);
    SLOG(ctx, "ssl connected with '%s'", textOf(ctx, P2P_TEXT_ICE_CLOUD_URL));
    char cached[P2P_CONFIG_TEXT_SIZE];
    if (p2p_config_get_stun_host(ctx->engine->settings.get(), cached)) {
        SLOG(ctx, "find stun service host in host cache: %s", cached);
        ctx->status = P2P_STATUS_QUERY_STUN;
        if (p2p_dns_request(ctx, cached) != 0) p2p_session_stop(ctx);
        return;
    }
    // The cloud has no request that names a STUN host.
    setFailure(ctx, P2P_STAGE_ASK_STUN_HOST);
    setFailure(ctx, P2P_ERR_UNKNOWN_REQUEST);
    SLOG(ctx, "no stun service host known, connection error, event:%#x", static_cast<unsigned>(events));
    p2p_session_stop(ctx);
}

static void p2p_control_event_cb(struct bufferevent*, short events, void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    if ((events & BEV_EVENT_CONNECTED) && ctx->phase.load() == P2P_PHASE_DISCOVERY) {
        p2p_discovery_connected(ctx, events);
        return;
    }
    if (events & BEV_EVENT_CONNECTED) {
        if (ctx->ssl)
            p2p_control_send_connect(ctx, events);
        else
            p2p_control_start_tls(ctx);
        return;
    }
    setFailure(ctx, ctx->ssl ? P2P_ERR_CONTROL_TLS : P2P_ERR_CONTROL_TCP);
    SLOG(ctx, "tcp stun_ctx ssl '0x%p'", static_cast<void*>(ctx->ssl));
    SLOG(ctx, "connection error, event:%#x", static_cast<unsigned>(events));
    p2p_session_stop(ctx);
}

// ---- public address discovery -----------------------------------------------------

static void p2p_add_stun_server(stun_ctx* ctx, const char* ip) {
    struct in_addr a;
    if (!ip || inet_pton(AF_INET, ip, &a) != 1) return;
    // An answer without CHANGED-ADDRESS names 0.0.0.0: nothing to ask there.
    if (a.s_addr == htonl(INADDR_ANY)) return;
    for (int i = 0; i < P2P_DETECT_SERVERS; ++i) {
        struct sockaddr_in* e = &ctx->detectServers[i];
        if (e->sin_port == 0) {
            memset(e, 0, sizeof *e);
            e->sin_family = AF_INET;
            e->sin_addr = a;
            e->sin_port = htons(static_cast<uint16_t>(ctx->options.detectPort));
            return;
        }
        if (e->sin_addr.s_addr == a.s_addr) return;
    }
}

static bool sameEndpoint(const struct sockaddr_in* a, const struct sockaddr_in* b) {
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

// Whether `from` is a server this session asked.
static bool p2p_stun_asked(const stun_ctx* ctx, const struct sockaddr_in* from) {
    for (const p2p_stun_sent& s : ctx->sent)
        if (s.used && sameEndpoint(&s.dest, from)) return true;
    return false;
}

// Whether `id` is a transaction id sent to `from`.
static bool p2p_stun_id_sent(const stun_ctx* ctx, const struct sockaddr_in* from, const uint8_t* id) {
    for (const p2p_stun_sent& s : ctx->sent)
        if (s.used && sameEndpoint(&s.dest, from) && memcmp(s.id, id, STUN_TID_SIZE) == 0) return true;
    return false;
}

static int p2p_stun_query(stun_ctx* ctx, int index) {
    char buf[kQueryBufferSize];
    int len = STUN_build_binding_request(buf, sizeof buf);
    ArdWLog(kStunLogModule, kStunLogLevel, "%s:%d  [stun_ctx: %p]query stun server for external address.... time:%lld\n",
            __func__, __LINE__, static_cast<void*>(ctx), ctx->engine->clock.tickMs());
    if (len < STUN_HEADER_SIZE) {
        setFailure(ctx, P2P_ERR_EVENT);
        return -1;
    }
    const struct sockaddr* dest;
    socklen_t destLen;
    char ip[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (ctx->family == AF_INET6) {
        dest = reinterpret_cast<const struct sockaddr*>(&ctx->addr6);
        destLen = sizeof ctx->addr6;
        inet_ntop(AF_INET6, &ctx->addr6.sin6_addr, ip, sizeof ip);
        port = ntohs(ctx->addr6.sin6_port);
    } else {
        const struct sockaddr_in* in = index < 0 ? &ctx->addr4 : &ctx->detectServers[index];
        dest = reinterpret_cast<const struct sockaddr*>(in);
        destLen = sizeof *in;
        ipText(in, ip, sizeof ip);
        port = ntohs(in->sin_port);
        p2p_stun_sent& slot = ctx->sent[ctx->sentNext];
        ctx->sentNext = (ctx->sentNext + 1) % P2P_STUN_SENT_SLOTS;
        slot.dest = *in;
        memcpy(slot.id, buf + 4, STUN_TID_SIZE);
        slot.used = 1;
    }
    SLOG(ctx, "_p2p_stun_query send to addr = %s wan_port = %d", ip, port);
    if (sendto(ctx->stunSocket, buf, static_cast<size_t>(len), 0, dest, destLen) >= 0) return 0;
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) return 0;
    setFailure(ctx, err);
    SLOG(ctx, "sendto stun server failed, sock_errno %d", err);
    return -1;
}

// Replaces the discovery event by a new persistent one with a time-out of ms.
// 0; -1 when it cannot be made (-2003); -2 when it cannot be added.
static int p2p_stun_event_renew(stun_ctx* ctx, int ms) {
    freeEvent(&ctx->stunEvent);
    ctx->stunEvent = event_new(ctx->base, ctx->stunSocket, EV_READ | EV_TIMEOUT | EV_PERSIST, p2p_stun_event_cb, ctx);
    if (!ctx->stunEvent) {
        setFailure(ctx, P2P_ERR_EVENT);
        return -1;
    }
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return event_add(ctx->stunEvent, &tv) == 0 ? 0 : -2;
}

static int p2p_stun_request(stun_ctx* ctx) {
    SLOG(ctx, "stun query set timeout:%d", ctx->stunTimeout);
    setFailure(ctx, P2P_STAGE_STUN);
    int family = ctx->family == AF_INET6 ? AF_INET6 : AF_INET;
    ctx->stunSocket = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ctx->stunSocket < 0) {
        setFailure(ctx, errno);
        return -1;
    }
    ctx->stunEvent = event_new(ctx->base, ctx->stunSocket, EV_READ | EV_TIMEOUT | EV_PERSIST, p2p_stun_event_cb, ctx);
    if (!ctx->stunEvent) {
        setFailure(ctx, P2P_ERR_EVENT);
        return -1;
    }
    SLOG(ctx, "building stun request(1)");
    struct timeval tv = {ctx->stunTimeout / 1000, (ctx->stunTimeout % 1000) * 1000};
    if (event_add(ctx->stunEvent, &tv) != 0) {
        setFailure(ctx, P2P_ERR_EVENT);
        return -1;
    }
    SLOG(ctx, "building stun request(2)");
    evutil_make_socket_nonblocking(ctx->stunSocket);
    if (family == AF_INET6) {
        SLOG(ctx, "bind failed, not support ipv6 in stun");
        return -1;
    }
    // Leave through the interface that reaches the cloud.
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    socklen_t localLen = sizeof local;
    evutil_socket_t controlFd = ctx->controlConn ? bufferevent_getfd(ctx->controlConn) : -1;
    if (controlFd < 0 || getsockname(controlFd, reinterpret_cast<struct sockaddr*>(&local), &localLen) != 0 ||
        local.sin_family != AF_INET) {
        setFailure(ctx, controlFd < 0 ? ENOTCONN : (local.sin_family != AF_INET ? EAFNOSUPPORT : errno));
        SLOG(ctx, "bind failed");
        return -1;
    }
    local.sin_port = 0;
    char ip[INET_ADDRSTRLEN];
    ipText(&local, ip, sizeof ip);
    SLOG(ctx, "bind local addr ipv4: %s", ip);
    if (bind(ctx->stunSocket, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
        setFailure(ctx, errno);
        SLOG(ctx, "bind failed");
        return -1;
    }
    SLOG(ctx, "fd %d, query stun address...", ctx->stunSocket);
    return p2p_stun_query(ctx, -1);
}

static void p2p_stun_query_next(stun_ctx* ctx) {
    ctx->stunTimeout = ctx->options.stunTimeoutMs;
    if (p2p_stun_event_renew(ctx, ctx->stunTimeout) != 0) {
        p2p_session_stop(ctx);
        return;
    }
    if (ctx->detectIndex < P2P_DETECT_MAX_INDEX && p2p_stun_query(ctx, ctx->detectIndex) != 0) p2p_session_stop(ctx);
}

static void p2p_stun_finished(stun_ctx* ctx);

// Called by the thread that applied the NAT type (the settings' lock held):
// the session's loop goes on with Finish.
static void p2p_nat_type_wake(void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    event_active(ctx->natTypeWait, EV_READ, 1);
}

// Withdraws the session from the NAT-type wait, if it waits.
static void p2p_nat_type_wait_end(stun_ctx* ctx) {
    if (!ctx->natTypeWait) return;
    p2p_config_nat_type_notify_cancel(ctx->engine->settings.get(), p2p_nat_type_wake, ctx);
    freeEvent(&ctx->natTypeWait);
}

// The NAT type arrived, or the wait reached its limit.
static void p2p_nat_type_waited_cb(evutil_socket_t, short, void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    p2p_nat_type_wait_end(ctx);
    p2p_stun_finished(ctx);
}

static void p2p_stun_finish(stun_ctx* ctx, bool deadline) {
    // Discovery is over; the socket stays open for punching.
    if (ctx->stunEvent) event_del(ctx->stunEvent);
    ctx->finishedByDeadline = deadline;
    // The own-address text carries the NAT type: on the first session of the
    // process, wait for the detection (at most the NAT-type wait) with the
    // loop free, so a stop of the session is heard meanwhile.
    int waitMs = ctx->options.natTypeWaitMs;
    if (!p2p_config_nat_type_known(ctx->engine->settings.get())) {
        ctx->natTypeWait = event_new(ctx->base, -1, 0, p2p_nat_type_waited_cb, ctx);
        struct timeval tv = {waitMs / 1000, (waitMs % 1000) * 1000};
        if (ctx->natTypeWait && event_add(ctx->natTypeWait, &tv) == 0) {
            int rc = p2p_config_nat_type_notify(ctx->engine->settings.get(), p2p_nat_type_wake, ctx);
            if (rc == 0) return;
            freeEvent(&ctx->natTypeWait);
            if (rc == 1) {  // known meanwhile
                p2p_stun_finished(ctx);
                return;
            }
        }
        freeEvent(&ctx->natTypeWait);
        // No event to wait with: wait here as a last resort.
        p2p_config_wait_nat_type_known(ctx->engine->settings.get(), waitMs);
    }
    p2p_stun_finished(ctx);
}

static void p2p_stun_finished(stun_ctx* ctx) {
    const bool deadline = ctx->finishedByDeadline;
    if (p2p_stats* st = statsOf(ctx)) st->getNatTypeTime = now(ctx);

    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    socklen_t localLen = sizeof local;
    getsockname(ctx->stunSocket, reinterpret_cast<struct sockaddr*>(&local), &localLen);
    char ip[INET_ADDRSTRLEN];
    ipText(&local, ip, sizeof ip);
    int natType = p2p_config_get_nat_type(ctx->engine->settings.get());
    char publicPart[32];  // public IP, line feed, public port
    copyText(publicPart, sizeof publicPart, ctx->addressText);
    snprintf(ctx->addressText, sizeof ctx->addressText, "%s\n%s\n%d\n%d\n", publicPart, ip, ntohs(local.sin_port),
             natType);
    if (deadline)
        SLOG(ctx, "fd %d, got my stun address(deadline): %sindex = %d ", ctx->stunSocket, ctx->addressText,
             ctx->detectIndex);
    else
        SLOG(ctx, "fd %d, got my stun address: %sindex = %d ", ctx->stunSocket, ctx->addressText, ctx->detectIndex);

    if (p2p_stats* st = statsOf(ctx)) {
        st->stage = 2;
        st->appNATType = natType;
    }
    p2p_switch_to_session_phase(ctx);
    if (p2p_stats* st = statsOf(ctx)) st->prepareP2PReqTime = now(ctx);
    if (p2p_dns_request(ctx, textOf(ctx, P2P_TEXT_ICE_CLOUD_URL)) != 0) {
        p2p_session_stop(ctx);
        return;
    }
    setFailure(ctx, P2P_STAGE_CONTROL_LOOKUP);
}

static void p2p_stun_failed(stun_ctx* ctx, short events) {
    SLOG(ctx, "p2p failed, events %#x", static_cast<unsigned>(events));
    p2p_session_stop(ctx);
}

static void p2p_stun_answer(stun_ctx* ctx, const char* data, int len, const struct sockaddr_in* from, short events) {
    // Only servers this session asked are heard; anything else may be forged.
    if (!p2p_stun_asked(ctx, from)) {
        char ip[INET_ADDRSTRLEN];
        ipText(from, ip, sizeof ip);
        SLOG(ctx, "datagram from %s:%d ignored: no server asked", ip, ntohs(from->sin_port));
        return;
    }
    char mapped[STUN_ADDR_TEXT_SIZE];
    char changed[STUN_IP_TEXT_SIZE];
    if (len <= 0 || data[0] == 0 ||
        STUN_parse_binding_response(data, static_cast<unsigned>(len), mapped, 0, changed) != 0) {
        setFailure(ctx, P2P_ERR_STUN_ANSWER);
        p2p_stun_failed(ctx, events);
        return;
    }
    if (!p2p_stun_id_sent(ctx, from, reinterpret_cast<const uint8_t*>(data) + 4)) {
        SLOG(ctx, "answer with a transaction id never sent ignored");
        return;
    }
    ctx->addr4 = *from;

    char* colon = strchr(mapped, ':');
    if (!colon) {
        setFailure(ctx, P2P_ERR_STUN_ANSWER);
        p2p_stun_failed(ctx, events);
        return;
    }
    char addrText[STUN_ADDR_TEXT_SIZE];
    copyText(addrText, sizeof addrText, mapped);
    addrText[colon - mapped] = '\n';
    *colon = '\0';
    const char* wanIp = mapped;
    const char* wanPortText = colon + 1;
    int wanPort = 0;
    std::from_chars(wanPortText, wanPortText + strlen(wanPortText), wanPort);
    if (p2p_stats* st = statsOf(ctx))
        if (st->getAddressTime == 0) st->getAddressTime = now(ctx);
    p2p_add_stun_server(ctx, changed);
    SLOG(ctx, "_p2p_stun_event_cb p2p_addr = %s wanip = %s changeIP = %s wan_port = %s", addrText, wanIp, changed,
         wanPortText);

    p2p_public_list* list = &ctx->publicList;
    if (ctx->detectMode == 0) {
        snprintf(ctx->addressText, sizeof ctx->addressText, "%s\n%s", wanIp, wanPortText);
        copyText(list->ip[0], sizeof list->ip[0], wanIp);
        list->port[0] = wanPort;
        list->count = 1;
        if (ctx->detectServers[0].sin_port == 0) {
            p2p_stun_finish(ctx, false);
            return;
        }
        ctx->detectMode = 1;
        int deadlineMs = ctx->options.detectDeadlineMs;
        ctx->detectDeadline = ctx->engine->clock.tickMs() + deadlineMs;
        SLOG(ctx, "first IP detected, set detect deadline to %dms from now", deadlineMs);
        p2p_stun_query_next(ctx);
        return;
    }

    if (ctx->detectIndex >= P2P_DETECT_MAX_INDEX) {
        p2p_stun_finish(ctx, false);
        return;
    }
    if (strcmp(wanIp, list->ip[0]) != 0) {
        for (int i = 0; i < P2P_MAX_PUBLIC; ++i) {
            if (list->ip[i][0] == '\0') {
                copyText(list->ip[i], sizeof list->ip[i], wanIp);
                list->port[i] = wanPort;
                list->count++;
                break;
            }
            if (strcmp(list->ip[i], wanIp) == 0) {
                SLOG(ctx, "fd %d %d %d   %s  ==  %s", ctx->stunSocket, i, list->port[i], list->ip[i], wanIp);
                if (list->port[i] != 0 && list->port[i] != wanPort) {
                    // The mapping changes from server to server: one address is all there is.
                    for (int j = 1; j < P2P_MAX_PUBLIC; ++j) {
                        list->ip[j][0] = '\0';
                        list->port[j] = 0;
                    }
                    list->count = 1;
                    ctx->detectMode = 0;
                }
                break;
            }
        }
    }
    ctx->detectIndex++;
    if (ctx->detectMode == 1 && ctx->detectIndex < P2P_DETECT_SERVERS &&
        ctx->detectServers[ctx->detectIndex].sin_port != 0) {
        p2p_stun_query_next(ctx);
        return;
    }
    p2p_stun_finish(ctx, false);
}

static void p2p_stun_event_cb(evutil_socket_t fd, short events, void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    if (ctx->status.load() != P2P_STATUS_STUN) return;
    if (events & EV_TIMEOUT) {
        if (ctx->detectMode == 1 && ctx->detectDeadline != 0 && ctx->engine->clock.tickMs() >= ctx->detectDeadline) {
            SLOG(ctx, "detect deadline reached, skip remaining detections (index=%d)", ctx->detectIndex);
            ctx->detectMode = 0;
            p2p_stun_finish(ctx, true);
            return;
        }
        ctx->stunTimeout = ctx->stunTimeout > INT_MAX / 2 ? INT_MAX : ctx->stunTimeout * 2;
        SLOG(ctx, "stun query set timeout2:%d", ctx->stunTimeout);
        if (p2p_stun_event_renew(ctx, ctx->stunTimeout) != 0 ||
            p2p_stun_query(ctx, ctx->detectMode == 1 ? ctx->detectIndex : -1) != 0)
            p2p_stun_failed(ctx, events);
        return;
    }
    if (!(events & EV_READ)) return;
    char buf[STUN_MAX_DATAGRAM];
    struct sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR) return;
        setFailure(ctx, err);
        SLOG(ctx, "fd %d, recvfrom stun server failed, sock_errno %d", static_cast<int>(fd), err);
        p2p_stun_failed(ctx, events);
        return;
    }
    if (from.ss_family != AF_INET) return;
    p2p_stun_answer(ctx, buf, static_cast<int>(n), reinterpret_cast<const struct sockaddr_in*>(&from), events);
}

// The STUN host is known: ask it and the servers it names for the own public addresses.
static void p2p_stun_discovery_start(stun_ctx* ctx) {
    ctx->status = P2P_STATUS_STUN;
    SLOG(ctx, "building stun request");
    ArdHostInfo* hosts = ctx->engine->hosts;
    char address[P2P_ADDRESS_TEXT_SIZE];
    int iterator = 0;
    while (hosts->GetNextHostInfo(ctx->addressText, address, sizeof address, &iterator) >= 0) {
        ArdWLog(kStunLogModule, kStunLogLevel, "%s:%d  [stun_ctx: %p]pcAddr = %s\n", __func__, __LINE__,
                static_cast<void*>(ctx), address);
        p2p_add_stun_server(ctx, address);
    }
    if (p2p_stun_request(ctx) != 0) {
        SLOG(ctx, "building stun request failed");
        p2p_session_stop(ctx);
        return;
    }
    char ip[INET_ADDRSTRLEN];
    ipText(&ctx->addr4, ip, sizeof ip);
    free(ctx->stunServerIp);
    ctx->stunServerIp = strdup(ip);
    if (!ctx->stunServerIp ||
        STUN_get_nat_type_async(ctx->engine->natType.get(), ctx->stunServerIp, 0, kNatTypeSeconds, p2p_get_nat_type_cb, ctx) != 0)
        SLOG(ctx, "NAT type detection not queued");
}

static void p2p_dns_cb(const struct addrinfo* result, void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    int status = ctx->status.load();
    int phase = ctx->phase.load();
    if (!result) {
        bool control = status == P2P_STATUS_QUERY_CONTROL || status == P2P_STATUS_CONNECT_SENT;
        setFailure(ctx, control ? P2P_STAGE_CONTROL_LOOKUP : P2P_STAGE_STUN_LOOKUP);
        ArdWLog(kLogModule, kLogLevel, "%s:%d  [stun_ctx: %p]dns query failed, stun status: %d\n", __func__, __LINE__,
                static_cast<void*>(ctx), status);
        p2p_session_stop(ctx);
        return;
    }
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

    if (status == P2P_STATUS_QUERY_CONTROL || phase == P2P_PHASE_SESSION) {
        if (status == P2P_STATUS_QUERY_CONTROL) ctx->status = P2P_STATUS_CONNECT_CONTROL;
        SLOG(ctx, "tcp connecting to control '%s' ...", textOf(ctx, P2P_TEXT_ICE_CLOUD_URL));
        if (connect_to_control_tcp(ctx) != 0) p2p_session_stop(ctx);
        return;
    }
    p2p_stun_discovery_start(ctx);
}

// ---- interface ----------------------------------------------------------------------

extern "C" {

int p2p_startup(p2p_engine* engine) {
    if (!engine) return -1;
    // Another thread (the task service) breaks and wakes a session's loop.
    std::call_once(engine->startup, [] { evthread_use_pthreads(); });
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
    ctx->texts = params->texts;
    ctx->owner = params->owner;
    ctx->engine = params->engine;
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
    ctx->cloud.peers = ctx->punch.ctx.peers;
    ctx->cloud.peerCount = &ctx->punch.ctx.peerCount;
    return ctx;
}

int stun_ctx_start(struct stun_ctx* ctx) {
    if (!ctx) return -1;
    setFailure(ctx, P2P_STAGE_CONTROL_LOOKUP);
    return p2p_dns_request(ctx, textOf(ctx, P2P_TEXT_ICE_CLOUD_URL)) == 0 ? 0 : -1;
}

int stun_ctx_is_done(struct stun_ctx* ctx) { return ctx && ctx->status.load() == P2P_STATUS_PUNCHED ? 1 : 0; }

int stun_ctx_unused(struct stun_ctx*) { return 0; }

void stun_ctx_destroy(struct stun_ctx* ctx) {
    if (!ctx) return;
    p2p_control_close(ctx);
    udp_punch_clear_internal(&ctx->punch);
    free(ctx->stunServerIp);
    ctx->stunServerIp = nullptr;
    evaddrinfo_free_internal(ctx->controlLookup);
    evaddrinfo_free_internal(ctx->stunLookup);
    ctx->controlLookup = ctx->stunLookup = nullptr;
    p2p_nat_type_wait_end(ctx);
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
    obj->failureCode = code == INT_MIN ? INT_MIN : -std::abs(code);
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
        t = nullptr;
    }
}

void p2p_notify_owner(p2p_obj_s* obj) {
    if (obj && obj->notify) obj->notify(obj->notifyArg);
}

int p2p_session_prefetch_nat_type(struct p2p_engine* engine, const char* stunHost) {
    if (!engine || !stunHost || !*stunHost) return -1;
    if (STUN_init_async(engine->natType.get()) != 0) return -1;
    return STUN_get_nat_type_async(engine->natType.get(), stunHost, 0, kNatTypeSeconds, p2p_get_nat_type_cb, nullptr);
}

void p2p_session_stop(struct stun_ctx* ctx) {
    if (ctx && ctx->base) event_base_loopbreak(ctx->base);
}

}  // extern "C"
