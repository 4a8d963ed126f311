#pragma once
// UDP hole punching towards the remote site's devices. Runs on the session's
// event loop: request packets carrying the cloud's session id go out from the
// discovery socket and from extra sockets until a request or response comes
// back from one of the peers; that socket and the sender are the result.
//
// Where one side is open (NAT type 0: its address takes packets unasked), the
// punch still runs, so a peer that waits for our packets gets them and our NAT
// opens its mapping towards an open peer; a side that is itself open counts a
// request as punched, at the port it came from. Heard nothing within the open
// wait, the punch still ends in success where the address to take is sure: an
// open peer's, or the first public address of a peer whose NAT maps every
// destination alike (a cone). A peer behind a symmetric NAT, or of a type not
// known, reaches us from a port it never announced: an open side then waits
// for its request as long as the peer may punch and fails at the time-out
// without it. An open side sends only to the peers' announced addresses.
//
// Every limit is a deadline on the monotonic clock, not a count of ticks, so a
// loop that runs late does not stretch it.
//
// The session keeps one udp_punch_owner, calls udp_punch_init once when it is
// made, fills the peer list (ctx.peers / ctx.peerCount), the callbacks, the
// session id, the main socket and the punch type (HolePunch_SelectType), then
// udp_punch_start. Exactly one of the callbacks follows unless the punch is
// stopped first; udp_punch_clear_internal when the session goes away.
#include <netinet/in.h>
#include <stdint.h>

#include "peeragent/engine/PeerEntry.h"

struct event;
struct event_base;

#ifdef __cplusplus
extern "C" {
#endif

enum PunchState {
    kPunchState_Idle = 0,     // not punching
    kPunchState_Wait = 1,     // first sending
    kPunchState_Ack = 2,      // resending every resend period
    kPunchState_RandAck = 3,  // probing changing ports
    kPunchState_Rsp = 4,      // a request arrived; answering
    kPunchState_Conn = 5,     // a response arrived: punched
};

enum HolePunchOutcome {
    kPunchResult_Ok = 0,
    kPunchResult_SocketError = 1,
    kPunchResult_Timeout = 2,
};

enum PunchPackType {
    kPunchPack_Request = 1,
    kPunchPack_Response = 2,
};

enum {
    HOLE_PUNCH_MAX_NIC_FDS = 16,
    HOLE_PUNCH_MAX_SID_HEX = 90,
    HOLE_PUNCH_HEADER_LEN = 8,
    HOLE_PUNCH_MAX_PACK = HOLE_PUNCH_HEADER_LEN + HOLE_PUNCH_MAX_SID_HEX / 2,  // 53
};

// Overrides of the punch's timing, for tests; 0 keeps the default.
typedef struct HolePunchTiming {
    int timeoutMs;       // give up after this long
    int intervalMs;      // timer tick
    int resendPeriodMs;  // resend period in the ack state
    int randAckStartMs;  // when random-port probing begins
    int maxfds;          // most extra sockets of type 3
    int openWaitMs;      // how long a punch with an open side waits for the peer's packets
} HolePunchTiming;

typedef struct PortItem {
    struct PortItem* previous;
    struct PortItem* next;
    int socket;
    struct event* readEvent;
} PortItem;

struct udp_punch_owner;
struct HolePunchContext;
typedef void (*HolePunchResultFxn)(int result, struct HolePunchContext* ctx);

typedef struct HolePunchContext {
    struct udp_punch_owner* owner;
    struct event_base* base;
    int punchType;  // 1, 2 or 3
    int mainSocket;
    p2p_peer_entry peers[P2P_MAX_PEERS];
    int peerCount;
    uint8_t footprintTtl;  // 5 when started by udp_punch_start, 0 after cleaning
    int nicFds[HOLE_PUNCH_MAX_NIC_FDS];
    struct event* nicEvents[HOLE_PUNCH_MAX_NIC_FDS];
    int nicCount;
    int timeout;   // ms
    int interval;  // ms
    int maxfds;
    int resendPeriod;  // ms
    int randAckStart;  // ms
    HolePunchResultFxn resultCb;
    int rspSocket;  // answering socket, -1 = none
    struct sockaddr_in peerAddr;
    int state;  // PunchState
    int ticks;
    long long startTime, endTime, duration;  // wall-clock ms
    long long startTick;   // monotonic ms of the start
    long long deadline;    // monotonic ms: the time-out
    long long nextResend;  // ms since the start: the next resend of the ack states
    int selfOpen;          // this side is open: a request alone counts as punched
    int openPath;          // a side is open: the wait ends in success on openAddr
    int awaitPeer;         // only the peer's request tells its port: waited for until the time-out
    long long openDeadline;     // monotonic ms: end of the open wait (with openPath)
    struct sockaddr_in openAddr;  // the peer taken when nothing was heard
    struct event* timer;
    struct event* mainEvent;
    PortItem* firstItem;
    PortItem* lastItem;
    int itemCount;
    const char* sessionId;  // the owner's text
    HolePunchTiming timing;  // copied from the owner by udp_punch_start
} HolePunchContext;

typedef struct udp_punch_owner {
    struct event_base* base;
    void* cbArg;  // the session
    void (*onSuccess)(void* arg, const struct sockaddr_in* peerAddress);
    void (*onError)(void* arg);
    const char* sessionId;  // hex text, owned by the session
    int mainSocket;         // the discovery socket, handed over; -1 = none
    int secondSocket;       // a punched socket other than the main one; -1 = none
    int punchType;
    int ownNatType;  // this side's NAT type; -1 = unknown
    HolePunchContext ctx;
    int punchedSocket;  // -1 = none
    struct sockaddr_in peerAddress;
    HolePunchTiming timing;  // all 0 in the product
} udp_punch_owner;

// Sockets -1, own NAT type unknown, nothing running. Call once on a zeroed owner
// before any other use.
void udp_punch_init(udp_punch_owner* owner);
// 0 when punching started; -1 when it could not start.
[[nodiscard]] int udp_punch_start(udp_punch_owner* owner);
// Stops punching and closes the owner's second and main socket.
void udp_punch_clear_internal(udp_punch_owner* owner);

// Punch type for the own NAT type and the number of own public addresses.
int HolePunch_SelectType(int natType, int detectNum);

[[nodiscard]] int HolePunch_Start(HolePunchContext* ctx, HolePunchResultFxn cb);
void HolePunch_Stop(HolePunchContext* ctx);
void HolePunch_ResultCbFxn(int result, HolePunchContext* ctx);

// Writes a packet of packType with the session id into buf (HOLE_PUNCH_MAX_PACK
// bytes); returns its length. An unusable session id gives the 8-byte header alone.
[[nodiscard]] int HolePunch_MakePack(uint8_t* buf, int packType, const char* sessionId);
// packType of a received packet for this session id, or 0 when it is not one.
[[nodiscard]] int HolePunch_ParsePack(const uint8_t* data, int len, const char* sessionId);
// Decodes an even-length hex text of at most maxBytes * 2 digits; byte count or -1.
[[nodiscard]] int HexToBytes(const char* hex, uint8_t* out, int maxBytes);

#ifdef __cplusplus
}
#endif
