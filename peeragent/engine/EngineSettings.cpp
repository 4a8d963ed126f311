/*
 * Holds and changes the engine's settings. p2p_config parses JSON, walks the fixed kKeys table and
 * lets apply check and store each present member under the settings' mutex, then releases everyone
 * waiting for the NAT type. Getters take the same mutex and copy values out, text ones into the
 * caller's buffer. The first applied nat_type sets natTypeKnown for good.
 * p2p_config_wait_nat_type_known blocks on the condition variable until then, and
 * p2p_config_nat_type_notify registers a callback that p2p_config calls once.
 */
#include "peeragent/engine/EngineSettings.h"

#include <cjson/cJSON.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/Redact.h"
#include "peeragent/engine/JsonRedact.h"
#include "platform/ardcommon/ArdLog.h"

namespace {

constexpr int kLogModule = 0;
constexpr int kLogLevel = 2;

using Settings = p2p_settings_values;
using Host = p2p_host_setting;

// Selects the check apply makes and the member pointer it writes through.
enum class Kind { PositiveInt, Bool, NatType, ClientText, Host, ValidHost, Token };

struct Key {
    const char* name;    // JSON member
    const char* setter;  // function name in the log lines
    Kind kind;
    // Exactly one of these three pointers is set per entry: intValue for the numeric kinds,
    // textValue for ClientText and Token, hostValue for the host kinds.
    int Settings::*intValue;
    std::string Settings::*textValue;
    Host Settings::*hostValue;
};

// In this order, so of two keys of one value the later wins.
const Key kKeys[] = {
    {"relay_time", "p2p_config_set_relay_time", Kind::PositiveInt, &Settings::relayTime, nullptr, nullptr},
    {"client_type", "p2p_config_set_client_type", Kind::ClientText, nullptr, &Settings::clientType, nullptr},
    {"client_hwaddr", "p2p_config_set_client_hwaddr", Kind::ClientText, nullptr, &Settings::clientHwaddr, nullptr},
    {"connctrl_timeout", "p2p_config_set_connctrl_timeout", Kind::PositiveInt, &Settings::connctrlTimeout, nullptr,
     nullptr},
    {"connrelay_timeout", "p2p_config_set_connrelay_timeout", Kind::PositiveInt, &Settings::connrelayTimeout, nullptr,
     nullptr},
    {"relay_host", "p2p_config_set_relay_host", Kind::ValidHost, nullptr, nullptr, &Settings::relayHost},
    {"relay_url", "p2p_config_set_relay_url", Kind::ValidHost, nullptr, nullptr, &Settings::relayHost},
    {"relays_host", "p2p_config_set_relays_host", Kind::ValidHost, nullptr, nullptr, &Settings::relaysHost},
    {"relays_url", "p2p_config_set_relays_url", Kind::ValidHost, nullptr, nullptr, &Settings::relaysHost},
    {"stun_host", "p2p_config_set_stun_host", Kind::ValidHost, nullptr, nullptr, &Settings::stunHost},
    {"stun_url", "p2p_config_set_stun_url", Kind::ValidHost, nullptr, nullptr, &Settings::stunHost},
    {"stat_host", "p2p_config_set_stat_host", Kind::Host, nullptr, nullptr, &Settings::statHost},
    {"stat_ssl", "p2p_config_set_stat_ssl", Kind::Bool, &Settings::statSsl, nullptr, nullptr},
    {"nat_type", "p2p_config_set_nat_type", Kind::NatType, &Settings::natType, nullptr, nullptr},
    {"token", "p2p_config_set_token", Kind::Token, nullptr, &Settings::token, nullptr},
};

// A string shorter than the prefix compares unequal, so it never matches.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// Scheme dropped, cut at the first '/'; empty when the rest is not 1 to 127 characters.
std::string hostRule(const char* value) {
    std::string s(value);
    if (startsWith(s, "http://"))
        s.erase(0, 7);
    else if (startsWith(s, "https://"))
        s.erase(0, 8);
    size_t slash = s.find('/');
    if (slash != std::string::npos) s.erase(slash);
    if (s.empty() || s.size() > P2P_CONFIG_TEXT_MAX) return {};
    return s;
}

// Caller holds the settings' mutex.
void apply(p2p_settings& settings, const Key& key, const cJSON* member, long long nowTickMs) {
    Settings& s = settings.values;
    switch (key.kind) {
        case Kind::PositiveInt:
        case Kind::Bool:
        case Kind::NatType: {
            // Non-numbers are skipped without a log line; the stored value is cJSON's valueint.
            if (!cJSON_IsNumber(member)) return;
            int value = member->valueint;
            int& slot = s.*key.intValue;
            // Zero and negative values are refused, and the old value stays.
            if (key.kind == Kind::PositiveInt && value <= 0) {
                ArdWLog(kLogModule, kLogLevel, "%s:%d  warning, invalid value(%d) for '%s', keep un-changed\n",
                        key.setter, __LINE__, value, key.name);
                return;
            }
            // Any nonzero number counts as true; for example, 5 is stored as 1.
            if (key.kind == Kind::Bool) value = value != 0 ? 1 : 0;
            if (key.kind == Kind::NatType) {
                // Only the low four bits are kept, so 0x1E becomes 0xE. Any nat_type, even one
                // equal to the stored value, marks the type as known.
                value &= 0xF;
                ArdWLog(kLogModule, kLogLevel, "%s:%d  '%s' changed, %#x -> %#x\n", key.setter, __LINE__, key.name,
                        slot, value);
                slot = value;
                settings.natTypeKnown.store(1);
                return;
            }
            ArdWLog(kLogModule, kLogLevel, "%s:%d  '%s' changed, %d -> %d\n", key.setter, __LINE__, key.name, slot,
                    value);
            slot = value;
            return;
        }
        case Kind::ClientText: {
            if (!cJSON_IsString(member) || !member->valuestring) return;
            std::string& slot = s.*key.textValue;
            // Empty text is accepted. Text over P2P_CONFIG_TEXT_MAX characters is refused and
            // logged cut to 160 characters.
            if (strlen(member->valuestring) > P2P_CONFIG_TEXT_MAX) {
                ArdWLog(kLogModule, kLogLevel, "%s:%d  warning, invalid value(%.160s...) for '%s', keep un-changed\n",
                        key.setter, __LINE__, member->valuestring, key.name);
                return;
            }
            ArdWLog(kLogModule, kLogLevel, "%s:%d  '%s' changed, [%s] -> [%s]\n", key.setter, __LINE__, key.name,
                    slot.c_str(), member->valuestring);
            slot = member->valuestring;
            return;
        }
        case Kind::Token: {
            if (!cJSON_IsString(member) || !member->valuestring) return;
            std::string& slot = s.*key.textValue;
            size_t len = strlen(member->valuestring);
            // Unlike client texts, an empty token is refused; both the old and the new value go
            // through redact before logging.
            if (len == 0 || len > P2P_CONFIG_TEXT_MAX) {
                ArdWLog(kLogModule, kLogLevel, "%s:%d  warning, invalid value(%s) for '%s'\n", key.setter, __LINE__,
                        redact(member->valuestring).c_str(), key.name);
                return;
            }
            ArdWLog(kLogModule, kLogLevel, "%s:%d  '%s' changed, [%s] -> [%s]\n", key.setter, __LINE__, key.name,
                    redact(slot).c_str(), redact(member->valuestring).c_str());
            slot = member->valuestring;
            return;
        }
        case Kind::Host:
        case Kind::ValidHost: {
            if (!cJSON_IsString(member) || !member->valuestring) return;
            Host& slot = s.*key.hostValue;
            // An empty result from hostRule means the value is refused, and the old host stays.
            std::string host = hostRule(member->valuestring);
            if (host.empty()) {
                ArdWLog(kLogModule, kLogLevel, "%s:%d  warning, invalid value(%.200s) for '%s'\n", key.setter,
                        __LINE__, member->valuestring, key.name);
                return;
            }
            ArdWLog(kLogModule, kLogLevel, "%s:%d  '%s' changed, [%s] -> [%s]\n", key.setter, __LINE__, key.name,
                    slot.text.c_str(), host.c_str());
            slot.text = host;
            // Relay, relays and STUN hosts expire 600000 ms after now, so one set at tick 5000
            // gets expiresAt 605000. The statistics host gets 0.
            slot.expiresAt =
                key.kind == Kind::ValidHost ? nowTickMs + P2P_CONFIG_HOST_VALID_SECONDS * 1000LL : 0;
            return;
        }
    }
}

// A copy in the caller's buffer; null for an empty text.
const char* copyOut(char* out, const std::string& value) {
    // snprintf cuts longer text to P2P_CONFIG_TEXT_MAX characters and always terminates it, so the
    // buffer holds "" for an empty value even though null is returned.
    snprintf(out, P2P_CONFIG_TEXT_SIZE, "%s", value.c_str());
    return value.empty() ? nullptr : out;
}

}  // namespace

