#pragma once
// NAT-type detection with classic STUN: the tests on two UDP sockets of its own,
// the verdict as a NAT-type number, and the verdict datagram to the server.
// Blocks for one to two seconds; the sessions use the asynchronous service
// (NatTypeService.h) instead of calling it on their loop.
#include "peeragent/engine/StunMessage.h"

#ifdef __cplusplus
extern "C" {
#endif

// NAT-type numbers, as the cloud's "natType" fields carry them.
typedef enum P2P_NAT_TYPE {
    P2P_NAT_TYPE_OPEN = 0,                  // no NAT, unsolicited answers arrive
    P2P_NAT_TYPE_INDEPENDENT_FILTER = 2,    // NAT, independent mapping and filter
    P2P_NAT_TYPE_ADDRESS_FILTER = 4,        // NAT, independent mapping, address-dependent filter
    P2P_NAT_TYPE_PORT_FILTER = 6,           // NAT, independent mapping, port-dependent filter
    P2P_NAT_TYPE_DEPENDENT_MAPPING = 8,     // NAT, mapping depends on the destination
    P2P_NAT_TYPE_FIREWALL = 10,             // no NAT, but a firewall filters
    P2P_NAT_TYPE_BLOCKED = 12,              // blocked, or the server cannot be reached
    P2P_NAT_TYPE_UNKNOWN = 14,              // before any detection
    P2P_NAT_TYPE_HAIRPIN = 0x10,            // added when the hairpin test was answered
    P2P_NAT_TYPE_FAILED = -1,
} P2P_NAT_TYPE;

// Verdicts of STUN_nat_type_detect; these numbers also travel in the verdict
// datagram ("%d,feedback yo").
enum {
    STUN_VERDICT_FAILURE = -1,
    STUN_VERDICT_OPEN = 2,
    STUN_VERDICT_BLOCKED = 3,
    STUN_VERDICT_INDEPENDENT_FILTER = 4,
    STUN_VERDICT_ADDRESS_FILTER = 5,
    STUN_VERDICT_PORT_FILTER = 6,
    STUN_VERDICT_DEPENDENT_MAPPING = 7,
    STUN_VERDICT_FIREWALL = 8,
};

// Test numbers, carried in the first byte of the transaction id.
enum {
    STUN_TEST_I = 1,
    STUN_TEST_II = 2,    // change IP
    STUN_TEST_III = 3,   // change port
    STUN_TEST_I2 = 10,   // test I to the server's other address
    STUN_TEST_HAIRPIN = 11,
};

enum { STUN_FEEDBACK_PORT = 8089 };

// Timing and ports of one detection; tests shorten the waits.
typedef struct StunDetectOptions {
    int feedbackPort;  // UDP port of the verdict datagram at the server's IP (8089)
    int firstWaitMs;   // first wait after the attempt counter was reset (0)
    int waitMs;        // every other wait for answers (500)
    int sendPauseMs;   // pause after every send (10)
    int maxPortTries;  // sockets: ports tried, 5 apart, when one is in use (64)
} StunDetectOptions;

void STUN_detect_options_default(StunDetectOptions* opts);

// Nothing to start on this platform; kept for the callers' start-up order. 0.
int STUN_init_winsock(void);

// A UDP socket bound to `port` on all interfaces (or on `interfaceIp`, host
// order, unless that is 0 or 127.0.0.1). When the port is in use and retry is
// set, tries 5 ports higher, at most maxTries ports in all and never past 65535.
// Returns the socket or -1.
[[nodiscard]] int STUN_open_port(int port, uint32_t interfaceIp, int retry, int maxTries, int verbose);

// Sends the datagram to ip:port (host order; port 0: on the connected socket).
// 1 when all bytes left, else 0.
int STUN_send_to(int fd, const char* data, int length, uint32_t ip, uint16_t port);

// "host[:port]" -> address. A complete decimal port must lie in 1024..65534, a
// port with trailing characters leaves 3478, no port means 3478. A text that
// begins with a digit is a dotted IPv4 address, anything else is resolved.
// 1 on success, 0 on failure.
[[nodiscard]] int STUN_parse_server_name(const char* name, StunAddr4* out);

// Sends test `testNum` (2 and 4: change IP, 3: change port, 1, 10, 11: no change)
// on fd to `dest`, then pauses sendPauseMs. The transaction id sent is written
// to idOut when given; opts null: the defaults. 1 when sent, else 0.
int STUN_send_test(int fd, const StunAddr4* dest, int testNum, int verbose, uint8_t idOut[STUN_TID_SIZE],
                   const StunDetectOptions* opts);

// Runs the tests against `server` from two sockets on `port` and port + 1 (0:
// a random port of 16384..32767), sends the verdict datagram and returns a
// STUN_VERDICT_*. The outputs may be null. opts null: the defaults.
// Only binding responses (0x0101) count as answers (the hairpin test's own
// request, come back, counts for it). Test I(2) goes only to a
// CHANGED-ADDRESS at another IP than the server's; without one it is not sent
// and a NAT reads as dependent mapping.
[[nodiscard]] int STUN_nat_type_detect(const StunAddr4* server, int verbose, int* preservePort, int* hairpin, uint16_t port,
                         StunAddr4* mappedOut, const StunDetectOptions* opts);

// STUN_VERDICT_* and the hairpin flag -> P2P_NAT_TYPE number (-1 for a failure).
int STUN_nat_type_from_verdict(int verdict, int hairpin);

// Detection against "host[:port]". A P2P_NAT_TYPE number (+16 with hairpin), -1
// on failure. opts null: the defaults.
[[nodiscard]] int STUN_get_nat_type(const char* server, int verbose, const StunDetectOptions* opts);

#ifdef __cplusplus
}
#endif
