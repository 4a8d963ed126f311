#pragma once
// The local VPN routes under "/api/v1/vpn/": each handler logs its entry line
// under "[HTTP]" (INFO for the routes that change something, DEBUG for the
// reads a page polls), starts the connection manager (first route only),
// reads its body, calls one operation and answers the
// {"errorCode","message"[,"result"]} reply with status 200. The tunnel changes
// (connect, disconnect, delete, setOutbound) are queued on the connection
// manager and answered once they have run, holding no server thread
// meanwhile. The GET routes a page polls (getConnectionStatus, getOutbound,
// getSysInfo, getAutoBoot, getUserExperience, getResourceIcons) answer from
// their owners' memory on the I/O thread; one that finds its value not in
// memory yet (or a list held by a tunnel restart, an icon still to fetch)
// moves to the handler pool. The others wait for the disk, the cloud, a
// process or the hub and run on the pool. The operations answer their own failures; a body that is not
// JSON is answered 400 with INVALID_PARAMETER (a WARNING line), another
// standard exception in a route (a body that does not read) is logged with
// the route's name and answered 500 with -2 and its text; any other exception
// is left to the server.
#include <string>

#include "service/core/gate/SecurityHeadersMiddleware.h"
#include "service/core/util/OperationResponse.h"
#include "service/core/web/Server.h"
#include "service/vpn/VpnModels.h"

class Analytics;
class VpnClientSettings;
class VpnSiteList;
class VpnWebService;

class VpnController {
public:
    VpnController() = delete;

    // Adds the VPN routes to the API server's application; the parts must
    // outlive the server. The reporter of `analytics` is built at the first
    // route that uses it.
    static void registerRoutes(web::App<SecurityHeadersMiddleware>& app, VpnWebService& vpn, VpnSiteList& sites,
                               VpnClientSettings& settings, Analytics& analytics);
};
