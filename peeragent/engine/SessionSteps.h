#pragma once
// The steps of one session, shared by its three files: Session.cpp (life
// cycle, host look-ups, the engine's start-up), SessionControl.cpp (the
// control connection: TLS, connect request, vpnConfig polling, the punch's
// start and end) and SessionDiscovery.cpp (the own public addresses over
// STUN). Every step runs on the session's loop thread. Private to the engine.
#include <netinet/in.h>
#include <stddef.h>

#include "peeragent/engine/Session.h"
#include "platform/ardcommon/ArdLog.h"

struct addrinfo;
struct p2p_settings;

#define SLOG(ctx, fmt, ...)                                                                                  \
    ArdWLog(session::kLogModule, session::kLogLevel, "%s:%d  [stun_ctx: %p]" fmt "\n", __func__, __LINE__,    \
            static_cast<const void*>(ctx), ##__VA_ARGS__)

namespace session {

constexpr int kLogModule = 0;
constexpr int kLogLevel = 2;
constexpr int kNatTypeSeconds = 10;  // how long a NAT-type detection may take

// ---- helpers (Session.cpp)
long long now(const stun_ctx* ctx);  // the engine's wall clock, ms
p2p_stats* statsOf(stun_ctx* ctx);
void setFailure(stun_ctx* ctx, int code);
const char* textOf(stun_ctx* ctx, int index);  // "" for none
// Copies src into dst, cut to fit.
void copyText(char* dst, size_t size, const char* src);
void ipText(const struct sockaddr_in* a, char* out, size_t size);
// Frees the control connection and closes its socket. Neither the plain nor
// the TLS buffered socket owns the socket (it must survive the hand-over from
// plain to TLS), so it is closed here.
void freeControlConn(stun_ctx* ctx);
void freeEvent(struct event** ev);
void freeSsl(stun_ctx* ctx);

// ---- life cycle (Session.cpp)
// Looks up `text` (the control host in status 1, else a STUN host). 0, or -1
// with the lookup's start code set.
int _p2p_dns_request(stun_ctx* ctx, const char* text);
// Discovery is over: the control connection of discovery goes, the session
// phase begins with the control host's lookup.
void switchToSessionPhase(stun_ctx* ctx);
// The STUN host is known: remember it (600 s) and look it up. 0 or -1.
int _p2p_on_query_host_success(stun_ctx* ctx, const char* hostText);
// The NAT-type service's answer (on its thread): only logs and stores the type.
void _p2p_get_nat_type_cb(p2p_settings* settings, int natType, void* arg);

// ---- control connection (SessionControl.cpp)
[[nodiscard]] int connect_to_control_tcp(stun_ctx* ctx);
void _p2p_control_close(stun_ctx* ctx);

// ---- public address discovery (SessionDiscovery.cpp)
// The STUN host is resolved: ask it and the servers it names.
void startDiscovery(stun_ctx* ctx);
// Withdraws the session from the NAT-type wait, if it waits.
void endNatTypeWait(stun_ctx* ctx);

}  // namespace session
