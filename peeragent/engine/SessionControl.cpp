// The control connection of a session: plain TCP to the cloud (discovery
// learns its local address from it), then TLS, the connect request, vpnConfig
// polling until the remote site has answered, and the punch towards its devices.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "peeragent/engine/Engine.h"
#include "peeragent/engine/EngineSettings.h"
#include "peeragent/engine/PeerCache.h"
#include "peeragent/engine/SessionSteps.h"
#include "peeragent/engine/TlsSettings.h"
#include "platform/ardcommon/ArdSSLManager.h"

namespace session {

namespace {

constexpr int kNatTypeUnknown = 14;  // punch type chosen as for this NAT type without statistics
constexpr size_t kAnswerLowWater = 12;

}  // namespace

static void _p2p_control_event_cb(struct bufferevent* bev, short events, void* arg);

void _p2p_control_close(stun_ctx* ctx) {
    freeEvent(&ctx->pollTimer);
    freeControlConn(ctx);
}

static void _p2p_control_conn_timeout_cb(evutil_socket_t, short, void* arg);

int connect_to_control_tcp(stun_ctx* ctx) {
    freeControlConn(ctx);
    // No close-on-free: the socket outlives this buffered socket when TLS takes it over.
    ctx->controlConn = bufferevent_socket_new(ctx->base, -1, 0);
    if (!ctx->controlConn) {
        setFailure(ctx, P2P_ERR_EVENT);
        return -1;
    }
    bufferevent_setcb(ctx->controlConn, nullptr, nullptr, _p2p_control_event_cb, ctx);

    freeEvent(&ctx->connectTimer);
    int ms = p2p_config_get_connctrl_timeout(ctx->engine->settings.get());
    if (ms <= 0) ms = P2P_CONNCTRL_TIMEOUT_DEFAULT;
    ctx->connectTimer = evtimer_new(ctx->base, _p2p_control_conn_timeout_cb, ctx);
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

static void _p2p_control_conn_timeout_cb(evutil_socket_t, short, void* arg) {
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

// ---- session phase: TLS, connect request, vpnConfig polling, punching ----------------

static void _p2p_control_read_cb(struct bufferevent* bev, void* arg);

// Timings and counters of the punch's end, on success and on failure.
static void punchEndStats(stun_ctx* ctx) {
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

static void _p2p_punch_success_cb(void* arg, const struct sockaddr_in* peerAddress) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    if (peerAddress) {
        ctx->family = AF_INET;
        ctx->addr4 = *peerAddress;
    }
    // The code first: whoever sees status 7 also sees success.
    setFailure(ctx, P2P_OK);
    ctx->status = P2P_STATUS_PUNCHED;
    if (p2p_stats* st = statsOf(ctx)) st->stage = 4;
    punchEndStats(ctx);
    p2p_notify_owner(ctx->owner);
    char ip[INET_ADDRSTRLEN];
    ipText(&ctx->addr4, ip, sizeof ip);
    SLOG(ctx, "p2p punched, fd %d, peer %s:%d", ctx->punch.punchedSocket, ip, ntohs(ctx->addr4.sin_port));
    p2p_session_stop(ctx);
}

static void _p2p_punch_error_cb(void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    setFailure(ctx, P2P_ERR_PUNCH);
    SLOG(ctx, "p2p connection error");
    punchEndStats(ctx);
    p2p_session_stop(ctx);
}

// Hands the discovery socket and what the cloud sent to the punch.
static void _p2p_prepare_punch(stun_ctx* ctx) {
    udp_punch_owner* o = &ctx->punch;
    o->base = ctx->base;
    o->cbArg = ctx;
    o->onSuccess = _p2p_punch_success_cb;
    o->onError = _p2p_punch_error_cb;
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
static int sendRequest(stun_ctx* ctx, int kind) {
    char buf[VPN_CLOUD_BUF_SIZE];
    int n = _vpn_stun_cloud_build_request(ctx->texts, kind, ctx->addressText, buf, sizeof buf, &ctx->publicList, ctx);
    ctx->contentLength = -1;
    if (n <= 0) return kind == VPN_CLOUD_REQ_CONNECT ? P2P_ERR_CONNECT_BUILD : P2P_ERR_VPNCONFIG_BUILD;
    if (!ctx->controlConn || bufferevent_write(ctx->controlConn, buf, static_cast<size_t>(n)) != 0) return P2P_ERR_EVENT;
    return 0;
}

// Asks the cloud once more whether the remote site has answered. 0 or -1.
static int _p2p_check_isready(stun_ctx* ctx) {
    SLOG(ctx, "query control server for isP2PReady...");
    int rc = sendRequest(ctx, VPN_CLOUD_REQ_VPNCONFIG);
    if (rc != 0) {
        if (rc == P2P_ERR_EVENT) SLOG(ctx, "failed to query control server for isP2PReady");
        setFailure(ctx, rc);
        return -1;
    }
    if (p2p_stats* st = statsOf(ctx)) st->sendReadyTimes++;
    return 0;
}

static void _p2p_control_isready_timeout_cb(evutil_socket_t, short events, void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    if (_p2p_check_isready(ctx) != 0) {
        SLOG(ctx, "connection error, event:%#x", static_cast<unsigned>(events));
        p2p_session_stop(ctx);
    }
}

// The connect request was answered with "wait": poll vpnConfig from now on.
static void startPolling(stun_ctx* ctx) {
    SLOG(ctx, "waiting for p2p start command...");
    freeEvent(&ctx->pollTimer);
    int ms = ctx->options.pollIntervalMs;
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    ctx->pollTimer = event_new(ctx->base, -1, EV_PERSIST, _p2p_control_isready_timeout_cb, ctx);
    if (!ctx->pollTimer || event_add(ctx->pollTimer, &tv) != 0) {
        setFailure(ctx, P2P_ERR_EVENT);
        p2p_session_stop(ctx);
        return;
    }
    if (_p2p_check_isready(ctx) != 0) {
        p2p_session_stop(ctx);
        return;
    }
    setFailure(ctx, P2P_STAGE_POLLING);
    ctx->status = P2P_STATUS_POLLING;
}

// The peers are known: punch towards them; the control connection has done its part.
static void beginPunch(stun_ctx* ctx) {
    if (p2p_stats* st = statsOf(ctx)) {
        st->stage = 3;
        st->prepareReadyTime = st->punchStartTime = now(ctx);
        st->devImplVersion = 3;
    }
    SLOG(ctx, "got p2p peer address '%d peers', begin UDP hole punching...", ctx->punch.ctx.peerCount);
    _p2p_prepare_punch(ctx);
    int zero = 0;
    p2p_peer_cache_put(ctx->engine->peerCache.get(), textOf(ctx, P2P_TEXT_ENCRYPT_INFO), P2P_PEER_CACHE_KIND_VALUE, &zero,
                       sizeof zero);
    setFailure(ctx, P2P_STAGE_PUNCHING);
    if (udp_punch_start(&ctx->punch) != 0) {
        if (p2p_stats* st = statsOf(ctx)) st->punchStopTime = now(ctx);
        p2p_session_stop(ctx);
        return;
    }
    _p2p_control_close(ctx);
}

// Takes one whole answer off the input. 1 when one was handled, 0 when more
// data is needed, -1 when the session stops.
static int takeAnswer(stun_ctx* ctx, struct bufferevent* bev) {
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
        startPolling(ctx);
        return 1;
    }
    if (rc == 0) {
        beginPunch(ctx);
        return -1;  // the control connection is gone (or the session stopped)
    }
    // "wait" while polling: the next request follows on the timer.
    return 1;
}

static void _p2p_control_read_cb(struct bufferevent* bev, void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    // Answers that arrived together are taken one after the other.
    while (ctx->controlConn == bev && !event_base_got_break(ctx->base))
        if (takeAnswer(ctx, bev) <= 0) return;
}

// The plain control connection is up (session phase, or discovery without a
// usable STUN host): the same socket carries TLS from now on.
static void startTls(stun_ctx* ctx) {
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
        applyTlsSettings(ctx->engine->programSettings, *ctx->engine->tls);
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
    bufferevent_setcb(ctx->controlConn, _p2p_control_read_cb, nullptr, _p2p_control_event_cb, ctx);
    bufferevent_enable(ctx->controlConn, EV_READ | EV_WRITE);
}

// TLS is up: send the connect request.
static void sendConnect(stun_ctx* ctx, short events) {
    freeEvent(&ctx->connectTimer);
    SLOG(ctx, "ssl connected with '%s'", textOf(ctx, P2P_TEXT_ICE_CLOUD_URL));
    setFailure(ctx, P2P_STAGE_CONNECT_SENT);
    ctx->status = P2P_STATUS_CONNECT_SENT;
    int rc = sendRequest(ctx, VPN_CLOUD_REQ_CONNECT);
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
static void discoveryConnected(stun_ctx* ctx, short events) {
    SLOG(ctx, "Use cached server url");
    const char* host = ctx->addressText;
    if (strncmp(host, "http://", 7) == 0) host += 7;
    if (_p2p_on_query_host_success(ctx, host) == 0) {
        // The connection only tells the local address towards the cloud; its
        // time-out must not tear it down while discovery runs.
        freeEvent(&ctx->connectTimer);
        return;
    }
    if (!ctx->ssl) {
        // The connect timer stays: it also bounds the TLS handshake.
        startTls(ctx);
        return;
    }
    freeEvent(&ctx->connectTimer);
    SLOG(ctx, "ssl connected with '%s'", textOf(ctx, P2P_TEXT_ICE_CLOUD_URL));
    char cached[P2P_CONFIG_TEXT_SIZE];
    if (p2p_config_get_stun_host(ctx->engine->settings.get(), cached)) {
        SLOG(ctx, "find stun service host in host cache: %s", cached);
        ctx->status = P2P_STATUS_QUERY_STUN;
        if (_p2p_dns_request(ctx, cached) != 0) p2p_session_stop(ctx);
        return;
    }
    // The cloud has no request that names a STUN host.
    setFailure(ctx, P2P_STAGE_ASK_STUN_HOST);
    setFailure(ctx, P2P_ERR_UNKNOWN_REQUEST);
    SLOG(ctx, "no stun service host known, connection error, event:%#x", static_cast<unsigned>(events));
    p2p_session_stop(ctx);
}

static void _p2p_control_event_cb(struct bufferevent*, short events, void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    if ((events & BEV_EVENT_CONNECTED) && ctx->phase.load() == P2P_PHASE_DISCOVERY) {
        discoveryConnected(ctx, events);
        return;
    }
    if (events & BEV_EVENT_CONNECTED) {
        if (ctx->ssl)
            sendConnect(ctx, events);
        else
            startTls(ctx);
        return;
    }
    setFailure(ctx, ctx->ssl ? P2P_ERR_CONTROL_TLS : P2P_ERR_CONTROL_TCP);
    SLOG(ctx, "tcp stun_ctx ssl '0x%p'", static_cast<void*>(ctx->ssl));
    SLOG(ctx, "connection error, event:%#x", static_cast<unsigned>(events));
    p2p_session_stop(ctx);
}

}  // namespace session
