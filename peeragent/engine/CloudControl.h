#pragma once
// What the session says to the cloud's peer-to-peer control service and how it
// reads the answers: the "connect" request (the client's own addresses), the
// "vpnConfig" request polled until the remote site has answered, and the answer
// reader, which fills the punch peer list and keeps the cloud's texts.
//
// A session (one event loop) uses it like this:
//   TLS up         -> _vpn_stun_cloud_build_request(texts, VPN_CLOUD_REQ_CONNECT, ...), write it
//   readable       -> copy the input, vpn_cloud_answer_ready(); 1: drain that many
//                     bytes and _vpn_stun_cloud_parse_response(kind, ...)
//   "wait" (4)     -> poll with VPN_CLOUD_REQ_VPNCONFIG every second
//   0              -> peers are in the punch list, cloud.sessionId is set
//   -1             -> the cloud code (cloudCode) and cloud.cloudErrorResult tell why
#include <stddef.h>

#include "peeragent/engine/PeerEntry.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VPN_CLOUD_REQ_CONNECT = 10,
    VPN_CLOUD_REQ_VPNCONFIG = 14,
    VPN_CLOUD_REQ_MIN = 1,
    VPN_CLOUD_REQ_MAX = 14,
    VPN_CLOUD_BUF_SIZE = 5120,             // request buffer of the session
    VPN_CLOUD_ANSWER_MAX = 1024 * 1024,    // largest answer (header and body) accepted
    VPN_CLOUD_CODE_WAIT = -501004,         // vpnConfig: the remote site has not answered yet
};

// The session's six texts, in this order (copies of the connect request's fields).
enum {
    P2P_TEXT_STUN_URL = 0,
    P2P_TEXT_ICE_CLOUD_URL = 1,   // the control host, "host" or "host:port"
    P2P_TEXT_ICE_CLOUD_URL2 = 2,  // the same again
    P2P_TEXT_CLIENT_ID = 3,
    P2P_TEXT_DEVICE_TYPE = 4,
    P2P_TEXT_ENCRYPT_INFO = 5,
    P2P_TEXT_COUNT = 6,
};

enum { P2P_MAX_PUBLIC = 5, P2P_PUBLIC_IP_SIZE = 64 };

// The session's own public addresses, as discovery found them.
typedef struct p2p_public_list {
    char ip[P2P_MAX_PUBLIC][P2P_PUBLIC_IP_SIZE];
    int port[P2P_MAX_PUBLIC];
    int count;
} p2p_public_list;

// Where the answer reader puts what it keeps. The session owns the texts
// (free them with vpn_cloud_ctx_clear) and points `peers` / `peerCount` at the
// punch context's list (P2P_MAX_PEERS entries).
typedef struct vpn_cloud_ctx {
    const void* logId;          // printed as "[ctx: %p]" in the dumps
    p2p_peer_entry* peers;
    int* peerCount;
    char* sessionId;            // hex text of the punch packets
    char* cloudResponseJson;    // unformatted "result" of the answer that carried the peers
    char* cloudErrorResult;     // unformatted whole answer that was an error
} vpn_cloud_ctx;

// Frees the three texts (the pointers become null).
void vpn_cloud_ctx_clear(vpn_cloud_ctx* ctx);

// Writes the request of `kind` (connect or vpnConfig) into buf: header with
// Host = the control-host text as received, then the JSON body. Returns its
// length, or -1 (missing argument, another kind, no body, does not fit).
// addressText: the own-address text of discovery (public IP, public port,
// local IP, local port[, NAT type], white-space separated). list: may be null
// for vpnConfig. logId: printed in the (redacted) dump.
[[nodiscard]] int _vpn_stun_cloud_build_request(char* const* texts, int kind, const char* addressText, char* buf, int size,
                                  const p2p_public_list* list, const void* logId);

// The JSON body of `kind`, owned by the caller (free), or null.
char* _vpn_stun_cloud_build_request_body(char* const* texts, int kind, const char* addressText,
                                         const p2p_public_list* list);

// Reads one whole answer (status line, header, body; need not be terminated).
// Returns -1 (refused), 4 with "wait" in out, or 0 (vpnConfig with the peers:
// ctx->peers / *ctx->peerCount, ctx->sessionId and ctx->cloudResponseJson set).
// *cloudCode: the cloud's errorCode, or minus a non-200 HTTP status; 0 when none.
// A refused answer whose JSON could be read is kept in ctx->cloudErrorResult.
[[nodiscard]] int _vpn_stun_cloud_parse_response(int kind, const char* data, int len, char* out, int outSize, int* cloudCode,
                                   vpn_cloud_ctx* ctx);
// The same for the body alone.
[[nodiscard]] int _vpn_stun_cloud_parse_response_body(int kind, const char* body, int len, char* out, int outSize,
                                        int* cloudCode, vpn_cloud_ctx* ctx);

// Content-Length of a terminated header text ("Content-Length:" or
// "content-length:" only), or -1.
long http_content_length(const char* text);
// Bytes after the first empty line of a terminated text, 0 when there is none.
long http_body_length(const char* text);

// How far an answer being received is (data need not be terminated):
// > 0 the length of the whole answer (header and Content-Length bytes of body),
// 0 more is needed (also while no Content-Length has arrived), -1 it can never
// be accepted (larger than VPN_CLOUD_ANSWER_MAX). *contentLength caches the
// header value between calls (-1 = not read yet).
long vpn_cloud_answer_ready(const char* data, size_t len, long* contentLength);

#ifdef __cplusplus
}
#endif
