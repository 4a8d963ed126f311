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
    // Built at its first call (the first connect): the queue file and the
    // worker are no part of the other routes.
    const std::function<AnalyticsReporter&()>& analytics;
    const VpnController::ConnectOperation& connect;
};
using TargetSource = std::function<Targets()>;

int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Routes that change something write their entry line at INFO; the reads a
// page polls write theirs at DEBUG, so that polling does not fill the log.
enum class Entry { Change, Poll };

void logEntry(Entry kind, const char* text) {
    if (kind == Entry::Change)
        QLOG_INFO << "[HTTP] " << text;
    else
        QLOG_DEBUG << "[HTTP] " << text;
}

void logReply(Entry kind, const std::string& reply) {
    const std::string line = safeFormat("[HTTP] [RES BODY] {}", qlog::logCut(reply, qlog::kLogBodyBytes));
    if (kind == Entry::Change)
        QLOG_INFO << line;
    else
        QLOG_DEBUG << line;
}

// The whole body as one JSON value, comments not allowed; invalid text throws
// the parser's error.
json parseBody(const std::string& body) { return json::parse(body, nullptr, true, false); }

web::response failure(const char* name, const std::exception& e) {
    QLOG_CRITICAL << safeFormat(std::string("[HTTP] Exception in ") + name + ": {}", qlog::logCut(e.what()));
    return web::response(500, bean2Json(OperationResponse<void>(ErrorCode::SYSTEM_INTERNAL_ERROR.code, e.what())));
}

// A body that is not JSON: the client's fault, answered 400.
web::response badBody(const char* name, const json::parse_error& e) {
    QLOG_WARNING << safeFormat(std::string("[HTTP] Request body of ") + name + " is not JSON: {}", qlog::logCut(e.what()));
    return web::response(400, bean2Json(OperationResponse<void>(ErrorCode::INVALID_PARAMETER.code, e.what())));
}

// Runs `work` (which answers the reply text) after the entry line; a body
// that is not JSON is answered 400, another standard exception becomes the
// route's failure reply. A read that moved from the I/O thread to the pool
// (web::WouldBlock) wrote its entry line there already.
template <typename Work>
web::response handle(Entry kind, const char* entry, const char* name, Work work) {
    if (!web::runAgainAfterWouldBlock()) logEntry(kind, entry);
    try {
        return web::response(200, work());
    } catch (const json::parse_error& e) {
        return badBody(name, e);
    } catch (const std::exception& e) {
        return failure(name, e);
    }
}

// The same, with "[RES BODY]" logged for the reply.
template <typename Work>
web::response handleLogged(Entry kind, const char* entry, const char* name, Work work) {
    return handle(kind, entry, name, [&] {
        std::string reply = work();
        logReply(kind, reply);
        return reply;
    });
}

// A change queued on the connection manager: `start` reads the body and
// queues the change with the callback it is given, which answers the reply
// once the change has run. Failures before the change is queued are answered
// at once, as handle() answers them.
template <typename Start>
void handleLater(const web::request& req, const web::Responder& responder, const char* entry, const char* name,
                 bool logBodies, Start start) {
    // A change that moved from the I/O thread to the pool (web::WouldBlock)
    // wrote these lines there already.
    if (!web::runAgainAfterWouldBlock()) {
        logEntry(Entry::Change, entry);
        if (logBodies) QLOG_INFO << safeFormat("[HTTP] [REQ BODY] {}", qlog::logCut(req.body, qlog::kLogBodyBytes));
    }
    auto done = [responder, logBodies](const OperationResponse<void>& result) {
        std::string reply = bean2Json(result);
        if (logBodies) logReply(Entry::Change, reply);
        responder.answer(web::response(200, std::move(reply)));
    };
    try {
        start(VpnWebService::Done(done));
    } catch (const json::parse_error& e) {
        responder.answer(badBody(name, e));
    } catch (const std::exception& e) {
        responder.answer(failure(name, e));
    }
}

// The route's targets, the connection manager started.
Targets started(const TargetSource& source) {
    Targets t = source();
    t.vpn.ensureStarted();
    return t;
}

