#pragma once
// The engine's settings, changed only by applying a JSON object (p2p_config)
// so that values learned at run time (the STUN host, the NAT type) are stored
// the same way as configuration. One set per engine, shared by its session
// threads and its NAT-type worker; all calls are thread-safe.
//
// Text getters copy the value into the caller's buffer of
// P2P_CONFIG_TEXT_SIZE bytes (every text value is at most P2P_CONFIG_TEXT_MAX
// characters) and return it.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "peeragent/engine/EngineClock.h"

enum {
    P2P_CONFIG_TEXT_MAX = 127,
    P2P_CONFIG_TEXT_SIZE = P2P_CONFIG_TEXT_MAX + 1,
    P2P_CONFIG_HOST_VALID_SECONDS = 600,  // relay, relays and STUN hosts
    P2P_NAT_TYPE_DEFAULT = 14,
};

typedef struct p2p_host_setting {
    std::string text;
    long long expiresAt = 0;  // tick ms; 0 = never (hosts without validity)
} p2p_host_setting;

// The values, with their defaults.
typedef struct p2p_settings_values {
    int relayTime = 3600;
    std::string clientType = "relayc/1.0.0";
    std::string clientHwaddr = "00:00:00:00:00:00";
    int connctrlTimeout = 4000;
    int connrelayTimeout = 4000;
    p2p_host_setting relayHost, relaysHost, stunHost, statHost;
    int statSsl = 1;
    int natType = P2P_NAT_TYPE_DEFAULT;
    std::string token;
} p2p_settings_values;

// A session's loop waiting for the NAT type (p2p_config_nat_type_notify).
typedef struct p2p_nat_type_waiter {
    void (*wake)(void* arg);
    void* arg;
} p2p_nat_type_waiter;

typedef struct p2p_settings {
    const p2p_clock* clock = nullptr;  // the engine's; the validity of learnt hosts
    std::mutex mutex;
    p2p_settings_values values;               // under mutex
    std::atomic<int> natTypeKnown{0};         // set by the first "nat_type", never cleared
    std::condition_variable natTypeLearnt;    // with mutex
    std::vector<p2p_nat_type_waiter> waiters;  // under mutex
} p2p_settings;

extern "C" {

// Applies the known keys of a JSON object; unknown keys, members of the wrong
// type and invalid values are skipped (the last two logged). 0, or -1 when
// the text is no JSON object.
int p2p_config(struct p2p_settings* settings, const char* json);
// Logs the main values.
void p2p_config_dump(struct p2p_settings* settings);

const char* p2p_config_get_client_type(struct p2p_settings* settings, char out[P2P_CONFIG_TEXT_SIZE]);
int p2p_config_get_connctrl_timeout(struct p2p_settings* settings);  // ms
int p2p_config_get_nat_type(struct p2p_settings* settings);
// 1 once any "nat_type" was applied to this engine.
int p2p_config_nat_type_known(struct p2p_settings* settings);
// Waits until the NAT type is known, at most `ms` (returning as soon as it
// is); then p2p_config_nat_type_known().
int p2p_config_wait_nat_type_known(struct p2p_settings* settings, int ms);
// Waiting without blocking: `wake`(arg) is called once, on the thread that
// applies the first "nat_type" and with the settings' lock held (so it must
// only signal, e.g. activate an event). Returns 1 when the type is known
// already (nothing registered), 0 when registered, -1 when it cannot be.
int p2p_config_nat_type_notify(struct p2p_settings* settings, void (*wake)(void* arg), void* arg);
// Withdraws a registration; after it returns `wake`(arg) is not called.
void p2p_config_nat_type_notify_cancel(struct p2p_settings* settings, void (*wake)(void* arg), void* arg);
int p2p_config_get_stat_ssl(struct p2p_settings* settings);
// Null when empty.
const char* p2p_config_get_stat_host(struct p2p_settings* settings, char out[P2P_CONFIG_TEXT_SIZE]);
const char* p2p_config_get_token(struct p2p_settings* settings, char out[P2P_CONFIG_TEXT_SIZE]);
// Null when empty or older than P2P_CONFIG_HOST_VALID_SECONDS.
const char* p2p_config_get_stun_host(struct p2p_settings* settings, char out[P2P_CONFIG_TEXT_SIZE]);

}  // extern "C"
