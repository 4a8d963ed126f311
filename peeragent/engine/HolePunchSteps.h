#pragma once
// The punch's own steps, shared by its files: HolePunchSend.cpp (sockets,
// packets, the port queue), HolePunch.cpp (the state machine, its timer and
// receive events, start and stop), HolePunchPack.cpp (the packet format) and
// HolePunchOwner.cpp (the session's owner block). Private to the engine.
#include <event2/util.h>
#include <netinet/in.h>

#include "peeragent/engine/HolePunch.h"

namespace punch {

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

struct AddrText {
    char text[32];
};

bool mapsEveryDestinationAlike(int natType);
const char* stateName(int state);
AddrText addrText(const struct sockaddr_in* addr);
bool usableAddr(const struct sockaddr_in* addr);
bool fromPeer(const HolePunchContext* ctx, const struct sockaddr_in* sender);
int randomPort();
long long monotonicMs();
long long monotonicMsUp();
long long elapsedMs(const HolePunchContext* ctx);
bool resendDue(HolePunchContext* ctx, long long elapsed);
void closeSocket(int fd);

void HolePunch_SetState(HolePunchContext* ctx, int state);
int HolePunch_SendPack(HolePunchContext* ctx, int sock, int packType, const struct sockaddr_in* addr);
void HolePunch_SendPackToPeer(HolePunchContext* ctx, const p2p_peer_entry* peer);
void HolePunch_SendPackFromNics(HolePunchContext* ctx, int packType, const struct sockaddr_in* addr);
void sendToPrivate(HolePunchContext* ctx, const p2p_peer_entry* peer);
void sendToPrivateAndPublic(HolePunchContext* ctx, const p2p_peer_entry* peer);
void sendToPublicIpsAtPort(HolePunchContext* ctx, const p2p_peer_entry* peer, int port);
void sendResponseToPeer(HolePunchContext* ctx);
int HolePunch_SendFootprint(HolePunchContext* ctx, int ttl);
[[nodiscard]] int bindUdp(uint32_t ipNetOrder, int port);
[[nodiscard]] int HolePunch_OpenRandomPortSock();
int HolePunch_CreateNicFds(HolePunchContext* ctx);
PortItem* PortItem_PopFront(HolePunchContext* ctx);
void portItemPushBack(HolePunchContext* ctx, PortItem* item);
void portItemRelease(PortItem* item);

// The state machine's events (HolePunch.cpp).
void HolePunch_ProcessRecvEvent(evutil_socket_t fd, short events, void* arg);
void HolePunch_ProcessTimerEvent(evutil_socket_t fd, short events, void* arg);

}  // namespace punch
