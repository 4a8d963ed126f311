// Discovery of a session's own public addresses: STUN binding requests to the
// STUN host and the servers its answers name, until the detection deadline,
// then the NAT type (learnt by the engine's NAT-type service) joins the
// address text and the session phase begins.
#include <arpa/inet.h>
#include <errno.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <climits>

#include "peeragent/engine/Engine.h"
#include "peeragent/engine/EngineSettings.h"
#include "peeragent/engine/NatTypeService.h"
#include "peeragent/engine/SessionSteps.h"
#include "peeragent/engine/StunMessage.h"
#include "platform/ardcommon/ArdHostInfo.h"

namespace session {

namespace {

// Log module and level for the two ArdWLog calls in this file that do not go through SLOG: the
// query log and the host listing in startDiscovery.
constexpr int kStunLogModule = 5;
constexpr int kStunLogLevel = 5;
// Size of the stack buffer a binding request is built into. The length STUN_build_binding_request
// returns must reach STUN_HEADER_SIZE, or the query fails.
constexpr int kQueryBufferSize = 5120;

}  // namespace

// Declared ahead because renewStunEvent and _p2p_stun_request register it before its definition.
static void _p2p_stun_event_cb(evutil_socket_t fd, short events, void* arg);

// ---- public address discovery -----------------------------------------------------

static void _p2p_add_stun_server(stun_ctx* ctx, const char* ip) {
    // Puts ip into the first free slot of detectServers at the configured detection port. A slot
    // counts as free while its port is 0, so slots fill from the front. Null text, or text that is
    // not dotted IPv4, is dropped.
    struct in_addr a;
    if (!ip || inet_pton(AF_INET, ip, &a) != 1) return;
    // An answer without CHANGED-ADDRESS names 0.0.0.0: nothing to ask there.
    if (a.s_addr == htonl(INADDR_ANY)) return;
    // The scan stops at the first free slot, so an address already listed before it is not added
    // twice. When all P2P_DETECT_SERVERS slots are taken, the address is dropped. Example: with
    // slots A, B and a free third slot, B again returns at B's slot, while C lands in the third.
    for (int i = 0; i < P2P_DETECT_SERVERS; ++i) {
        struct sockaddr_in* e = &ctx->detectServers[i];
        if (e->sin_port == 0) {
            memset(e, 0, sizeof *e);
            e->sin_family = AF_INET;
            e->sin_addr = a;
            // The port comes from options.detectPort, not from the answer, so every detection
            // server is asked at the same port.
            e->sin_port = htons(static_cast<uint16_t>(ctx->options.detectPort));
            return;
        }
        if (e->sin_addr.s_addr == a.s_addr) return;
    }
}

// Compares the address and the port, both in network order; the family is not compared.
static bool sameEndpoint(const struct sockaddr_in* a, const struct sockaddr_in* b) {
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

// Whether `from` is a server this session asked.
static bool stunAsked(const stun_ctx* ctx, const struct sockaddr_in* from) {
    // Only used records count. A server whose record was overwritten by later queries in the ring
    // is no longer heard.
    for (const p2p_stun_sent& s : ctx->sent)
        if (s.used && sameEndpoint(&s.dest, from)) return true;
    return false;
}

// Whether `id` is a transaction id sent to `from`.
static bool stunIdSent(const stun_ctx* ctx, const struct sockaddr_in* from, const uint8_t* id) {
    // Same scan as stunAsked, but the STUN_TID_SIZE bytes of the id must also match.
    // takeStunAnswer reads the id at offset 4 of the answer.
    for (const p2p_stun_sent& s : ctx->sent)
        if (s.used && sameEndpoint(&s.dest, from) && memcmp(s.id, id, STUN_TID_SIZE) == 0) return true;
    return false;
}

// Builds one binding request and sends it. Index -1 means the STUN host in addr4 (or addr6 for
// IPv6); any other index means detectServers[index]. Returns 0 when the datagram is sent or the
// send would block, and -1 with the failure code set otherwise.
static int _p2p_stun_query(stun_ctx* ctx, int index) {
    char buf[kQueryBufferSize];
    int len = STUN_build_binding_request(buf, sizeof buf);
    ArdWLog(kStunLogModule, kStunLogLevel, "%s:%d  [stun_ctx: %p]query stun server for external address.... time:%lld\n",
            __func__, __LINE__, static_cast<void*>(ctx), ctx->engine->clock.tickMs());
    // A request shorter than the header means the build failed; it is reported as an event
    // failure.
    if (len < STUN_HEADER_SIZE) {
        setFailure(ctx, P2P_ERR_EVENT);
        return -1;
    }
    const struct sockaddr* dest;
    socklen_t destLen;
    char ip[INET6_ADDRSTRLEN] = "";
    int port = 0;
    // For IPv6 only addr6 is used and no sent record is kept. The receive path handles IPv4
    // senders only.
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
        // Records the destination and transaction id in a ring of P2P_STUN_SENT_SLOTS entries,
        // overwriting the oldest. The id is copied from offset 4 of the built request, the same
        // offset that stunIdSent compares in answers.
        p2p_stun_sent& slot = ctx->sent[ctx->sentNext];
        ctx->sentNext = (ctx->sentNext + 1) % P2P_STUN_SENT_SLOTS;
        slot.dest = *in;
        memcpy(slot.id, buf + 4, STUN_TID_SIZE);
        slot.used = 1;
    }
    SLOG(ctx, "_p2p_stun_query send to addr = %s wan_port = %d", ip, port);
    if (sendto(ctx->stunSocket, buf, static_cast<size_t>(len), 0, dest, destLen) >= 0) return 0;
    int err = errno;
    // A full send buffer counts as sent; the next time-out resends with a doubled wait.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) return 0;
    setFailure(ctx, err);
    SLOG(ctx, "sendto stun server failed, sock_errno %d", err);
    return -1;
}

// Replaces the discovery event by a new persistent one with a time-out of ms.
// 0; -1 when it cannot be made (-2003); -2 when it cannot be added.
static int renewStunEvent(stun_ctx* ctx, int ms) {
    // The old event is freed first, so only one event watches the socket. A persistent event keeps
    // firing on reads and time-outs until it is deleted.
    freeEvent(&ctx->stunEvent);
    ctx->stunEvent = event_new(ctx->base, ctx->stunSocket, EV_READ | EV_TIMEOUT | EV_PERSIST, _p2p_stun_event_cb, ctx);
    if (!ctx->stunEvent) {
        setFailure(ctx, P2P_ERR_EVENT);
        return -1;
    }
    // Example: ms 2500 gives 2 s and 500000 µs.
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return event_add(ctx->stunEvent, &tv) == 0 ? 0 : -2;
}

// Opens the UDP socket and registers the persistent read/time-out event with the current
// stunTimeout. It then binds to the control connection's local IP and sends the first query to the
// STUN host. Returns -1 with a failure code set if any step fails.
static int _p2p_stun_request(stun_ctx* ctx) {
    SLOG(ctx, "stun query set timeout:%d", ctx->stunTimeout);
    // The stage code goes in first, so a step that fails without a code of its own is reported as
    // the STUN stage.
    setFailure(ctx, P2P_STAGE_STUN);
    int family = ctx->family == AF_INET6 ? AF_INET6 : AF_INET;
    ctx->stunSocket = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ctx->stunSocket < 0) {
        setFailure(ctx, errno);
        return -1;
    }
    ctx->stunEvent = event_new(ctx->base, ctx->stunSocket, EV_READ | EV_TIMEOUT | EV_PERSIST, _p2p_stun_event_cb, ctx);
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
    // Non-blocking, so neither the send in _p2p_stun_query nor the recvfrom in the callback can
    // stall the loop.
    evutil_make_socket_nonblocking(ctx->stunSocket);
    // IPv6 ends here after the socket and event are made; the caller then stops the session.
    if (family == AF_INET6) {
        SLOG(ctx, "bind failed, not support ipv6 in stun");
        return -1;
    }
    // Leave through the interface that reaches the cloud.
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    socklen_t localLen = sizeof local;
    // getsockname on the control connection's socket yields the local IP of the route to the
    // cloud. Port 0, set below, lets the system pick the STUN port.
    evutil_socket_t controlFd = ctx->controlConn ? bufferevent_getfd(ctx->controlConn) : -1;
    if (controlFd < 0 || getsockname(controlFd, reinterpret_cast<struct sockaddr*>(&local), &localLen) != 0 ||
        local.sin_family != AF_INET) {
        // The code reported is ENOTCONN when there is no control socket, EAFNOSUPPORT when its
        // address is not IPv4, and otherwise the errno of getsockname.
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
    // Index -1: the first query goes to addr4, the STUN host.
    return _p2p_stun_query(ctx, -1);
}

// Resets the wait to the configured base, because the time-out path doubles it. It then re-arms
// the event and asks detectServers[detectIndex]. An index at or past P2P_DETECT_MAX_INDEX re-arms
// the event but sends nothing.
static void _p2p_stun_query_next(stun_ctx* ctx) {
    ctx->stunTimeout = ctx->options.stunTimeoutMs;
    if (renewStunEvent(ctx, ctx->stunTimeout) != 0) {
        p2p_session_stop(ctx);
        return;
    }
    if (ctx->detectIndex < P2P_DETECT_MAX_INDEX && _p2p_stun_query(ctx, ctx->detectIndex) != 0) p2p_session_stop(ctx);
}

static void discoveryFinished(stun_ctx* ctx);

// Called by the thread that applied the NAT type (the settings' lock held):
// the session's loop goes on with Finish.
static void wakeForNatType(void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    // Activates natTypeWait, so natTypeWaited runs on the session's loop instead of on the
    // notifying thread.
    event_active(ctx->natTypeWait, EV_READ, 1);
}

// Withdraws the session from the NAT-type wait, if it waits.
void endNatTypeWait(stun_ctx* ctx) {
    // Without a pending wait there is nothing to cancel. Cancelling before freeing the event keeps
    // wakeForNatType from activating a freed event.
    if (!ctx->natTypeWait) return;
    p2p_config_nat_type_notify_cancel(ctx->engine->settings.get(), wakeForNatType, ctx);
    freeEvent(&ctx->natTypeWait);
}

// The NAT type arrived, or the wait reached its limit.
static void natTypeWaited(evutil_socket_t, short, void* arg) {
    // The wait is withdrawn before the address text is finished, whether the type arrived or the
    // time ran out, so a late notification finds no event.
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    endNatTypeWait(ctx);
    discoveryFinished(ctx);
}

// Ends STUN discovery; deadline tells whether the detection deadline cut it short. If the NAT type
// is already known, it finishes at once. Otherwise it waits up to natTypeWaitMs, using a timer
// event plus a notification.
static void finishDiscovery(stun_ctx* ctx, bool deadline) {
    // Discovery is over; the socket stays open for punching.
    if (ctx->stunEvent) event_del(ctx->stunEvent);
    ctx->finishedByDeadline = deadline;
    // The own-address text carries the NAT type: on the first session of the
    // process, wait for the detection (at most the NAT-type wait) with the
    // loop free, so a stop of the session is heard meanwhile.
    int waitMs = ctx->options.natTypeWaitMs;
    if (!p2p_config_nat_type_known(ctx->engine->settings.get())) {
        // With no socket and no flags, this event fires only by its time-out or by event_active
        // from wakeForNatType.
        ctx->natTypeWait = event_new(ctx->base, -1, 0, natTypeWaited, ctx);
        struct timeval tv = {waitMs / 1000, (waitMs % 1000) * 1000};
        if (ctx->natTypeWait && event_add(ctx->natTypeWait, &tv) == 0) {
            // rc 0 means the notification is registered and natTypeWaited will run later. rc 1
            // means the type became known between the check and the registration. Any other rc
            // falls through to the blocking wait.
            int rc = p2p_config_nat_type_notify(ctx->engine->settings.get(), wakeForNatType, ctx);
            if (rc == 0) return;
            freeEvent(&ctx->natTypeWait);
            if (rc == 1) {  // known meanwhile
                discoveryFinished(ctx);
                return;
            }
        }
        // Reached when event_new or event_add failed or the notification was refused. The event,
        // if one was made, is freed before the blocking wait.
        freeEvent(&ctx->natTypeWait);
        // No event to wait with: wait here as a last resort.
        p2p_config_wait_nat_type_known(ctx->engine->settings.get(), waitMs);
    }
    discoveryFinished(ctx);
}

static void discoveryFinished(stun_ctx* ctx) {
    // Read from the context because the wait path arrives through natTypeWaited, which carries no
    // deadline argument.
    const bool deadline = ctx->finishedByDeadline;
    if (p2p_stats* st = statsOf(ctx)) st->getNatTypeTime = now(ctx);

    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    socklen_t localLen = sizeof local;
    // The STUN socket's local address, with the port the system picked at bind.
    getsockname(ctx->stunSocket, reinterpret_cast<struct sockaddr*>(&local), &localLen);
    char ip[INET_ADDRSTRLEN];
    ipText(&local, ip, sizeof ip);
    int natType = p2p_config_get_nat_type(ctx->engine->settings.get());
    char publicPart[32];  // public IP, line feed, public port
    // The public part is copied out first because the snprintf below writes into addressText, the
    // buffer it reads from.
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
    switchToSessionPhase(ctx);
    if (p2p_stats* st = statsOf(ctx)) st->prepareP2PReqTime = now(ctx);
    // The session phase starts with a lookup of the cloud URL text. If that lookup cannot start,
    // the session stops; otherwise the stage becomes the control lookup.
    if (_p2p_dns_request(ctx, textOf(ctx, P2P_TEXT_ICE_CLOUD_URL)) != 0) {
        p2p_session_stop(ctx);
        return;
    }
    setFailure(ctx, P2P_STAGE_CONTROL_LOOKUP);
}

// events is used only in the log.
static void stunFailed(stun_ctx* ctx, short events) {
    SLOG(ctx, "p2p failed, events %#x", static_cast<unsigned>(events));
    p2p_session_stop(ctx);
}

// The first server's answer: the own public address; the detection servers
// are asked next, if there are any.
static void takeFirstAddress(stun_ctx* ctx, const char* wanIp, const char* wanPortText, int wanPort) {
    // The answer fills slot 0 of publicList and resets its count to 1. With no detection server,
    // discovery finishes at once. Otherwise detectMode becomes 1, a deadline is set
    // detectDeadlineMs ahead on the tick clock, and the server at detectIndex is asked.
    p2p_public_list* list = &ctx->publicList;
    snprintf(ctx->addressText, sizeof ctx->addressText, "%s\n%s", wanIp, wanPortText);
    copyText(list->ip[0], sizeof list->ip[0], wanIp);
    list->port[0] = wanPort;
    list->count = 1;
    // Slots fill from the front, so a free first slot means no detection server was added.
    if (ctx->detectServers[0].sin_port == 0) {
        finishDiscovery(ctx, false);
        return;
    }
    ctx->detectMode = 1;
    int deadlineMs = ctx->options.detectDeadlineMs;
    // The deadline is checked only when the event times out, so answers arriving before the next
    // time-out are still taken.
    ctx->detectDeadline = ctx->engine->clock.tickMs() + deadlineMs;
    SLOG(ctx, "first IP detected, set detect deadline to %dms from now", deadlineMs);
    _p2p_stun_query_next(ctx);
}

// A detection server's answer: a new public IP joins the list; the first IP
// at another port means a mapping per server, and the list shrinks to one.
static void addDetectedAddress(stun_ctx* ctx, const char* wanIp, int wanPort) {
    // An IP equal to the first is ignored whatever its port. A new IP takes the first empty slot.
    // An IP already listed in a later slot, at a different nonzero port, clears every slot but the
    // first and sets detectMode 0, which ends the detection queries.
    p2p_public_list* list = &ctx->publicList;
    if (strcmp(wanIp, list->ip[0]) == 0) return;
    // If all P2P_MAX_PUBLIC slots hold other IPs, the answer is dropped.
    for (int i = 0; i < P2P_MAX_PUBLIC; ++i) {
        if (list->ip[i][0] == '\0') {
            copyText(list->ip[i], sizeof list->ip[i], wanIp);
            list->port[i] = wanPort;
            list->count++;
            return;
        }
        if (strcmp(list->ip[i], wanIp) != 0) continue;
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
        return;
    }
}

static void takeStunAnswer(stun_ctx* ctx, const char* data, int len, const struct sockaddr_in* from, short events) {
    // Only servers this session asked are heard; anything else may be forged.
    if (!stunAsked(ctx, from)) {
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
        stunFailed(ctx, events);
        return;
    }
    if (!stunIdSent(ctx, from, reinterpret_cast<const uint8_t*>(data) + 4)) {
        SLOG(ctx, "answer with a transaction id never sent ignored");
        return;
    }
    // Every accepted answer's sender becomes addr4, the destination of later index -1 queries.
    ctx->addr4 = *from;

    // mapped has the form "ip:port"; without a colon the answer cannot be used.
    char* colon = strchr(mapped, ':');
    if (!colon) {
        setFailure(ctx, P2P_ERR_STUN_ANSWER);
        stunFailed(ctx, events);
        return;
    }
    char addrText[STUN_ADDR_TEXT_SIZE];
    copyText(addrText, sizeof addrText, mapped);
    addrText[colon - mapped] = '\n';
    *colon = '\0';
    const char* wanIp = mapped;
    const char* wanPortText = colon + 1;
    int wanPort = 0;
    // wanPort stays 0 when the port text has no leading digits.
    std::from_chars(wanPortText, wanPortText + strlen(wanPortText), wanPort);
    if (p2p_stats* st = statsOf(ctx))
        if (st->getAddressTime == 0) st->getAddressTime = now(ctx);
    // Each answer's CHANGED-ADDRESS can add a detection server, so the table can grow while
    // detection runs.
    _p2p_add_stun_server(ctx, changed);
    SLOG(ctx, "_p2p_stun_event_cb p2p_addr = %s wanip = %s changeIP = %s wan_port = %s", addrText, wanIp, changed,
         wanPortText);

    // With detectMode 0 the answer is taken as the first public address.
    if (ctx->detectMode == 0) {
        takeFirstAddress(ctx, wanIp, wanPortText, wanPort);
        return;
    }
    // Once detectIndex has reached P2P_DETECT_MAX_INDEX, an answer finishes discovery without
    // being listed.
    if (ctx->detectIndex >= P2P_DETECT_MAX_INDEX) {
        finishDiscovery(ctx, false);
        return;
    }
    addDetectedAddress(ctx, wanIp, wanPort);
    // Querying goes on while detectMode stays 1 and the next slot is within the table and filled.
    // Example: two filled slots, answers at index 0 and then 1 move the index to 2; slot 2 is
    // empty, so discovery finishes.
    ctx->detectIndex++;
    if (ctx->detectMode == 1 && ctx->detectIndex < P2P_DETECT_SERVERS &&
        ctx->detectServers[ctx->detectIndex].sin_port != 0) {
        _p2p_stun_query_next(ctx);
        return;
    }
    finishDiscovery(ctx, false);
}

static void _p2p_stun_event_cb(evutil_socket_t fd, short events, void* arg) {
    stun_ctx* ctx = static_cast<stun_ctx*>(arg);
    // Events arriving after the session left the STUN status are ignored.
    if (ctx->status.load() != P2P_STATUS_STUN) return;
    if (events & EV_TIMEOUT) {
        // A time-out in detection mode past the deadline skips the remaining servers and finishes
        // with the addresses found so far.
        if (ctx->detectMode == 1 && ctx->detectDeadline != 0 && ctx->engine->clock.tickMs() >= ctx->detectDeadline) {
            SLOG(ctx, "detect deadline reached, skip remaining detections (index=%d)", ctx->detectIndex);
            ctx->detectMode = 0;
            finishDiscovery(ctx, true);
            return;
        }
        // Each time-out doubles the wait, capped at INT_MAX so it cannot overflow: 1000 ms, then
        // 2000, then 4000. The retry goes to the current detection server, or to addr4 before
        // detection starts.
        ctx->stunTimeout = ctx->stunTimeout > INT_MAX / 2 ? INT_MAX : ctx->stunTimeout * 2;
        SLOG(ctx, "stun query set timeout2:%d", ctx->stunTimeout);
        if (renewStunEvent(ctx, ctx->stunTimeout) != 0 ||
            _p2p_stun_query(ctx, ctx->detectMode == 1 ? ctx->detectIndex : -1) != 0)
            stunFailed(ctx, events);
        return;
    }
    if (!(events & EV_READ)) return;
    char buf[STUN_MAX_DATAGRAM];
    struct sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
    if (n < 0) {
        int err = errno;
        // Would-block or interrupted reads are spurious wake-ups; the persistent event keeps
        // waiting.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR) return;
        setFailure(ctx, err);
        SLOG(ctx, "fd %d, recvfrom stun server failed, sock_errno %d", static_cast<int>(fd), err);
        stunFailed(ctx, events);
        return;
    }
    // Only IPv4 senders go on, matching the IPv4 records that stunAsked checks.
    if (from.ss_family != AF_INET) return;
    takeStunAnswer(ctx, buf, static_cast<int>(n), reinterpret_cast<const struct sockaddr_in*>(&from), events);
}

// The STUN host is known: ask it and the servers it names for the own public addresses.
void startDiscovery(stun_ctx* ctx) {
    // The status is set first because the callback drops every event unless the session is in
    // P2P_STATUS_STUN.
    ctx->status = P2P_STATUS_STUN;
    SLOG(ctx, "building stun request");
    ArdHostInfo* hosts = ctx->engine->hosts;
    char address[P2P_ADDRESS_TEXT_SIZE];
    int iterator = 0;
    // Every address GetNextHostInfo yields for addressText, advanced through iterator, is offered
    // as a detection server. A negative return ends the list.
    while (hosts->GetNextHostInfo(ctx->addressText, address, sizeof address, &iterator) >= 0) {
        ArdWLog(kStunLogModule, kStunLogLevel, "%s:%d  [stun_ctx: %p]pcAddr = %s\n", __func__, __LINE__,
                static_cast<void*>(ctx), address);
        _p2p_add_stun_server(ctx, address);
    }
    if (_p2p_stun_request(ctx) != 0) {
        SLOG(ctx, "building stun request failed");
        p2p_session_stop(ctx);
        return;
    }
    char ip[INET_ADDRSTRLEN];
    ipText(&ctx->addr4, ip, sizeof ip);
    // The old copy is freed before the new one is made. The copy is what the asynchronous NAT-type
    // detection receives as its server.
    free(ctx->stunServerIp);
    ctx->stunServerIp = strdup(ip);
    // If detection cannot be queued, it is only logged. finishDiscovery then waits up to
    // natTypeWaitMs for the type, or goes on with whatever type the settings report.
    if (!ctx->stunServerIp ||
        STUN_get_nat_type_async(ctx->engine->natType.get(), ctx->stunServerIp, 0, kNatTypeSeconds, _p2p_get_nat_type_cb, ctx) != 0)
        SLOG(ctx, "NAT type detection not queued");
}

}  // namespace session
