/*
 * Runs one UDP hole punch on a libevent base. HolePunch_Start resets the HolePunchContext, sets
 * the timing and registers persistent read events on the main and NIC sockets, plus a timer. Each
 * tick runs the cone or the symmetric step, which sends request packets according to the state.
 * HolePunch_ProcessRecvEvent moves Wait, Ack or RandAck to Rsp or Conn on packets from a known
 * peer. HolePunch_Finish ends a punch: on success it detaches the answering socket,
 * HolePunch_Clean frees events, sockets and port items, and the result callback runs once.
 * HolePunch_ResultCbFxn passes that result to a udp_punch_owner.
 */
#include "peeragent/engine/HolePunch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "peeragent/engine/HolePunchSteps.h"
#include "platform/ardcommon/ArdCommonUtil.h"

namespace punch {

// The timer and the read events are freed before any socket is closed, so no event is left on a
// closed socket.
void HolePunch_Clean(HolePunchContext* ctx) {
    if (ctx->timer) {
        event_free(ctx->timer);
        ctx->timer = nullptr;
    }
    if (ctx->mainEvent) {
        event_free(ctx->mainEvent);
        ctx->mainEvent = nullptr;
    }
    while (PortItem* item = PortItem_PopFront(ctx)) {
        portItemRelease(item);
        free(item);
    }
    for (int i = 0; i < HOLE_PUNCH_MAX_NIC_FDS; ++i) {
        if (ctx->nicEvents[i]) {
            event_free(ctx->nicEvents[i]);
            ctx->nicEvents[i] = nullptr;
        }
        closeSocket(ctx->nicFds[i]);
        ctx->nicFds[i] = -1;
    }
    ctx->nicCount = 0;
    // Idle makes later timer ticks and HolePunch_Stop do nothing; a zero footprintTtl means the
    // next start sends no footprint unless it is set again.
    ctx->state = kPunchState_Idle;
    ctx->footprintTtl = 0;
}

void HolePunch_Finish(HolePunchContext* ctx, int result) {
    ArdWLog(kLogModule, kLogLevel, "[p2p punch] end with result %d \n", result);
    if (result == kPunchResult_Ok) {
        // The answering socket leaves the context so cleaning keeps it open.
        for (int i = 0; i < HOLE_PUNCH_MAX_NIC_FDS; ++i) {
            if (ctx->nicFds[i] >= 0 && ctx->nicFds[i] == ctx->rspSocket) {
                if (ctx->nicEvents[i]) {
                    event_free(ctx->nicEvents[i]);
                    ctx->nicEvents[i] = nullptr;
                }
                ctx->nicFds[i] = -1;
            }
        }
        for (PortItem* item = ctx->firstItem; item; item = item->next)
            if (item->socket >= 0 && item->socket == ctx->rspSocket) item->socket = -1;
        AddrText peer = addrText(&ctx->peerAddr);
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] *** sucess *** src_fd(%d) rsp_fd(%d) rsp_sock(%s)\n",
                ctx->mainSocket, ctx->rspSocket, peer.text);
    }
    HolePunch_Clean(ctx);
    ctx->endTime = ArdTimeCurrentTimeMSec();
    ctx->duration = ctx->endTime - ctx->startTime;
    // The callback is cleared before it runs, so a Finish reached again from inside it does not
    // call it twice.
    HolePunchResultFxn cb = ctx->resultCb;
    ctx->resultCb = nullptr;
    if (cb) cb(result, ctx);
}

// The ack state of both procedures: every peer's private and public addresses
// once per resend period, until random-port probing begins.
void ackStep(HolePunchContext* ctx, long long elapsed) {
    // resendDue decides each period; once randAckStart ms have passed (1500 by default), the state
    // moves to RandAck.
    if (resendDue(ctx, elapsed))
        for (int i = 0; i < ctx->peerCount; ++i) sendToPrivateAndPublic(ctx, &ctx->peers[i]);
    if (elapsed >= ctx->randAckStart) HolePunch_SetState(ctx, kPunchState_RandAck);
}