extern "C" {

int p2p_config(p2p_settings* settings, const char* json) {
    // A null text is not parsed; it then fails the object check below, and -1 is returned.
    cJSON* root = json ? cJSON_Parse(json) : nullptr;
    std::string shown = json ? redactedJsonText(json, strlen(json)) : "(null)";
    ArdWLog(kLogModule, kLogLevel, "%s:%d  conf json: %s\n", __func__, __LINE__, shown.c_str());
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        ArdWLog(kLogModule, kLogLevel, "%s:%d  invalid conf json format\n", __func__, __LINE__);
        return -1;
    }
    // Read once, outside the lock, so every host set in this call gets the same expiry.
    const long long now = settings->clock->tickMs();
    {
        std::lock_guard<std::mutex> lock(settings->mutex);
        // The table is walked, not the JSON, so unknown members are never looked at and keys apply
        // in table order; for example, relay_url wins over relay_host when both are given.
        for (const Key& key : kKeys) {
            const cJSON* member = cJSON_GetObjectItemCaseSensitive(root, key.name);
            if (member) apply(*settings, key, member, now);
        }
        // Waiters are called and dropped under the lock, so each registration is woken at most
        // once. None registered later can be missed, because p2p_config_nat_type_notify checks the
        // flag under the same lock.
        if (settings->natTypeKnown.load()) {
            for (const p2p_nat_type_waiter& w : settings->waiters) w.wake(w.arg);
            settings->waiters.clear();
        }
    }
    // Notified after the lock is released; blocked p2p_config_wait_nat_type_known callers recheck
    // the flag in their predicate.
    if (settings->natTypeKnown.load()) settings->natTypeLearnt.notify_all();
    cJSON_Delete(root);
    return 0;
}

