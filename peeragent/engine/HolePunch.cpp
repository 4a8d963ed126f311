#include "peeragent/engine/HolePunch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/event.h>
#include <event2/util.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "peeragent/engine/Random.h"
#include "platform/ardcommon/ArdCommonUtil.h"

namespace {

// Log module and levels of punching.
constexpr int kLogModule = 5;
constexpr int kLogLevel = 5;
constexpr int kLogLevelPacket = 6;

constexpr int kFootprintTtl = 5;
constexpr int kSweepPorts = 17;            // p .. p+16 for a dependent-mapping peer
constexpr int kConeRandAckResendEnd = 10000;  // ms: other peers are resent to until then in rand_ack
constexpr int kRecvBufferSize = 256;
constexpr int kNatTypeOpen = 0;
// How long a punch with an open side waits for the peer's packets before it
// takes the open address: long enough for a peer that starts a little later.
constexpr int kOpenWaitMs = 3000;
constexpr int kNatTypeDependentMapping = 8;
// How long a peer behind a dependent-mapping NAT punches by default.
constexpr int kSymmPunchTimeoutMs = 30000;

// A peer whose NAT (if any) keeps one mapping for every destination: it
// reaches us from the public address the STUN server saw (2, 4, 6; 10 has no
// NAT). The hairpin flag (16) says nothing of the mapping.
bool mapsEveryDestinationAlike(int natType) {
    if (natType < 0) return false;
    const int type = natType & 0xF;
    return type == 2 || type == 4 || type == 6 || type == 10;
}

const char* stateName(int state) {
    switch (state) {
        case kPunchState_Idle: return "idle";
        case kPunchState_Wait: return "wait";
        case kPunchState_Ack: return "ack";
        case kPunchState_RandAck: return "rand_ack";
        case kPunchState_Rsp: return "rsp";
        case kPunchState_Conn: return "conn";
        default: return "invalid";
    }
}

struct AddrText {
    char text[32];
};

AddrText addrText(const struct sockaddr_in* addr) {
    AddrText t;
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&addr->sin_addr.s_addr);
    snprintf(t.text, sizeof t.text, "%d.%d.%d.%d:%d", ip[0], ip[1], ip[2], ip[3], ntohs(addr->sin_port));
    return t;
}

// 0.0.0.0 or port 0 is no destination: on Linux 0.0.0.0 would even reach this host.
bool usableAddr(const struct sockaddr_in* addr) {
    return addr->sin_addr.s_addr != htonl(INADDR_ANY) && addr->sin_port != 0;
}

// Only a peer's own addresses may answer; ports are not compared, since a
// dependent-mapping NAT sends from ports nobody announced.
bool fromPeer(const HolePunchContext* ctx, const struct sockaddr_in* sender) {
    for (int i = 0; i < ctx->peerCount; ++i) {
        const p2p_peer_entry* peer = &ctx->peers[i];
        if (peer->privateAddr.sin_addr.s_addr != htonl(INADDR_ANY) &&
            peer->privateAddr.sin_addr.s_addr == sender->sin_addr.s_addr)
            return true;
        for (int k = 0; k < peer->publicCount && k < P2P_MAX_PEER_PUBLIC; ++k)
            if (peer->publicAddr[k].sin_addr.s_addr == sender->sin_addr.s_addr) return true;
    }
    return false;
}

int randomPort() { return EngineRandom_Range(1024, 65534); }

long long monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The start rounded up, so that no limit counted from it ends early.
long long monotonicMsUp() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + (ts.tv_nsec + 999999) / 1000000;
}

long long elapsedMs(const HolePunchContext* ctx) { return monotonicMs() - ctx->startTick; }

// True once per resend period in the ack states, on the clock rather than on ticks.
bool resendDue(HolePunchContext* ctx, long long elapsed) {
    if (elapsed < ctx->nextResend) return false;
    long long period = ctx->resendPeriod > 0 ? ctx->resendPeriod : 1;
    ctx->nextResend += period * ((elapsed - ctx->nextResend) / period + 1);
    return true;
}

void closeSocket(int fd) {
    if (fd >= 0) evutil_closesocket(fd);
}

void HolePunch_ProcessRecvEvent(evutil_socket_t fd, short events, void* arg);
void HolePunch_ProcessTimerEvent(evutil_socket_t fd, short events, void* arg);

void HolePunch_SetState(HolePunchContext* ctx, int state) {
    ArdWLog(kLogModule, kLogLevel, "[p2p punch] state %s -> %s\n", stateName(ctx->state), stateName(state));
    ctx->state = state;
}