// A NATed side guesses the ports a dependent-mapping peer's NAT may pick
// towards it. An open side guesses none: the peer's own request reaches it and
// is answered, and only its announced addresses are sent to.
bool guessesPorts(const HolePunchContext* ctx, const p2p_peer_entry* peer) {
    return peer->natType == kNatTypeDependentMapping && !ctx->selfOpen;
}

void HolePunch_ConeStep(HolePunchContext* ctx) {
    long long elapsed = elapsedMs(ctx);
    switch (ctx->state) {
        case kPunchState_Wait:
            // Wait lasts one tick: everything is sent once, then the state is Ack.
            for (int i = 0; i < ctx->peerCount; ++i) {
                const p2p_peer_entry* peer = &ctx->peers[i];
                sendToPrivate(ctx, peer);
                if (guessesPorts(ctx, peer)) {
                    for (int k = 0; k < peer->publicCount && k < P2P_MAX_PEER_PUBLIC; ++k) {
                        int base = ntohs(peer->publicAddr[k].sin_port);
                        if (!usableAddr(&peer->publicAddr[k])) continue;
                        // Sweeps kSweepPorts consecutive ports from each usable announced port,
                        // stopping at 65535; a sweep from 65534 reaches at most 65534 and 65535.
                        for (int d = 0; d < kSweepPorts && base + d <= 65535; ++d) {
                            struct sockaddr_in to = peer->publicAddr[k];
                            to.sin_port = htons(static_cast<uint16_t>(base + d));
                            HolePunch_SendPack(ctx, ctx->mainSocket, kPunchPack_Request, &to);
                        }
                    }
                } else {
                    HolePunch_SendPackToPeer(ctx, peer);
                }
            }
            HolePunch_SetState(ctx, kPunchState_Ack);
            break;
        case kPunchState_Ack:
            ackStep(ctx, elapsed);
            break;
        case kPunchState_RandAck: {
            // Guessing peers get random-port probes on every tick; other peers get the full resend
            // only before kConeRandAckResendEnd ms.
            bool resend = elapsed < kConeRandAckResendEnd && resendDue(ctx, elapsed);
            for (int i = 0; i < ctx->peerCount; ++i) {
                const p2p_peer_entry* peer = &ctx->peers[i];
                if (guessesPorts(ctx, peer))
                    sendToPublicIpsAtPort(ctx, peer, randomPort());
                else if (resend)
                    sendToPrivateAndPublic(ctx, peer);
            }
            break;
        }
        // Rsp and Conn keep answering on every tick until the punch ends.
        case kPunchState_Rsp:
        case kPunchState_Conn:
            ArdWLog(kLogModule, kLogLevel,
                    "[p2p punch] Cone2MultiWan kPunchState_Rsp or kPunchState_Conn, send rsp to peer \n");
            sendResponseToPeer(ctx);
            break;
        default:
            break;
    }
}

// A new socket on a random port each tick (the oldest recycled beyond maxfds),
// so a dependent-mapping NAT shows the peer ever new mappings.
void symmOpenProbe(HolePunchContext* ctx) {
    PortItem* item = nullptr;
    // Below maxfds a zeroed item is allocated. At the cap, the oldest item is taken off the list
    // and released with portItemRelease for reuse, so the list never grows past maxfds.
    if (ctx->itemCount < ctx->maxfds) {
        item = static_cast<PortItem*>(calloc(1, sizeof(PortItem)));
        if (item) item->socket = -1;
    } else {
        item = PortItem_PopFront(ctx);
        if (item) portItemRelease(item);
    }
    if (!item) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] PortItem_New fail\n");
        return;
    }
    item->socket = HolePunch_OpenRandomPortSock();
    // A failed socket drops the item; a recycled item is then gone from the list as well.
    if (item->socket < 0) {
        free(item);
        return;
    }
    item->readEvent = event_new(ctx->base, item->socket, EV_READ | EV_PERSIST, HolePunch_ProcessRecvEvent, ctx);
    if (!item->readEvent || event_add(item->readEvent, nullptr) != 0) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] event_assign SymmItem fail! listcount=%d\n", ctx->itemCount);
        if (item->readEvent) event_free(item->readEvent);
        closeSocket(item->socket);
        free(item);
        return;
    }
    portItemPushBack(ctx, item);
    // Each new socket sends a request to every public address of every peer, never to private
    // ones.
    for (int i = 0; i < ctx->peerCount; ++i) {
        const p2p_peer_entry* peer = &ctx->peers[i];
        for (int k = 0; k < peer->publicCount && k < P2P_MAX_PEER_PUBLIC; ++k)
            HolePunch_SendPack(ctx, item->socket, kPunchPack_Request, &peer->publicAddr[k]);
    }
}

