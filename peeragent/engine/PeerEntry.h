#pragma once
// One device of the remote site as the cloud's vpnConfig answer lists it; the
// hole punch sends to these addresses. Written by the cloud answer reader, in
// the cloud's order.
#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    P2P_MAX_PEERS = 12,       // devices read from one answer
    P2P_MAX_PEER_PUBLIC = 5,  // public addresses read per device
};

typedef struct p2p_peer_entry {
    struct sockaddr_in privateAddr;                        // IPv4, port in network order
    int publicCount;                                       // 0 .. P2P_MAX_PEER_PUBLIC
    struct sockaddr_in publicAddr[P2P_MAX_PEER_PUBLIC];    // the first publicCount are set
    int natType;                                           // NAT-type number (0 open ... 8 dependent mapping)
} p2p_peer_entry;

#ifdef __cplusplus
}
#endif
