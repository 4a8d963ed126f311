#pragma once
// The upgrade routes of the local API server: check for a new version, start
// the installer download, confirm the installation. Replies are the
// {"errorCode","message"[,"result"]} object; a standard exception in a handler
// is answered 500 with -2 and its text.
#include "service/core/gate/SecurityHeadersMiddleware.h"
#include "service/core/web/Server.h"

class SoftwareUpgradeService;

class SoftwareUpgradeController {
public:
    // GET /api/v1/vpn/checkLastAppVersion, GET /api/v1/vpn/downloadSoftware,
    // POST /api/v1/vpn/installSoftware {"latestVersion": text}, answered by
    // `service`, which must outlive the app's servers.
    static void registerRoutes(web::App<SecurityHeadersMiddleware>& app, SoftwareUpgradeService& service);
};