void HolePunch_SymmStep(HolePunchContext* ctx) {
    long long elapsed = elapsedMs(ctx);
    switch (ctx->state) {
        case kPunchState_Wait:
            // The symmetric procedure sweeps no ports: Wait sends to announced addresses only, and
            // RandAck opens one new probe socket per tick.
            for (int i = 0; i < ctx->peerCount; ++i) sendToPrivateAndPublic(ctx, &ctx->peers[i]);
            HolePunch_SetState(ctx, kPunchState_Ack);
            break;
        case kPunchState_Ack:
            ackStep(ctx, elapsed);
            break;
        case kPunchState_RandAck:
            symmOpenProbe(ctx);
            break;
        case kPunchState_Rsp:
        case kPunchState_Conn:
            sendResponseToPeer(ctx);
            break;
        default:
            break;
    }
}

// Nothing heard from the peer within the open wait, or only its requests: the
// open side's address is the path all the same.
void finishOpen(HolePunchContext* ctx) {
    // If no answer was ever sent, the main socket and openAddr are taken. After the peer's request
    // was answered in Rsp, the socket and address it came from are kept.
    if (ctx->state != kPunchState_Rsp || ctx->rspSocket < 0) {
        ctx->rspSocket = ctx->mainSocket;
        ctx->peerAddr = ctx->openAddr;
    }
    AddrText to = addrText(&ctx->peerAddr);
    ArdWLog(kLogModule, kLogLevel, "[p2p punch] open side, nothing more heard: take %s\n", to.text);
    HolePunch_Finish(ctx, kPunchResult_Ok);
}

// Re-arms the timer for the next tick, or for the end when that comes first.
bool armTimer(HolePunchContext* ctx, long long end) {
    // Example: with interval 20 and 7 ms left, the timer is armed for 7 ms; a past end arms 0, and
    // that tick then sees the end. 1500 ms becomes 1 s and 500000 microseconds.
    long long wait = std::min<long long>(ctx->interval, std::max<long long>(end - monotonicMs(), 0));
    struct timeval tv = {static_cast<time_t>(wait / 1000), static_cast<suseconds_t>((wait % 1000) * 1000)};
    return evtimer_add(ctx->timer, &tv) == 0;
}

long long punchEnd(const HolePunchContext* ctx) {
    // With an open path, the punch ends at the earlier of the overall deadline and the open-wait
    // deadline.
    return ctx->openPath ? std::min(ctx->deadline, ctx->openDeadline) : ctx->deadline;
}

void HolePunch_ProcessTimerEvent(evutil_socket_t, short, void* arg) {
    HolePunchContext* ctx = static_cast<HolePunchContext*>(arg);
    // Idle means the context was cleaned; the timer is then not re-armed.
    if (ctx->state == kPunchState_Idle) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] HolePunch_ProcessTimerEvent state=kPunchState_Invalid\n");
        return;
    }
    ++ctx->ticks;
    long long end = punchEnd(ctx);
    if (monotonicMs() < end) {
        // punchType 3 takes the symmetric procedure; any other value takes the cone one.
        if (ctx->punchType == 3)
            HolePunch_SymmStep(ctx);
        else
            HolePunch_ConeStep(ctx);
        // Without a re-armed timer no deadline would be checked, so the punch ends now with a
        // socket error.
        if (!armTimer(ctx, end)) HolePunch_Finish(ctx, kPunchResult_SocketError);
        return;
    }
    // At the end, an open path counts as success; otherwise the punch times out.
    if (ctx->openPath) {
        finishOpen(ctx);
        return;
    }
    ArdWLog(kLogModule, kLogLevel, "[p2p punch] ticks %d, timeout %d interval %d\n", ctx->ticks, ctx->timeout,
            ctx->interval);
    HolePunch_Finish(ctx, kPunchResult_Timeout);
}

