#include "service/vpn/VpnController.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/SafeFormat.h"
#include "service/core/analytics/AnalyticsReporter.h"
#include "service/core/log/Logging.h"
#include "service/core/util/Utils.h"
#include "service/vpn/VpnWebService.h"

using nlohmann::json;

namespace {

std::mutex seamMutex;
VpnController::ConnectOperation connectSeam;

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

VpnWebService& service() { return VpnWebService::getInstance(); }

OperationResponse<VpnConnectInfo> callConnect(const std::string& vpnId, const std::string& deviceType,
                                              VpnConnectTiming& timing) {
    VpnController::ConnectOperation seam;
    {
        std::lock_guard<std::mutex> lock(seamMutex);
        seam = connectSeam;
    }
    VpnWebService& vpn = service();
    if (seam) return seam(vpnId, deviceType, timing);
    return vpn.connectVpn(vpnId, deviceType, timing);
}

void trackConnect(const VpnConnectTiming& timing) {
    AnalyticsReporter::getInstance().trackEvent("vpnInfo", json(timing));
}

web::response connect(const web::request& req) {
    logEntry("VPN connect request received");
    VpnConnectTiming timing;
    timing.startTime = nowMilliseconds();
    try {
        ConnectRequest request = readConnectRequest(parseBody(req.body));
        const std::string deviceType = request.deviceType.value_or("gateway");
        auto response = callConnect(request.vpnId, deviceType, timing);
        timing.endTime = nowMilliseconds();
        timing.errorCode = response.code;
        trackConnect(timing);
        return web::response(200, bean2Json(response));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[HTTP] Exception in connect: {}", web::logCut(e.what()));
        timing.endTime = nowMilliseconds();
        timing.errorCode = ErrorCode::SYSTEM_INTERNAL_ERROR.code;
        // The event goes out whatever the outcome; a failure of its own still
        // leaves the 500 reply below.
        try {
            trackConnect(timing);
        } catch (const std::exception& inner) {
            QLOG_CRITICAL << safeFormat("[HTTP] Exception in connect: {}", web::logCut(inner.what()));
        }
        return web::response(
            500, bean2Json(OperationResponse<void>(ErrorCode::SYSTEM_INTERNAL_ERROR.code, e.what())));
    }
}

}  // namespace

void VpnController::setConnectOperation(ConnectOperation operation) {
    std::lock_guard<std::mutex> lock(seamMutex);
    connectSeam = std::move(operation);
}