int HolePunch_SendPack(HolePunchContext* ctx, int sock, int packType, const struct sockaddr_in* addr) {
    if (sock < 0 || !usableAddr(addr)) return -1;
    uint8_t pack[HOLE_PUNCH_MAX_PACK];
    int len = HolePunch_MakePack(pack, packType, ctx->sessionId);
    AddrText to = addrText(addr);
    ArdWLog(kLogModule, kLogLevelPacket, "[p2p punch] send pack, packType[%d] sid[%s] address[%s] \n", packType,
            ctx->sessionId ? ctx->sessionId : "", to.text);
    ssize_t n = sendto(sock, pack, static_cast<size_t>(len), 0, reinterpret_cast<const struct sockaddr*>(addr),
                       sizeof *addr);
    return n == len ? 0 : -1;
}

// Requests from the main socket to every public address of one peer.
void HolePunch_SendPackToPeer(HolePunchContext* ctx, const p2p_peer_entry* peer) {
    for (int k = 0; k < peer->publicCount && k < P2P_MAX_PEER_PUBLIC; ++k)
        HolePunch_SendPack(ctx, ctx->mainSocket, kPunchPack_Request, &peer->publicAddr[k]);
}

void HolePunch_SendPackFromNics(HolePunchContext* ctx, int packType, const struct sockaddr_in* addr) {
    for (int i = 0; i < HOLE_PUNCH_MAX_NIC_FDS; ++i)
        if (ctx->nicFds[i] >= 0) HolePunch_SendPack(ctx, ctx->nicFds[i], packType, addr);
}

// A request from the main socket, then one from every NIC socket.
void sendToPrivate(HolePunchContext* ctx, const p2p_peer_entry* peer) {
    if (!usableAddr(&peer->privateAddr)) return;
    HolePunch_SendPack(ctx, ctx->mainSocket, kPunchPack_Request, &peer->privateAddr);
    HolePunch_SendPackFromNics(ctx, kPunchPack_Request, &peer->privateAddr);
}

void sendToPrivateAndPublic(HolePunchContext* ctx, const p2p_peer_entry* peer) {
    sendToPrivate(ctx, peer);
    HolePunch_SendPackToPeer(ctx, peer);
}

// Requests from the main socket to every public IP of the peer at the given port.
void sendToPublicIpsAtPort(HolePunchContext* ctx, const p2p_peer_entry* peer, int port) {
    for (int k = 0; k < peer->publicCount && k < P2P_MAX_PEER_PUBLIC; ++k) {
        struct sockaddr_in to = peer->publicAddr[k];
        to.sin_port = htons(static_cast<uint16_t>(port));
        HolePunch_SendPack(ctx, ctx->mainSocket, kPunchPack_Request, &to);
    }
}

void sendResponseToPeer(HolePunchContext* ctx) {
    HolePunch_SendPack(ctx, ctx->rspSocket, kPunchPack_Response, &ctx->peerAddr);
}

int HolePunch_SendFootprint(HolePunchContext* ctx, int ttl) {
    if (ttl < 1 || ttl > 255) return -1;
    int oldTtl = 64;
    socklen_t optLen = sizeof oldTtl;
    if (getsockopt(ctx->mainSocket, IPPROTO_IP, IP_TTL, &oldTtl, &optLen) != 0)
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] error getsockopt TTL=%d\n", oldTtl);
    if (setsockopt(ctx->mainSocket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
        ArdWLog(kLogModule, kLogLevel, "[p2p punch]error setsockopt TTL=%d\n", ttl);
    for (int i = 0; i < ctx->peerCount; ++i) {
        const p2p_peer_entry* peer = &ctx->peers[i];
        for (int k = 0; k < peer->publicCount && k < P2P_MAX_PEER_PUBLIC; ++k) {
            if (!usableAddr(&peer->publicAddr[k])) continue;
            AddrText to = addrText(&peer->publicAddr[k]);
            ArdWLog(kLogModule, kLogLevel, "[p2p punch] sendto(%s) footprint ttl=%d\n", to.text, ttl);
            HolePunch_SendPack(ctx, ctx->mainSocket, kPunchPack_Request, &peer->publicAddr[k]);
            HolePunch_SendPack(ctx, ctx->mainSocket, kPunchPack_Request, &peer->publicAddr[k]);
        }
    }
    setsockopt(ctx->mainSocket, IPPROTO_IP, IP_TTL, &oldTtl, sizeof oldTtl);
    return 0;
}

int bindUdp(uint32_t ipNetOrder, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -2;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ipNetOrder;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        evutil_closesocket(fd);
        return -1;
    }
    evutil_make_socket_nonblocking(fd);
    return fd;
}

