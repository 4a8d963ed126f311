#include "service/core/analytics/Analytics.h"
#include "service/vpn/VpnController.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/SafeFormat.h"
#include "service/core/analytics/AnalyticsReporter.h"
#include "service/core/log/Logging.h"
#include "service/core/util/Utils.h"
#include "service/vpn/VpnClientSettings.h"
#include "service/vpn/VpnSiteList.h"
#include "service/vpn/VpnWebService.h"

using nlohmann::json;

namespace {

// What the routes call; got at each request (analytics is built at its first use).
struct Targets {
    VpnWebService& vpn;
    VpnSiteList& sites;
    VpnClientSettings& settings;
    AnalyticsReporter& analytics;
    const VpnController::ConnectOperation& connect;
};
using TargetSource = std::function<Targets()>;

int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The lines every request writes are for debugging: the operations log what
// they change, and a page that polls would otherwise fill the log.
void logEntry(const char* text) { QLOG_DEBUG << "[HTTP] " << text; }

void logReply(const std::string& reply) {
    QLOG_DEBUG << safeFormat("[HTTP] [RES BODY] {}", web::logCut(reply, web::kLogBodyBytes));
}

// The whole body as one JSON value, comments not allowed; invalid text throws
// the parser's error.
json parseBody(const std::string& body) { return json::parse(body, nullptr, true, false); }

web::response failure(const char* name, const std::exception& e) {
    QLOG_CRITICAL << safeFormat(std::string("[HTTP] Exception in ") + name + ": {}", web::logCut(e.what()));
    return web::response(500, bean2Json(OperationResponse<void>(ErrorCode::SYSTEM_INTERNAL_ERROR.code, e.what())));
}

// Runs `work` (which answers the reply text) after the entry line; a standard
// exception becomes the route's failure reply.
template <typename Work>
web::response handle(const char* entry, const char* name, Work work) {
    logEntry(entry);
    try {
        return web::response(200, work());
    } catch (const std::exception& e) {
        return failure(name, e);
    }
}

// The same, with "[RES BODY]" logged for the reply.
template <typename Work>
web::response handleLogged(const char* entry, const char* name, Work work) {
    return handle(entry, name, [&] {
        std::string reply = work();
        logReply(reply);
        return reply;
    });
}

// The route's targets, the connection manager started.
Targets started(const TargetSource& source) {
    Targets t = source();
    t.vpn.ensureStarted();
    return t;
}

// The event goes out whatever the outcome.
web::response connect(const web::request& req, const TargetSource& source) {
    logEntry("VPN connect request received");
    Targets t = started(source);
    VpnConnectTiming timing;
    timing.startTime = nowMilliseconds();
    std::optional<web::response> reply;
    try {
        ConnectRequest request = readConnectRequest(parseBody(req.body));
        const std::string deviceType = request.deviceType.value_or("gateway");
        auto response = t.connect ? t.connect(request.vpnId, deviceType, timing)
                                  : t.vpn.connectVpn(request.vpnId, deviceType, timing);
        timing.errorCode = response.code;
        reply = web::response(200, bean2Json(response));
    } catch (const std::exception& e) {
        timing.errorCode = ErrorCode::SYSTEM_INTERNAL_ERROR.code;
        reply = failure("connect", e);
    }
    timing.endTime = nowMilliseconds();
    t.analytics.trackEvent("vpnInfo", json(timing));
    return std::move(*reply);
}

void registerWith(web::App<SecurityHeadersMiddleware>& app, TargetSource source) {
    using web::Method;
    using web::request;

    app.route("/api/v1/vpn/connect", {Method::Post}, [source](const request& req) { return connect(req, source); });

    app.route("/api/v1/vpn/disconnect", {Method::Post}, [source](const request& req) {
        return handle("VPN disconnect request received", "disconnect", [&] {
            ConnectRequest r = readConnectRequest(parseBody(req.body));
            return bean2Json(started(source).vpn.disconnectVpn(r.vpnId));
        });
    });

    app.route("/api/v1/vpn/add", {Method::Post}, [source](const request& req) {
        return handle("VPN add request received", "add", [&] {
            std::string url = readInvitationUrl(parseBody(req.body));
            return bean2Json(started(source).sites.addVpn(url));
        });
    });

    app.route("/api/v1/vpn/setOutbound", {Method::Post}, [source](const request& req) {
        return handle("Outbound mode set request received", "setOutbound", [&] {
            std::string mode = readOutboundMode(parseBody(req.body));
            return bean2Json(started(source).vpn.setOutboundMode(mode));
        });
    });

    app.route("/api/v1/vpn/getOutbound", {Method::Get}, [source](const request&) {
        return handle("Get outbound mode request received", "getOutbound",
                      [&] { return bean2Json(oneMemberReply<OutboundModeResult>(started(source).vpn.getOutboundMode())); });
    });

    app.route("/api/v1/vpn/downloadLog", {Method::Get}, [source](const request&) {
        return handle("Download log request received", "downloadLog",
                      [&] { return bean2Json(oneMemberReply<LogPathResult>(started(source).settings.downloadLog())); });
    });

    app.route("/api/v1/vpn/getSysInfo", {Method::Get}, [source](const request&) {
        return handle("Get system info request received", "getSysInfo",
                      [&] { return bean2Json(started(source).settings.getSysInfo()); });
    });

    app.route("/api/v1/vpn/status", {Method::Post}, [source](const request& req) {
        return handle("Get VPN status request received", "getVpnStatus", [&] {
            auto queries = readDeviceInfoList(parseBody(req.body));
            return bean2Json(oneMemberReply<DeviceStatusListResult>(started(source).sites.getVpnStatus(queries)));
        });
    });

    app.route("/api/v1/vpn/delete", {Method::Post}, [source](const request& req) {
        logEntry("VPN delete request received");
        QLOG_DEBUG << safeFormat("[HTTP] [REQ BODY] {}", web::logCut(req.body, web::kLogBodyBytes));
        try {
            ConnectRequest r = readConnectRequest(parseBody(req.body));
            std::string reply = bean2Json(started(source).vpn.deleteVpn(r.vpnId));
            logReply(reply);
            return web::response(200, reply);
        } catch (const std::exception& e) {
            return failure("deleteVpn", e);
        }
    });

    app.route("/api/v1/vpn/setAutoBoot", {Method::Post}, [source](const request& req) {
        return handleLogged("auto boot request received", "setAutoBoot", [&] {
            int32_t enable = readEnable(parseBody(req.body));
            return bean2Json(started(source).settings.setAutoBoot(enable != 0));
        });
    });

    app.route("/api/v1/vpn/getAutoBoot", {Method::Get}, [source](const request&) {
        return handleLogged("auto boot request received", "getAutoBoot", [&] {
            auto r = started(source).settings.getAutoBoot();
            return bean2Json(OperationResponse<EnableResult>(r.code, r.message, EnableResult{r.data ? 1 : 0}));
        });
    });

    app.route("/api/v1/vpn/openUrl", {Method::Post}, [source](const request& req) {
        return handleLogged("VPN openUrl", "openUrl", [&] {
            std::string url = readUrl(parseBody(req.body));
            return bean2Json(started(source).settings.openUrl(url));
        });
    });

    app.route("/api/v1/vpn/openLicense", {Method::Get}, [source](const request&) {
        return handle("Open License request received", "openLicense",
                      [&] { return bean2Json(started(source).settings.openLicense()); });
    });

    app.route("/api/v1/vpn/setWebCache", {Method::Post}, [source](const request& req) {
        return handle("setWebCache request received", "setWebCache", [&] {
            auto entries = readCacheData(parseBody(req.body));
            return bean2Json(started(source).settings.setWebCache(entries));
        });
    });

    app.route("/api/v1/vpn/getWebCache", {Method::Post}, [source](const request& req) {
        return handle("Get webcache request received", "getWebCache", [&] {
            auto keys = readDataKeys(parseBody(req.body));
            return bean2Json(oneMemberReply<WebCacheResult>(started(source).settings.getWebCache(keys)));
        });
    });

    app.route("/api/v1/vpn/setUserExperience", {Method::Post}, [source](const request& req) {
        return handleLogged("setUserExperience request received", "setUserExperience", [&] {
            int32_t enable = readEnable(parseBody(req.body));
            return bean2Json(started(source).settings.setUserExperience(enable != 0));
        });
    });

    app.route("/api/v1/vpn/getUserExperience", {Method::Get}, [source](const request&) {
        return handleLogged("getUserExperience request received", "getUserExperience", [&] {
            auto r = started(source).settings.getUserExperience();
            return bean2Json(OperationResponse<EnableResult>(r.code, r.message, EnableResult{r.data ? 1 : 0}));
        });
    });

    // The one route that only reads memory: it runs on the I/O thread (and
    // moves to the pool while a tunnel restart holds the list).
    app.route(
        "/api/v1/vpn/getConnectionStatus", {Method::Get},
        [source](const request&) {
            return handle("Get connection status request received", "getConnectionStatus", [&] {
                return bean2Json(oneMemberReply<ConnectionStatusListResult>(started(source).sites.getConnectionStatus()));
            });
        },
        web::Handling::Inline);

    app.route("/api/v1/vpn/getResourceIcons", {Method::Get}, [source](const request&) {
        return handle("Get resource icons request received", "getResourceIcons",
                      [&] { return bean2Json(oneMemberReply<ResourceIconsResult>(started(source).sites.getResourceIcons())); });
    });
}

}  // namespace

void VpnController::registerRoutes(web::App<SecurityHeadersMiddleware>& app, VpnWebService& vpn, VpnSiteList& sites,
                                   VpnClientSettings& settings, AnalyticsReporter& analytics, Options options) {
    auto connect = std::make_shared<const ConnectOperation>(std::move(options.connect));
    registerWith(app, [&vpn, &sites, &settings, &analytics, connect] {
        return Targets{vpn, sites, settings, analytics, *connect};
    });
}

void VpnController::registerRoutes(web::App<SecurityHeadersMiddleware>& app, VpnWebService& vpn, VpnSiteList& sites,
                                   VpnClientSettings& settings, Analytics& analytics, Options options) {
    auto connect = std::make_shared<const ConnectOperation>(std::move(options.connect));
    registerWith(app, [&vpn, &sites, &settings, &analytics, connect] {
        return Targets{vpn, sites, settings, analytics.reporter(), *connect};
    });
}
