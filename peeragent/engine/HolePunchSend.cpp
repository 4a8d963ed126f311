// The punch's sockets and packets: the footprint, packets to a peer's private
// and public addresses, the sockets on every interface and on random ports,
// and the queue of ports a dependent-mapping peer is probed on.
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
#include <ifaddrs.h>
#include <net/if.h>

#include "peeragent/engine/HolePunchSteps.h"
#include "peeragent/engine/Random.h"
#include "platform/ardcommon/ArdCommonUtil.h"

namespace punch {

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

int randomPort() { return randomInRange(1024, 65534); }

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

}  // namespace punch