int HolePunch_OpenRandomPortSock() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int port = randomPort();
        int fd = bindUdp(htonl(INADDR_ANY), port);
        if (fd >= 0) return fd;
        if (fd == -2)
            ArdWLog(kLogModule, kLogLevel, "[p2p punch] open sock fail\n");
        else
            ArdWLog(kLogModule, kLogLevel, "[p2p punch] bind to port(%d) fail\n", port);
    }
    return -1;
}

// One socket per unicast IPv4 address of every adapter that is up and not a
// loopback, so requests to a peer's private address leave through each link.
int HolePunch_CreateNicFds(HolePunchContext* ctx) {
    struct ifaddrs* list = nullptr;
    int made = 0;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs* it = list; it && made < HOLE_PUNCH_MAX_NIC_FDS; it = it->ifa_next) {
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
            if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
            uint32_t ip = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
            if ((ntohl(ip) >> 24) == 127) continue;
            int fd = bindUdp(ip, randomPort());
            if (fd < 0) fd = bindUdp(ip, randomPort());
            if (fd < 0) continue;
            ctx->nicFds[made++] = fd;
            char ipText[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &ip, ipText, sizeof ipText);
            ArdWLog(kLogModule, kLogLevel, "[p2p punch] NIC fd created, bind to %s\n", ipText);
        }
        freeifaddrs(list);
    }
    if (made > 0) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] Created %d NIC fds for hole punching\n", made);
        ctx->nicCount = made;
        return made;
    }
    ArdWLog(kLogModule, kLogLevel, "[p2p punch] NIC enum failed, fallback to INADDR_ANY\n");
    int fd = HolePunch_OpenRandomPortSock();
    ctx->nicFds[0] = fd;
    ctx->nicCount = fd >= 0 ? 1 : 0;
    return ctx->nicCount;
}

PortItem* PortItem_PopFront(HolePunchContext* ctx) {
    PortItem* item = ctx->firstItem;
    if (!item) return nullptr;
    ctx->firstItem = item->next;
    if (ctx->firstItem)
        ctx->firstItem->previous = nullptr;
    else
        ctx->lastItem = nullptr;
    item->next = item->previous = nullptr;
    --ctx->itemCount;
    return item;
}

void portItemPushBack(HolePunchContext* ctx, PortItem* item) {
    item->previous = ctx->lastItem;
    item->next = nullptr;
    if (ctx->lastItem)
        ctx->lastItem->next = item;
    else
        ctx->firstItem = item;
    ctx->lastItem = item;
    ++ctx->itemCount;
}

void portItemRelease(PortItem* item) {
    if (item->readEvent) {
        if (event_del(item->readEvent) != 0) ArdWLog(kLogModule, kLogLevel, "[p2p punch] PortItem_Clean event_del fail\n");
        event_free(item->readEvent);
        item->readEvent = nullptr;
    }
    closeSocket(item->socket);
    item->socket = -1;
}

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
    HolePunchResultFxn cb = ctx->resultCb;
    ctx->resultCb = nullptr;
    if (cb) cb(result, ctx);
}