bool ignorableRecvError(int err) {
    // Answers to earlier packets that found no listener; they say nothing about this path.
    return err == ECONNREFUSED || err == ECONNRESET || err == ENETRESET;
}

void HolePunch_ProcessRecvEvent(evutil_socket_t fd, short events, void* arg) {
    HolePunchContext* ctx = static_cast<HolePunchContext*>(arg);
    // Only read readiness is handled, matching the EV_READ registration.
    if (!(events & EV_READ)) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] HolePunch_ProcessRecvEvent no read\n");
        return;
    }
    uint8_t buf[kRecvBufferSize];
    struct sockaddr_in sender;
    memset(&sender, 0, sizeof sender);
    socklen_t senderLen = sizeof sender;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&sender), &senderLen);
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;  // nothing there after all
        ArdWLog(kLogModule, kLogLevel, "[p2p punch](%d) recvfrom errno=%d!\n", ctx->state, err);
        // Other errors end the punch, except the ignorable ones, which leave it running.
        if (!ignorableRecvError(err)) HolePunch_Finish(ctx, kPunchResult_SocketError);
        return;
    }
    if (n == 0) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch]socket closed?(%d) zero len\n", ctx->state);
        return;
    }
    if (sender.sin_family != AF_INET) return;
    // A packType of 0 means there is nothing to act on; packets from addresses that are none of
    // the peers are forced to 0 as well.
    int packType = HolePunch_ParsePack(buf, static_cast<int>(n), ctx->sessionId);
    AddrText from = addrText(&sender);
    if (packType != 0 && !fromPeer(ctx, &sender)) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] sender %s is none of the peers, ignored\n", from.text);
        packType = 0;
    }
    ArdWLog(kLogModule, kLogLevel, "[p2p punch](%d) recvfrom(%s) packType(%d)\n", ctx->state, from.text, packType);
    if (packType == 0) return;

    switch (ctx->state) {
        case kPunchState_Wait:
        case kPunchState_Ack:
        case kPunchState_RandAck:
            // The first accepted packet fixes the socket and sender as the path. A request leads
            // to Rsp and is answered; a response is answered and leads straight to Conn.
            ctx->rspSocket = fd;
            ctx->peerAddr = sender;
            if (packType == kPunchPack_Request) {
                HolePunch_SetState(ctx, kPunchState_Rsp);
            } else {
                HolePunch_SetState(ctx, kPunchState_Conn);
                sendResponseToPeer(ctx);
            }
            sendResponseToPeer(ctx);
            // An open side needs no answer to its answers: the requester's later
            // packets, its tunnel's among them, reach this address unasked.
            if (ctx->state == kPunchState_Rsp && ctx->selfOpen) {
                sendResponseToPeer(ctx);
                HolePunch_SetState(ctx, kPunchState_Conn);
            }
            // Reaching Conn here ends the punch with success at once.
            if (ctx->state == kPunchState_Conn) HolePunch_Finish(ctx, kPunchResult_Ok);
            break;
        case kPunchState_Rsp:
            // In Rsp, a further request only refreshes the socket and sender and is answered
            // again; a response completes the exchange.
            if (packType == kPunchPack_Response) HolePunch_SetState(ctx, kPunchState_Conn);
            ctx->rspSocket = fd;
            ctx->peerAddr = sender;
            sendResponseToPeer(ctx);
            sendResponseToPeer(ctx);
            if (ctx->state == kPunchState_Conn) HolePunch_Finish(ctx, kPunchResult_Ok);
            break;
        default:
            break;
    }
}

