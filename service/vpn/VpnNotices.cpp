/*
 * Turns two kinds of event into JSON text published on the hub: a toast whose title and message
 * are looked up by key in the language texts, and a VPN status change. Neither keeps any state
 * between calls.
 */
#include "service/vpn/VpnNotices.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "common/JsonText.h"
#include "common/LanguageConfig.h"
#include "common/LocalApi.h"
#include "common/SafeFormat.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/log/Logging.h"

// Unlike statusChange, nothing here catches, so a failing text lookup or publish reaches the
// caller.
void VpnNotices::toast(const std::string& titleKey, const std::string& messageKey) {
    nlohmann::json toast = {
        {"imagePath", ""}, {"message", texts_.getText(messageKey)}, {"title", texts_.getText(titleKey)}};
    hub_.publish(kWinToastTopic, toJsonText(toast));
}

void VpnNotices::statusChange(const std::string& vpnId, int32_t code) {
    try {
        // The code goes out as a decimal string and status is always "0"; for example, code 5
        // gives {"errorCode":"5","status":"0","vpnId":"<id>"}.
        nlohmann::json message = {{"errorCode", std::to_string(code)}, {"status", "0"}, {"vpnId", vpnId}};
        hub_.publish(kStatusChangeTopic, toJsonText(message));
        QLOG_INFO << safeFormat("[VPN] Pushed connection status change: vpnId={}, errorCode={}", vpnId, code);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception pushing reconnect notification: {}", e.what());
    }
}
