// The session's side of the punch: the owner block that hands the discovery
// socket and the peers over and gets the punched socket back.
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

#include "peeragent/engine/HolePunchSteps.h"
#include "platform/ardcommon/ArdCommonUtil.h"

using namespace punch;

namespace {

// Where a side is open the punch still runs (a peer may wait for our packets,
// and our NAT opens towards an open peer), but ends in success on the open
// address: the open peer's, else the first usable one of a cone peer. Other
// peers tell their port only by their request, which an open side waits for.
void chooseOpenPath(HolePunchContext* ctx, bool selfOpen) {
    ctx->selfOpen = selfOpen;
    ctx->openPath = 0;
    ctx->awaitPeer = 0;
    memset(&ctx->openAddr, 0, sizeof ctx->openAddr);
    const p2p_peer_entry* openPeer = nullptr;
    const struct sockaddr_in* firstCone = nullptr;
    bool anyUsable = false;
    for (int i = 0; i < ctx->peerCount; ++i) {
        const p2p_peer_entry* peer = &ctx->peers[i];
        bool usable = peer->publicCount > 0 && usableAddr(&peer->publicAddr[0]);
        anyUsable = anyUsable || usable;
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
    } else if (ctx->selfOpen && anyUsable) {
        // Only the peer's request tells the port its NAT gave it towards us, and
        // its announced address is none it uses towards us: the punch waits for
        // that request as long as the peer may punch, and fails without it.
        ctx->awaitPeer = 1;
        ArdWLog(kLogModule, kLogLevel, "[p2p punch] this side is open, the peer's NAT may map anew: waiting for its "
                "request until the time-out\n");
    }
}

}  // namespace

extern "C" {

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

    chooseOpenPath(ctx, owner->ownNatType == kNatTypeOpen);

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