void p2p_config_dump(p2p_settings* settings) {
    // A copy taken under the lock, so logging runs without holding it; the token is not logged
    // here.
    Settings s;
    {
        std::lock_guard<std::mutex> lock(settings->mutex);
        s = settings->values;
    }
    ArdWLog(kLogModule, kLogLevel, "%s:%d  relay_time: %d\n", __func__, __LINE__, s.relayTime);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  client_type: %s\n", __func__, __LINE__, s.clientType.c_str());
    ArdWLog(kLogModule, kLogLevel, "%s:%d  client_hwaddr: %s\n", __func__, __LINE__, s.clientHwaddr.c_str());
    ArdWLog(kLogModule, kLogLevel, "%s:%d  connctrl_timeout: %d\n", __func__, __LINE__, s.connctrlTimeout);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  connrelay_timeout: %d\n", __func__, __LINE__, s.connrelayTimeout);
    ArdWLog(kLogModule, kLogLevel, "%s:%d  relay_host: [%s]\n", __func__, __LINE__, s.relayHost.text.c_str());
    ArdWLog(kLogModule, kLogLevel, "%s:%d  stun_host: [%s]\n", __func__, __LINE__, s.stunHost.text.c_str());
    ArdWLog(kLogModule, kLogLevel, "%s:%d  stat_host: [%s]\n", __func__, __LINE__, s.statHost.text.c_str());
    ArdWLog(kLogModule, kLogLevel, "%s:%d  nat_type: [%#x]\n", __func__, __LINE__, s.natType);
}

