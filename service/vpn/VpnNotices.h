#pragma once
// What the connection manager tells the pages over the hub: a toast in the
// user's language and a VPN's status change.
#include <cstdint>
#include <string>

class LanguageConfig;
class WebsocketContext;

class VpnNotices {
public:
    VpnNotices(WebsocketContext& hub, const LanguageConfig& texts) : hub_(hub), texts_(texts) {}

    // Publishes the texts of the two keys on kWinToastTopic.
    void toast(const std::string& titleKey, const std::string& messageKey);
    // Publishes {"errorCode":"<code>","status":"0","vpnId":"<id>"} on kStatusChangeTopic.
    void statusChange(const std::string& vpnId, int32_t code);

private:
    WebsocketContext& hub_;
    const LanguageConfig& texts_;
};
