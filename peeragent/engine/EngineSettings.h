#pragma once
// The engine's process-wide settings, changed only by applying a JSON object
// (p2p_config) so that values learned at run time (the STUN host, the NAT type)
// are stored the same way as configuration. Shared by every session thread and
// the NAT-type worker; all calls are thread-safe.
//
// Text getters return a copy in a buffer of the calling thread, valid until
// that thread's next call of the same getter.
#ifdef __cplusplus
extern "C" {
#endif

enum {
    P2P_CONFIG_TEXT_MAX = 127,
    P2P_CONFIG_HOST_VALID_SECONDS = 600,  // relay, relays and STUN hosts
    P2P_NAT_TYPE_DEFAULT = 14,
};

// Applies the known keys of a JSON object; unknown keys, members of the wrong
// type and invalid values are skipped (the last two logged). 0, or -1 when
// the text is no JSON object.
int p2p_config(const char* json);
// Logs the main values.
void p2p_config_dump(void);

const char* p2p_config_get_client_type(void);
int p2p_config_get_connctrl_timeout(void);  // ms
int p2p_config_get_nat_type(void);
// 1 once any "nat_type" was applied in this process.
int p2p_config_nat_type_known(void);
// Waits until the NAT type is known, at most `ms` (returning as soon as it
// is); then p2p_config_nat_type_known().
int p2p_config_wait_nat_type_known(int ms);
// Waiting without blocking: `wake`(arg) is called once, on the thread that
// applies the first "nat_type" and with the settings' lock held (so it must
// only signal, e.g. activate an event). Returns 1 when the type is known
// already (nothing registered), 0 when registered, -1 when it cannot be.
int p2p_config_nat_type_notify(void (*wake)(void* arg), void* arg);
// Withdraws a registration; after it returns `wake`(arg) is not called.
void p2p_config_nat_type_notify_cancel(void (*wake)(void* arg), void* arg);
int p2p_config_get_stat_ssl(void);
// Null when empty.
const char* p2p_config_get_stat_host(void);
const char* p2p_config_get_token(void);
// Null when empty or older than P2P_CONFIG_HOST_VALID_SECONDS.
const char* p2p_config_get_stun_host(void);

// Tests: every value back to its default, the NAT type unknown again.
void p2p_config_reset(void);

#ifdef __cplusplus
}
#endif
