#pragma once
// The settings and help operations behind the local routes of the same names:
// system facts, the log bundle, the licence, opening a web address, the web
// application's cache, the usage-analytics consent and the autostart entry.
// None touches the connection table. Each catches its exceptions and answers
// -2 with an empty payload.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/core/util/OperationResponse.h"
#include "service/vpn/VpnModels.h"
#include "service/vpn/VpnSystemInfo.h"

class Database;
class WebsocketContext;

class VpnClientSettings {
public:
    // `programFolder` holds the logs the bundle is made of; `setAnalyticsAllowed`
    // turns the usage analytics on or off; `sources` (default: the system's)
    // give the locale and the computer's name.
    VpnClientSettings(Database& db, WebsocketContext& hub, std::filesystem::path programFolder,
                      std::function<void(bool allowed)> setAnalyticsAllowed, SysInfoSources sources = {});

    OperationResponse<SysInfo> getSysInfo();
    // Publishes the new log bundle's folder on "/topic/vpn/open/folder".
    OperationResponse<std::string> downloadLog();
    // Publishes "license" on "/topic/vpn/open/folder".
    OperationResponse<void> openLicense();
    // Publishes an http or https address on "/topic/vpn/open/url"; any other
    // text answers -1102400 and publishes nothing.
    OperationResponse<void> openUrl(const std::string& url);
    OperationResponse<void> setWebCache(const std::vector<CacheEntry>& entries);
    OperationResponse<std::vector<CacheEntry>> getWebCache(const std::vector<std::string>& keys);
    // Stores the consent, then sets the usage-analytics flag.
    OperationResponse<void> setUserExperience(bool enabled);
    OperationResponse<bool> getUserExperience();
    // Adds or removes the autostart entry.
    OperationResponse<void> setAutoBoot(bool enabled);
    OperationResponse<bool> getAutoBoot();

private:
    Database& db_;
    WebsocketContext& hub_;
    std::filesystem::path programFolder_;
    std::function<void(bool)> setAnalyticsAllowed_;
    SysInfoSources sources_;
};