const char* p2p_config_get_client_type(p2p_settings* settings, char out[P2P_CONFIG_TEXT_SIZE]) {
    std::lock_guard<std::mutex> lock(settings->mutex);
    // Unlike the other text getters, this one returns the buffer even for an empty value.
    copyOut(out, settings->values.clientType);
    return out;
}

int p2p_config_get_connctrl_timeout(p2p_settings* settings) {
    std::lock_guard<std::mutex> lock(settings->mutex);
    return settings->values.connctrlTimeout;
}

int p2p_config_get_nat_type(p2p_settings* settings) {
    std::lock_guard<std::mutex> lock(settings->mutex);
    return settings->values.natType;
}

int p2p_config_nat_type_known(p2p_settings* settings) { return settings->natTypeKnown.load(); }

int p2p_config_wait_nat_type_known(p2p_settings* settings, int ms) {
    // A zero or negative wait returns the current flag at once.
    if (ms > 0) {
        std::unique_lock<std::mutex> lock(settings->mutex);
        // The predicate returns at once when the type is already known and guards against spurious
        // wakeups.
        settings->natTypeLearnt.wait_for(lock, std::chrono::milliseconds(ms),
                                         [&] { return settings->natTypeKnown.load() != 0; });
    }
    return settings->natTypeKnown.load();
}

int p2p_config_nat_type_notify(p2p_settings* settings, void (*wake)(void* arg), void* arg) {
    if (!wake) return -1;
    // The flag check and the push happen under the mutex that p2p_config holds while waking. A
    // registration therefore either sees 1 here or is in the list when the waiters are woken.
    std::lock_guard<std::mutex> lock(settings->mutex);
    if (settings->natTypeKnown.load()) return 1;
    try {
        // A failed allocation becomes -1 instead of an exception crossing the C interface.
        settings->waiters.push_back({wake, arg});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

void p2p_config_nat_type_notify_cancel(p2p_settings* settings, void (*wake)(void* arg), void* arg) {
    std::lock_guard<std::mutex> lock(settings->mutex);
    auto& list = settings->waiters;
    // Removes every entry with the same function and argument. Holding the mutex means a wake loop
    // in p2p_config has either finished or will not see them.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const p2p_nat_type_waiter& w) { return w.wake == wake && w.arg == arg; }),
               list.end());
}

int p2p_config_get_stat_ssl(p2p_settings* settings) {
    std::lock_guard<std::mutex> lock(settings->mutex);
    return settings->values.statSsl;
}

const char* p2p_config_get_stat_host(p2p_settings* settings, char out[P2P_CONFIG_TEXT_SIZE]) {
    std::lock_guard<std::mutex> lock(settings->mutex);
    return copyOut(out, settings->values.statHost.text);
}

const char* p2p_config_get_token(p2p_settings* settings, char out[P2P_CONFIG_TEXT_SIZE]) {
    std::lock_guard<std::mutex> lock(settings->mutex);
    return copyOut(out, settings->values.token);
}

const char* p2p_config_get_stun_host(p2p_settings* settings, char out[P2P_CONFIG_TEXT_SIZE]) {
    std::lock_guard<std::mutex> lock(settings->mutex);
    const Host& h = settings->values.stunHost;
    // A host never set is empty. One set at tick 1000 is returned through tick 600999, and null
    // comes back from tick 601000 on.
    if (h.text.empty() || settings->clock->tickMs() >= h.expiresAt) return nullptr;
    return copyOut(out, h.text);
}

}  // extern "C"