// The event goes out whatever the outcome, once the connect has run (or
// failed before it was queued).
void connect(const web::request& req, const web::Responder& responder, const TargetSource& source) {
    logEntry(Entry::Change, "VPN connect request received");
    Targets t = started(source);
    VpnConnectTiming timing;
    timing.startTime = nowMilliseconds();
    const std::function<AnalyticsReporter&()>& analytics = t.analytics;
    auto finish = [&analytics, responder](web::response reply, VpnConnectTiming timing, int32_t code) {
        timing.errorCode = code;
        timing.endTime = nowMilliseconds();
        try {
            analytics().trackEvent("vpnInfo", json(timing));
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[HTTP] Exception in connect: {}", qlog::logCut(e.what()));
        }
        responder.answer(std::move(reply));
    };
    auto answered = [finish](const OperationResponse<VpnConnectInfo>& response, const VpnConnectTiming& timing) {
        finish(web::response(200, bean2Json(response)), timing, response.code);
    };
    try {
        ConnectRequest request = readConnectRequest(parseBody(req.body));
        const std::string deviceType = request.deviceType.value_or("gateway");
        if (t.connect) {
            auto response = t.connect(request.vpnId, deviceType, timing);
            return answered(response, timing);
        }
        t.vpn.connectVpnAsync(request.vpnId, deviceType, timing, answered,
                              [responder] { return responder.clientGone(); });
        // The usage reporter starts with the first connect: built here while
        // the connect runs, not on its way.
        try {
            static_cast<void>(analytics());
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[HTTP] Exception in connect: {}", qlog::logCut(e.what()));
        }
    } catch (const json::parse_error& e) {
        finish(badBody("connect", e), timing, ErrorCode::INVALID_PARAMETER.code);
    } catch (const std::exception& e) {
        finish(failure("connect", e), timing, ErrorCode::SYSTEM_INTERNAL_ERROR.code);
    }
}

