#pragma once
// The local VPN routes under "/api/v1/vpn/": each handler logs its entry line
// under "[HTTP]", reads its body, calls one operation of the connection manager
// and answers the {"errorCode","message"[,"result"]} reply with status 200. A
// standard exception after the entry line is logged with the route's name and
// answered 500 with -2 and its text; any other exception is left to the server.
#include <functional>
#include <string>

#include "service/core/gate/SecurityHeadersMiddleware.h"
#include "service/core/util/OperationResponse.h"
#include "service/core/web/Server.h"
#include "service/vpn/VpnModels.h"

class VpnController {
public:
    VpnController() = delete;

    // Adds the 19 routes to the API server's application.
    static void registerRoutes(web::App<SecurityHeadersMiddleware>& app);

    // Seam for tests: what the connect handler calls instead of the connection
    // manager's connectVpn; empty restores it.
    using ConnectOperation =
        std::function<OperationResponse<VpnConnectInfo>(const std::string& vpnId, const std::string& deviceType,
                                                        VpnConnectTiming& timing)>;
    static void setConnectOperation(ConnectOperation operation);
};