void HolePunch_ConeStep(HolePunchContext* ctx) {
    long long elapsed = elapsedMs(ctx);
    switch (ctx->state) {
        case kPunchState_Wait:
            for (int i = 0; i < ctx->peerCount; ++i) {
                const p2p_peer_entry* peer = &ctx->peers[i];
                sendToPrivate(ctx, peer);
                if (peer->natType == kNatTypeDependentMapping) {
                    for (int k = 0; k < peer->publicCount && k < P2P_MAX_PEER_PUBLIC; ++k) {
                        int base = ntohs(peer->publicAddr[k].sin_port);
                        if (!usableAddr(&peer->publicAddr[k])) continue;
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
            if (resendDue(ctx, elapsed))
                for (int i = 0; i < ctx->peerCount; ++i) sendToPrivateAndPublic(ctx, &ctx->peers[i]);
            if (elapsed >= ctx->randAckStart) HolePunch_SetState(ctx, kPunchState_RandAck);
            break;
        case kPunchState_RandAck: {
            bool resend = elapsed < kConeRandAckResendEnd && resendDue(ctx, elapsed);
            for (int i = 0; i < ctx->peerCount; ++i) {
                const p2p_peer_entry* peer = &ctx->peers[i];
                if (peer->natType == kNatTypeDependentMapping)
                    sendToPublicIpsAtPort(ctx, peer, randomPort());
                else if (resend)
                    sendToPrivateAndPublic(ctx, peer);
            }
            break;
        }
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
            for (int i = 0; i < ctx->peerCount; ++i) sendToPrivateAndPublic(ctx, &ctx->peers[i]);
            HolePunch_SetState(ctx, kPunchState_Ack);
            break;
        case kPunchState_Ack:
            if (resendDue(ctx, elapsed))
                for (int i = 0; i < ctx->peerCount; ++i) sendToPrivateAndPublic(ctx, &ctx->peers[i]);
            if (elapsed >= ctx->randAckStart) HolePunch_SetState(ctx, kPunchState_RandAck);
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
void HolePunch_FinishOpen(HolePunchContext* ctx) {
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
    long long wait = std::min<long long>(ctx->interval, std::max<long long>(end - monotonicMs(), 0));
    struct timeval tv = {static_cast<time_t>(wait / 1000), static_cast<suseconds_t>((wait % 1000) * 1000)};
    return evtimer_add(ctx->timer, &tv) == 0;
}

long long punchEnd(const HolePunchContext* ctx) {
    return ctx->openPath ? std::min(ctx->deadline, ctx->openDeadline) : ctx->deadline;
}

void HolePunch_ProcessTimerEvent(evutil_socket_t, short, void* arg) {
    HolePunchContext* ctx = static_cast<HolePunchContext*>(arg);
    if (ctx->state == kPunchState_Idle) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] HolePunch_ProcessTimerEvent state=kPunchState_Invalid\n");
        return;
    }
    ++ctx->ticks;
    long long end = punchEnd(ctx);
    if (monotonicMs() < end) {
        if (ctx->punchType == 3)
            HolePunch_SymmStep(ctx);
        else
            HolePunch_ConeStep(ctx);
        if (!armTimer(ctx, end)) HolePunch_Finish(ctx, kPunchResult_SocketError);
        return;
    }
    if (ctx->openPath) {
        HolePunch_FinishOpen(ctx);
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
        if (!ignorableRecvError(err)) HolePunch_Finish(ctx, kPunchResult_SocketError);
        return;
    }
    if (n == 0) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch]socket closed?(%d) zero len\n", ctx->state);
        return;
    }
    if (sender.sin_family != AF_INET) return;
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
            if (ctx->state == kPunchState_Conn) HolePunch_Finish(ctx, kPunchResult_Ok);
            break;
        case kPunchState_Rsp:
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

}  // namespace

extern "C" {

int HexToBytes(const char* hex, uint8_t* out, int maxBytes) {
    if (!hex || !out || maxBytes < 0) return -1;
    size_t len = strlen(hex);
    if (len % 2 != 0 || len > static_cast<size_t>(maxBytes) * 2) return -1;
    for (size_t i = 0; i < len; i += 2) {
        uint8_t value = 0;
        auto [end, error] = std::from_chars(hex + i, hex + i + 2, value, 16);
        if (error != std::errc() || end != hex + i + 2) return -1;
        out[i / 2] = value;
    }
    return static_cast<int>(len / 2);
}

int HolePunch_MakePack(uint8_t* buf, int packType, const char* sessionId) {
    memset(buf, 0, HOLE_PUNCH_HEADER_LEN);
    buf[4] = 1;
    buf[5] = static_cast<uint8_t>(packType);
    int idBytes = HexToBytes(sessionId, buf + HOLE_PUNCH_HEADER_LEN, HOLE_PUNCH_MAX_SID_HEX / 2);
    if (idBytes < 0) {
        ArdWLog(kLogModule, kLogLevel, "HolePunch_MakePack error. %d\n", sessionId ? static_cast<int>(strlen(sessionId)) : -1);
        return HOLE_PUNCH_HEADER_LEN;
    }
    return HOLE_PUNCH_HEADER_LEN + idBytes;
}

int HolePunch_ParsePack(const uint8_t* data, int len, const char* sessionId) {
    uint8_t id[HOLE_PUNCH_MAX_SID_HEX / 2];
    int idBytes = HexToBytes(sessionId, id, sizeof id);
    if (idBytes < 0) idBytes = 0;  // the packets we send then carry no id either
    if (len < HOLE_PUNCH_HEADER_LEN + idBytes) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] Invalid packet length %d. need > %d\n", len,
                HOLE_PUNCH_HEADER_LEN + idBytes);
        return 0;
    }
    if (data[4] != 1) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] Invalid Type field. %d\n", data[4]);
        return 0;
    }
    if (memcmp(data + HOLE_PUNCH_HEADER_LEN, id, static_cast<size_t>(idBytes)) != 0) {
        char got[HOLE_PUNCH_MAX_SID_HEX + 1];
        for (int i = 0; i < idBytes; ++i) snprintf(got + 2 * i, 3, "%02x", data[HOLE_PUNCH_HEADER_LEN + i]);
        got[2 * idBytes] = '\0';
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] Session ID mismatch.%s[%s]\n", sessionId ? sessionId : "", got);
        return 0;
    }
    int packType = data[5];
    return packType == kPunchPack_Request || packType == kPunchPack_Response ? packType : 0;
}