// The punch type's timing, then the owner's overrides; the deadlines from now.
void setTiming(HolePunchContext* ctx) {
    // Symmetric: maxfds outside 1..256 becomes 256. The timeout defaults to 30000 and is capped at
    // 60000, and the interval defaults to 20 and is capped at 1000.
    if (ctx->punchType == 3) {
        if (ctx->maxfds < 1 || ctx->maxfds > 256) ctx->maxfds = 256;
        ctx->resendPeriod = 500;
        ctx->randAckStart = 1500;
        if (ctx->timeout <= 0) ctx->timeout = 30000;
        if (ctx->timeout > 60000) ctx->timeout = 60000;
        if (ctx->interval <= 0) ctx->interval = 20;
        if (ctx->interval > 1000) ctx->interval = 1000;
    } else {
        bool dependentPeer = false;
        for (int i = 0; i < ctx->peerCount; ++i)
            if (ctx->peers[i].natType == kNatTypeDependentMapping) dependentPeer = true;
        // Cone: no probe sockets and a fixed 10 ms tick. The timeout is 10000 ms, or
        // kSymmPunchTimeoutMs when any peer has dependent mapping, and values set in the context
        // beforehand are replaced.
        ctx->maxfds = 0;
        ctx->resendPeriod = 500;
        ctx->interval = 10;
        ctx->randAckStart = 1500;
        ctx->timeout = dependentPeer ? kSymmPunchTimeoutMs : 10000;
        // An open side hears from such a peer only once it punches.
        if (ctx->awaitPeer && ctx->timeout < kSymmPunchTimeoutMs) ctx->timeout = kSymmPunchTimeoutMs;
    }
    // Nonzero timing fields override everything above, the symmetric caps included; a timeoutMs of
    // 90000 stands.
    const HolePunchTiming* t = &ctx->timing;
    if (t->timeoutMs > 0) ctx->timeout = t->timeoutMs;
    if (t->intervalMs > 0) ctx->interval = t->intervalMs;
    if (t->resendPeriodMs > 0) ctx->resendPeriod = t->resendPeriodMs;
    if (t->randAckStartMs > 0) ctx->randAckStart = t->randAckStartMs;
    if (t->maxfds > 0) ctx->maxfds = t->maxfds;
    ctx->startTick = monotonicMsUp();
    ctx->deadline = ctx->startTick + ctx->timeout;
    ctx->nextResend = ctx->resendPeriod;  // the first resend one period in, as on ticks
    ctx->openDeadline = ctx->startTick + (t->openWaitMs > 0 ? t->openWaitMs : kOpenWaitMs);
}

// Read events on the NIC sockets (a socket whose event fails is dropped) and
// the main socket, and the timer; false when the main socket's or the timer's
// cannot be added.
bool addEvents(HolePunchContext* ctx) {
    // Non-blocking, so a read that finds nothing returns EAGAIN instead of stalling the loop.
    evutil_make_socket_nonblocking(ctx->mainSocket);
    HolePunch_CreateNicFds(ctx);
    for (int i = 0; i < HOLE_PUNCH_MAX_NIC_FDS; ++i) {
        if (ctx->nicFds[i] < 0) continue;
        ctx->nicEvents[i] = event_new(ctx->base, ctx->nicFds[i], EV_READ | EV_PERSIST, HolePunch_ProcessRecvEvent, ctx);
        if (!ctx->nicEvents[i] || event_add(ctx->nicEvents[i], nullptr) != 0) {
            if (ctx->nicEvents[i]) event_free(ctx->nicEvents[i]);
            ctx->nicEvents[i] = nullptr;
            closeSocket(ctx->nicFds[i]);
            ctx->nicFds[i] = -1;
        }
    }

    ctx->mainEvent = event_new(ctx->base, ctx->mainSocket, EV_READ | EV_PERSIST, HolePunch_ProcessRecvEvent, ctx);
    if (!ctx->mainEvent) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] event_new() fail!\n");
        return false;
    }
    if (event_add(ctx->mainEvent, nullptr) != 0) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] event_add() fail!\n");
        return false;
    }
    ctx->timer = evtimer_new(ctx->base, HolePunch_ProcessTimerEvent, ctx);
    if (!ctx->timer || !armTimer(ctx, punchEnd(ctx))) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] evtimer_add() fail!\n");
        return false;
    }
    return true;
}

}  // namespace punch

using namespace punch;