void registerWith(web::App<SecurityHeadersMiddleware>& app, TargetSource source) {
    using web::Method;
    using web::request;

    app.route_async("/api/v1/vpn/connect", {Method::Post}, [source](const request& req, web::Responder responder) {
        connect(req, responder, source);
    });

    app.route_async("/api/v1/vpn/disconnect", {Method::Post}, [source](const request& req, web::Responder responder) {
        handleLater(req, responder, "VPN disconnect request received", "disconnect", false,
                    [&](VpnWebService::Done done) {
                        ConnectRequest r = readConnectRequest(parseBody(req.body));
                        started(source).vpn.disconnectVpnAsync(r.vpnId, std::move(done));
                    });
    });

    app.route("/api/v1/vpn/add", {Method::Post}, [source](const request& req) {
        return handle(Entry::Change, "VPN add request received", "add", [&] {
            std::string url = readInvitationUrl(parseBody(req.body));
            return bean2Json(started(source).sites.addVpn(url));
        });
    });

    // Handed on from the I/O thread while another change of the mode is being
    // stored (it goes with that one); else from the pool.
    app.route_async(
        "/api/v1/vpn/setOutbound", {Method::Post},
        [source](const request& req, web::Responder responder) {
            handleLater(req, responder, "Outbound mode set request received", "setOutbound", false,
                        [&](VpnWebService::Done done) {
                            std::string mode = readOutboundMode(parseBody(req.body));
                            started(source).vpn.setOutboundModeAsync(mode, std::move(done));
                        });
        },
        web::Handling::Inline);

    // The reads below answer from memory on the I/O thread; one whose value
    // is not in memory yet moves to the pool to read it.
    app.route(
        "/api/v1/vpn/getOutbound", {Method::Get},
        [source](const request&) {
            return handle(Entry::Poll, "Get outbound mode request received", "getOutbound", [&] {
                return bean2Json(oneMemberReply<OutboundModeResult>(started(source).vpn.getOutboundMode()));
            });
        },
        web::Handling::Inline);

    app.route("/api/v1/vpn/downloadLog", {Method::Get}, [source](const request&) {
        return handle(Entry::Change, "Download log request received", "downloadLog",
                      [&] { return bean2Json(oneMemberReply<LogPathResult>(started(source).settings.downloadLog())); });
    });

    app.route(
        "/api/v1/vpn/getSysInfo", {Method::Get},
        [source](const request&) {
            return handle(Entry::Poll, "Get system info request received", "getSysInfo",
                          [&] { return bean2Json(started(source).settings.getSysInfo()); });
        },
        web::Handling::Inline);

    app.route("/api/v1/vpn/status", {Method::Post}, [source](const request& req) {
        return handle(Entry::Poll, "Get VPN status request received", "getVpnStatus", [&] {
            auto queries = readDeviceInfoList(parseBody(req.body));
            return bean2Json(oneMemberReply<DeviceStatusListResult>(started(source).sites.getVpnStatus(queries)));
        });
    });

    app.route_async("/api/v1/vpn/delete", {Method::Post}, [source](const request& req, web::Responder responder) {
        handleLater(req, responder, "VPN delete request received", "deleteVpn", true, [&](VpnWebService::Done done) {
            ConnectRequest r = readConnectRequest(parseBody(req.body));
            started(source).vpn.deleteVpnAsync(r.vpnId, std::move(done));
        });
    });

    app.route("/api/v1/vpn/setAutoBoot", {Method::Post}, [source](const request& req) {
        return handleLogged(Entry::Change, "auto boot request received", "setAutoBoot", [&] {
            int32_t enable = readEnable(parseBody(req.body));
            return bean2Json(started(source).settings.setAutoBoot(enable != 0));
        });
    });

    app.route(
        "/api/v1/vpn/getAutoBoot", {Method::Get},
        [source](const request&) {
            return handleLogged(Entry::Poll, "auto boot request received", "getAutoBoot", [&] {
                auto r = started(source).settings.getAutoBoot();
                return bean2Json(OperationResponse<EnableResult>(r.code, r.message, EnableResult{r.data ? 1 : 0}));
            });
        },
        web::Handling::Inline);

    app.route("/api/v1/vpn/openUrl", {Method::Post}, [source](const request& req) {
        return handleLogged(Entry::Change, "VPN openUrl", "openUrl", [&] {
            std::string url = readUrl(parseBody(req.body));
            return bean2Json(started(source).settings.openUrl(url));
        });
    });

    app.route("/api/v1/vpn/openLicense", {Method::Get}, [source](const request&) {
        return handle(Entry::Change, "Open License request received", "openLicense",
                      [&] { return bean2Json(started(source).settings.openLicense()); });
    });

    app.route("/api/v1/vpn/setWebCache", {Method::Post}, [source](const request& req) {
        return handle(Entry::Change, "setWebCache request received", "setWebCache", [&] {
            auto entries = readCacheData(parseBody(req.body));
            return bean2Json(started(source).settings.setWebCache(entries));
        });
    });

    app.route("/api/v1/vpn/getWebCache", {Method::Post}, [source](const request& req) {
        return handle(Entry::Poll, "Get webcache request received", "getWebCache", [&] {
            auto keys = readDataKeys(parseBody(req.body));
            return bean2Json(oneMemberReply<WebCacheResult>(started(source).settings.getWebCache(keys)));
        });
    });

    app.route("/api/v1/vpn/setUserExperience", {Method::Post}, [source](const request& req) {
        return handleLogged(Entry::Change, "setUserExperience request received", "setUserExperience", [&] {
            int32_t enable = readEnable(parseBody(req.body));
            return bean2Json(started(source).settings.setUserExperience(enable != 0));
        });
    });

    app.route(
        "/api/v1/vpn/getUserExperience", {Method::Get},
        [source](const request&) {
            return handleLogged(Entry::Poll, "getUserExperience request received", "getUserExperience", [&] {
                auto r = started(source).settings.getUserExperience();
                return bean2Json(OperationResponse<EnableResult>(r.code, r.message, EnableResult{r.data ? 1 : 0}));
            });
        },
        web::Handling::Inline);

    // Moves to the pool while a tunnel restart holds the list.
    app.route(
        "/api/v1/vpn/getConnectionStatus", {Method::Get},
        [source](const request&) {
            return handle(Entry::Poll, "Get connection status request received", "getConnectionStatus", [&] {
                return bean2Json(oneMemberReply<ConnectionStatusListResult>(started(source).sites.getConnectionStatus()));
            });
        },
        web::Handling::Inline);

    // Moves to the pool when an icon is not known to be on disk (a download).
    app.route(
        "/api/v1/vpn/getResourceIcons", {Method::Get},
        [source](const request&) {
            return handle(Entry::Poll, "Get resource icons request received", "getResourceIcons", [&] {
                return bean2Json(oneMemberReply<ResourceIconsResult>(started(source).sites.getResourceIcons()));
            });
        },
        web::Handling::Inline);
}

}  // namespace

void VpnController::registerRoutes(web::App<SecurityHeadersMiddleware>& app, VpnWebService& vpn, VpnSiteList& sites,
                                   VpnClientSettings& settings, AnalyticsReporter& analytics, Options options) {
    auto connect = std::make_shared<const ConnectOperation>(std::move(options.connect));
    auto reporter = std::make_shared<const std::function<AnalyticsReporter&()>>(
        [&analytics]() -> AnalyticsReporter& { return analytics; });
    registerWith(app, [&vpn, &sites, &settings, reporter, connect] {
        return Targets{vpn, sites, settings, *reporter, *connect};
    });
}

void VpnController::registerRoutes(web::App<SecurityHeadersMiddleware>& app, VpnWebService& vpn, VpnSiteList& sites,
                                   VpnClientSettings& settings, Analytics& analytics, Options options) {
    auto connect = std::make_shared<const ConnectOperation>(std::move(options.connect));
    auto reporter = std::make_shared<const std::function<AnalyticsReporter&()>>(
        [&analytics]() -> AnalyticsReporter& { return analytics.reporter(); });
    registerWith(app, [&vpn, &sites, &settings, reporter, connect] {
        return Targets{vpn, sites, settings, *reporter, *connect};
    });
}