int HolePunch_SelectType(int natType, int detectNum) {
    ArdWLog(kLogModule, kLogLevel, "HolePunch_SelectType iNatType = %d detectNum = %d\n", natType, detectNum);
    if (natType > 6) return natType == kNatTypeDependentMapping ? 3 : 1;
    return detectNum < 2 ? 1 : 2;
}

void HolePunch_Stop(HolePunchContext* ctx) {
    if (ctx && ctx->state != kPunchState_Idle) HolePunch_Clean(ctx);
}

int HolePunch_Start(HolePunchContext* ctx, HolePunchResultFxn cb) {
    if (!ctx || !ctx->base || ctx->mainSocket < 0 || !cb) {
        ArdWLog(kLogModule, kLogLevel, "HolePunch_Start params error!\n");
        return -1;
    }
    ctx->resultCb = cb;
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
        ctx->maxfds = 0;
        ctx->resendPeriod = 500;
        ctx->interval = 10;
        ctx->randAckStart = 1500;
        ctx->timeout = dependentPeer ? kSymmPunchTimeoutMs : 10000;
        // An open side hears from such a peer only once it punches.
        if (ctx->awaitPeer && ctx->timeout < kSymmPunchTimeoutMs) ctx->timeout = kSymmPunchTimeoutMs;
    }
    const HolePunchTiming* t = &ctx->timing;
    if (t->timeoutMs > 0) ctx->timeout = t->timeoutMs;
    if (t->intervalMs > 0) ctx->interval = t->intervalMs;
    if (t->resendPeriodMs > 0) ctx->resendPeriod = t->resendPeriodMs;
    if (t->randAckStartMs > 0) ctx->randAckStart = t->randAckStartMs;
    if (t->maxfds > 0) ctx->maxfds = t->maxfds;
    ctx->startTick = monotonicMsUp();
    ctx->deadline = ctx->startTick + ctx->timeout;
    ctx->nextResend = ctx->resendPeriod;  // the first resend one period in, as on ticks
    ctx->openDeadline =
        ctx->awaitPeer ? ctx->deadline : ctx->startTick + (t->openWaitMs > 0 ? t->openWaitMs : kOpenWaitMs);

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
        HolePunch_Clean(ctx);
        ctx->resultCb = nullptr;
        return -1;
    }
    if (event_add(ctx->mainEvent, nullptr) != 0) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] event_add() fail!\n");
        HolePunch_Clean(ctx);
        ctx->resultCb = nullptr;
        return -1;
    }
    ctx->timer = evtimer_new(ctx->base, HolePunch_ProcessTimerEvent, ctx);
    if (!ctx->timer || !armTimer(ctx, punchEnd(ctx))) {
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] evtimer_add() fail!\n");
        HolePunch_Clean(ctx);
        ctx->resultCb = nullptr;
        return -1;
    }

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
    ctx->startTime = ArdTimeCurrentTimeMSec();
    return 0;
}

void HolePunch_ResultCbFxn(int result, HolePunchContext* ctx) {
    udp_punch_owner* owner = ctx->owner;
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
    if (ctx->rspSocket != owner->mainSocket) {
        ArdWLog(kLogModule, kLogLevel, "%s:%d  [p2p punch] fd(%d) != rsp_fd(%d)\n", __func__, __LINE__,
                owner->mainSocket, ctx->rspSocket);
        ArdWLog(kLogModule, kLogLevel, "%s:%d  [p2p punch] fd_fp %d \n", __func__, __LINE__, owner->secondSocket);
        closeSocket(owner->secondSocket);
        owner->secondSocket = ctx->rspSocket;
    }
    if (owner->onSuccess) owner->onSuccess(owner->cbArg, &owner->peerAddress);
}