extern "C" {

void HolePunch_Stop(HolePunchContext* ctx) {
    // Stopping an idle context does nothing, and stopping never calls the result callback.
    if (ctx && ctx->state != kPunchState_Idle) HolePunch_Clean(ctx);
}

int HolePunch_Start(HolePunchContext* ctx, HolePunchResultFxn cb) {
    if (!ctx || !ctx->base || ctx->mainSocket < 0 || !cb) {
        ArdWLog(kLogModule, kLogLevel, "HolePunch_Start params error!\n");
        return -1;
    }
    ctx->resultCb = cb;
    // Every handle is reset before setTiming and addEvents, so HolePunch_Clean after a failure
    // frees only what addEvents created.
    ctx->ticks = 0;
    ctx->rspSocket = -1;
    memset(&ctx->peerAddr, 0, sizeof ctx->peerAddr);
    for (int i = 0; i < HOLE_PUNCH_MAX_NIC_FDS; ++i) {
        ctx->nicFds[i] = -1;
        ctx->nicEvents[i] = nullptr;
    }
    ctx->nicCount = 0;
    ctx->state = kPunchState_Wait;
    ctx->firstItem = ctx->lastItem = nullptr;
    ctx->itemCount = 0;
    ctx->timer = nullptr;
    ctx->mainEvent = nullptr;

    setTiming(ctx);
    if (!addEvents(ctx)) {
        HolePunch_Clean(ctx);
        // On failure the caller gets -1, and the callback never runs.
        ctx->resultCb = nullptr;
        return -1;
    }

    // A footprint is sent only when the owner set footprintTtl before this start.
    if (ctx->footprintTtl != 0) HolePunch_SendFootprint(ctx, ctx->footprintTtl);

    ArdWLog(kLogModule, kLogLevel,
            "[p2p punch]Start --> local_fd(%d) punch_type(%d) timeout(%ds) interval(%dms) maxfds(%d) sid(%s)\n",
            ctx->mainSocket, ctx->punchType, ctx->timeout / 1000, ctx->interval, ctx->maxfds,
            ctx->sessionId ? ctx->sessionId : "");
    for (int i = 0; i < ctx->peerCount; ++i) {
        const p2p_peer_entry* peer = &ctx->peers[i];
        for (int k = 0; k < peer->publicCount && k < P2P_MAX_PEER_PUBLIC; ++k) {
            AddrText remote = addrText(&peer->publicAddr[k]);
            ArdWLog(kLogModule, kLogLevel, "[p2p punch]wan(%d) iplist(%d) remote(%s)\n", i, k, remote.text);
        }
    }
    // startTime and endTime both come from ArdTimeCurrentTimeMSec, so duration is their difference
    // in the same unit.
    ctx->startTime = ArdTimeCurrentTimeMSec();
    return 0;
}

void HolePunch_ResultCbFxn(int result, HolePunchContext* ctx) {
    udp_punch_owner* owner = ctx->owner;
    // Without an owner, the result is dropped.
    if (!owner) return;
    if (result != kPunchResult_Ok) {
        printf("[p2p punch] ******** hole punch fail(code=%d, ttl=%d, ticks=%d, take=%.2fs)! **********\n", result,
               kFootprintTtl, ctx->ticks, static_cast<double>(ctx->duration) / 1000.0);
        fflush(stdout);
        if (owner->onError) owner->onError(owner->cbArg);
        return;
    }
    owner->punchedSocket = ctx->rspSocket;
    owner->peerAddress = ctx->peerAddr;
    // When a socket other than the owner's main one answered, the owner's previous second socket
    // is closed and replaced, so the owner keeps at most one extra socket.
    if (ctx->rspSocket != owner->mainSocket) {
        ArdWLog(kLogModule, kLogLevel, "%s:%d  [p2p punch] fd(%d) != rsp_fd(%d)\n", __func__, __LINE__,
                owner->mainSocket, ctx->rspSocket);
        ArdWLog(kLogModule, kLogLevel, "%s:%d  [p2p punch] fd_fp %d \n", __func__, __LINE__, owner->secondSocket);
        closeSocket(owner->secondSocket);
        owner->secondSocket = ctx->rspSocket;
    }
    // onSuccess receives a pointer to the owner's copy of the peer address.
    if (owner->onSuccess) owner->onSuccess(owner->cbArg, &owner->peerAddress);
}

}  // extern "C"
