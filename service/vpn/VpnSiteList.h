#pragma once
// The site list behind the local add, status, connection-status and icon
// routes: invitation import, the devices' online status, the connection
// states and the icons they need. None changes the connection table.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/core/util/OperationResponse.h"
#include "service/vpn/VpnEndpoints.h"
#include "service/vpn/VpnInvitation.h"
#include "service/vpn/VpnModels.h"

class AuthInitService;
class CloudHttpClient;
class ConnectionTable;
class Database;
class ResourceIconService;

class VpnSiteList {
public:
    // `endpoints` names the cloud, which `http` asks (the icons too).
    VpnSiteList(Database& db, const ConnectionTable& table, ResourceIconService& icons, AuthInitService& auth,
                CloudHttpClient& http, EndpointsSource endpoints);
    VpnSiteList(const VpnSiteList&) = delete;
    VpnSiteList& operator=(const VpnSiteList&) = delete;

    // Imports an invitation link; the new device's data, or none on failure.
    OperationResponse<DeviceInvitation> addVpn(const std::string& invitationUrl);
    // The cloud's online status of the stored VPNs' devices; a failed cloud
    // call answers its own code and message with an empty list.
    OperationResponse<std::vector<DeviceStatus>> getVpnStatus(const std::vector<DeviceStatusQuery>& queries);
    // Every entry of the connection table, in table order. On a thread that
    // may not block, a table held by an outbound-mode change throws
    // web::WouldBlock (the route moves to the pool).
    OperationResponse<std::vector<VpnStatusInfo>> getConnectionStatus();
    // Icon key -> "/icons/<file>" for the modelled devices the listed VPNs grant.
    OperationResponse<std::map<std::string, std::string>> getResourceIcons();

    // The outer code says whether the cloud answered readably, the payload's code
    // whether the invitation was accepted and stored. Never throws. Imports run one
    // at a time from the look-up by MAC to the write of the row, so two imports of
    // one device leave one row.
    OperationResponse<InvitationImportResult> importInvitation(const std::string& link);

private:
    // Stores the invited device's row under the import lock: its encryptInfo
    // replaced when its MAC is stored (`existed`), else a new row;
    // `payload.vpnId` names it. The refusal when the write fails.
    std::optional<OperationResponse<InvitationImportResult>> storeConnection(const InvitationInfo& info,
                                                                             InvitationImportResult& payload,
                                                                             bool& existed);

    Database& db_;
    const ConnectionTable& table_;
    ResourceIconService& icons_;
    AuthInitService& auth_;
    CloudHttpClient& http_;
    EndpointsSource endpoints_;
    std::mutex importMutex_;  // held from the look-up by MAC to the write of the row
};