void VpnController::registerRoutes(web::App<SecurityHeadersMiddleware>& app) {
    using web::Method;
    using web::request;

    app.route("/api/v1/vpn/connect", {Method::Post}, [](const request& req) { return connect(req); });

    app.route("/api/v1/vpn/disconnect", {Method::Post}, [](const request& req) {
        return handle("VPN disconnect request received", "disconnect", [&] {
            ConnectRequest r = readConnectRequest(parseBody(req.body));
            return bean2Json(service().disconnectVpn(r.vpnId));
        });
    });

    app.route("/api/v1/vpn/add", {Method::Post}, [](const request& req) {
        return handle("VPN add request received", "add", [&] {
            std::string url = readInvitationUrl(parseBody(req.body));
            return bean2Json(service().addVpn(url));
        });
    });

    app.route("/api/v1/vpn/setOutbound", {Method::Post}, [](const request& req) {
        return handle("Outbound mode set request received", "setOutbound", [&] {
            std::string mode = readOutboundMode(parseBody(req.body));
            return bean2Json(service().setOutboundMode(mode));
        });
    });

    app.route("/api/v1/vpn/getOutbound", {Method::Get}, [](const request&) {
        return handle("Get outbound mode request received", "getOutbound",
                      [] { return bean2Json(oneMemberReply<OutboundModeResult>(service().getOutboundMode())); });
    });

    app.route("/api/v1/vpn/downloadLog", {Method::Get}, [](const request&) {
        return handle("Download log request received", "downloadLog",
                      [] { return bean2Json(oneMemberReply<LogPathResult>(service().downloadLog())); });
    });

    app.route("/api/v1/vpn/getSysInfo", {Method::Get}, [](const request&) {
        return handle("Get system info request received", "getSysInfo",
                      [] { return bean2Json(service().getSysInfo()); });
    });

    app.route("/api/v1/vpn/status", {Method::Post}, [](const request& req) {
        return handle("Get VPN status request received", "getVpnStatus", [&] {
            auto queries = readDeviceInfoList(parseBody(req.body));
            return bean2Json(oneMemberReply<DeviceStatusListResult>(service().getVpnStatus(queries)));
        });
    });

    app.route("/api/v1/vpn/delete", {Method::Post}, [](const request& req) {
        logEntry("VPN delete request received");
        QLOG_DEBUG << safeFormat("[HTTP] [REQ BODY] {}", web::logCut(req.body, web::kLogBodyBytes));
        try {
            ConnectRequest r = readConnectRequest(parseBody(req.body));
            std::string reply = bean2Json(service().deleteVpn(r.vpnId));
            logReply(reply);
            return web::response(200, reply);
        } catch (const std::exception& e) {
            return failure("deleteVpn", e);
        }
    });

    app.route("/api/v1/vpn/setAutoBoot", {Method::Post}, [](const request& req) {
        return handleLogged("auto boot request received", "setAutoBoot", [&] {
            int32_t enable = readEnable(parseBody(req.body));
            service();
            OperationResponse<void> response = setAutoStart(enable != 0) == 0
                                                   ? OperationResponse<void>::success()
                                                   : OperationResponse<void>(ErrorCode::AUTO_BOOT_FAILED);
            return bean2Json(response);
        });
    });

    app.route("/api/v1/vpn/getAutoBoot", {Method::Get}, [](const request&) {
        return handleLogged("auto boot request received", "getAutoBoot", [] {
            auto r = service().getAutoBoot();
            return bean2Json(OperationResponse<EnableResult>(r.code, r.message, EnableResult{r.data ? 1 : 0}));
        });
    });

    app.route("/api/v1/vpn/openUrl", {Method::Post}, [](const request& req) {
        return handleLogged("VPN openUrl", "openUrl", [&] {
            std::string url = readUrl(parseBody(req.body));
            return bean2Json(service().openUrl(url));
        });
    });

    app.route("/api/v1/vpn/openLicense", {Method::Get}, [](const request&) {
        return handle("Open License request received", "openLicense",
                      [] { return bean2Json(service().openLicense()); });
    });

    app.route("/api/v1/vpn/setWebCache", {Method::Post}, [](const request& req) {
        return handle("setWebCache request received", "setWebCache", [&] {
            auto entries = readCacheData(parseBody(req.body));
            return bean2Json(service().setWebCache(entries));
        });
    });

    app.route("/api/v1/vpn/getWebCache", {Method::Post}, [](const request& req) {
        return handle("Get webcache request received", "getWebCache", [&] {
            auto keys = readDataKeys(parseBody(req.body));
            return bean2Json(oneMemberReply<WebCacheResult>(service().getWebCache(keys)));
        });
    });

    app.route("/api/v1/vpn/setUserExperience", {Method::Post}, [](const request& req) {
        return handleLogged("setUserExperience request received", "setUserExperience", [&] {
            int32_t enable = readEnable(parseBody(req.body));
            return bean2Json(service().setUserExperience(enable != 0));
        });
    });

    app.route("/api/v1/vpn/getUserExperience", {Method::Get}, [](const request&) {
        return handleLogged("getUserExperience request received", "getUserExperience", [] {
            auto r = service().getUserExperience();
            return bean2Json(OperationResponse<EnableResult>(r.code, r.message, EnableResult{r.data ? 1 : 0}));
        });
    });

    // The one route that only reads memory: it runs on the I/O thread (and
    // moves to the pool while a tunnel restart holds the list).
    app.route(
        "/api/v1/vpn/getConnectionStatus", {Method::Get},
        [](const request&) {
            return handle("Get connection status request received", "getConnectionStatus", [] {
                return bean2Json(oneMemberReply<ConnectionStatusListResult>(service().getConnectionStatus()));
            });
        },
        web::Handling::Inline);

    app.route("/api/v1/vpn/getResourceIcons", {Method::Get}, [](const request&) {
        return handle("Get resource icons request received", "getResourceIcons",
                      [] { return bean2Json(oneMemberReply<ResourceIconsResult>(service().getResourceIcons())); });
    });
}