void udp_punch_init(udp_punch_owner* owner) {
    if (!owner) return;
    owner->ownNatType = -1;
    owner->mainSocket = -1;
    owner->secondSocket = -1;
    owner->punchedSocket = -1;
    owner->ctx.mainSocket = -1;
    owner->ctx.rspSocket = -1;
    owner->ctx.state = kPunchState_Idle;
    for (int i = 0; i < HOLE_PUNCH_MAX_NIC_FDS; ++i) owner->ctx.nicFds[i] = -1;
}

int udp_punch_start(udp_punch_owner* owner) {
    if (!owner || !owner->onSuccess || !owner->onError) return -1;
    HolePunchContext* ctx = &owner->ctx;
    HolePunch_Stop(ctx);
    if (ctx->peerCount < 0) ctx->peerCount = 0;
    if (ctx->peerCount > P2P_MAX_PEERS) ctx->peerCount = P2P_MAX_PEERS;

    // Where a side is open the punch still runs (a peer may wait for our packets,
    // and our NAT opens towards an open peer), but ends in success on the open
    // address: the open peer's, else the first usable one of a cone peer. Other
    // peers tell their port only by their request, which an open side waits for.
    ctx->selfOpen = owner->ownNatType == kNatTypeOpen;
    ctx->openPath = 0;
    ctx->awaitPeer = 0;
    memset(&ctx->openAddr, 0, sizeof ctx->openAddr);
    const p2p_peer_entry* openPeer = nullptr;
    const struct sockaddr_in* firstCone = nullptr;
    const struct sockaddr_in* firstUsable = nullptr;
    for (int i = 0; i < ctx->peerCount; ++i) {
        const p2p_peer_entry* peer = &ctx->peers[i];
        bool usable = peer->publicCount > 0 && usableAddr(&peer->publicAddr[0]);
        if (usable && !firstUsable) firstUsable = &peer->publicAddr[0];
        if (usable && !firstCone && mapsEveryDestinationAlike(peer->natType)) firstCone = &peer->publicAddr[0];
        if (peer->natType != kNatTypeOpen) continue;
        if (!usable) {
            ArdWLog(kLogModule, kLogLevel, "[p2p punch] open peer %d has no usable public address\n", i);
            continue;
        }
        if (!openPeer) openPeer = peer;
    }
    if (openPeer || (ctx->selfOpen && firstCone)) {
        ctx->openPath = 1;
        ctx->openAddr = openPeer ? openPeer->publicAddr[0] : *firstCone;
        AddrText to = addrText(&ctx->openAddr);
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] %s is open, %s unless the peer answers first\n",
                openPeer ? "the peer" : "this side", to.text);
    } else if (ctx->selfOpen && firstUsable) {
        // Only the peer's request tells the port its NAT gave it towards us: it
        // is waited for as long as the peer may punch. A peer that never punches
        // (it takes our open address at once) is taken at its announced address
        // in the end: its own tunnel's packets reach us unasked, and the tunnel
        // follows them.
        ctx->awaitPeer = 1;
        ctx->openPath = 1;
        ctx->openAddr = *firstUsable;
        AddrText to = addrText(&ctx->openAddr);
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] this side is open, the peer's NAT may map anew: waiting for its "
                "request, else %s at the time-out\n", to.text);
    }

    ctx->owner = owner;
    ctx->base = owner->base;
    ctx->punchType = owner->punchType;
    ctx->mainSocket = owner->mainSocket;
    ctx->footprintTtl = kFootprintTtl;
    ctx->sessionId = owner->sessionId;
    ctx->timing = owner->timing;
    ctx->timeout = 0;
    ctx->interval = 0;
    ctx->maxfds = 0;
    return HolePunch_Start(ctx, HolePunch_ResultCbFxn);
}

void udp_punch_clear_internal(udp_punch_owner* owner) {
    if (!owner) return;
    ArdWLog(kLogModule, kLogLevel, "%s:%d  [p2p punch]udp_punch_exit\n", __func__, __LINE__);
    HolePunch_Stop(&owner->ctx);
    closeSocket(owner->secondSocket);
    owner->secondSocket = -1;
    closeSocket(owner->mainSocket);
    owner->mainSocket = -1;
}

}  // extern "C"
