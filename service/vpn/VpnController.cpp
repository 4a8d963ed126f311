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

// What the routes call, made once at registration. The first route that
// reaches the connection manager starts it; the usage reporter is built at
// its first use (the first connect): its queue file and worker are no part of
// the other routes.
class Targets {
public:
    Targets(VpnWebService& vpn, VpnSiteList& sites, VpnClientSettings& settings, Analytics& analytics)
        : vpn_(vpn), sites_(sites), settings_(settings), analytics_(analytics) {}

    // The connection manager's own start guard makes the later calls cheap.
    VpnWebService& vpn() {
        vpn_.ensureStarted();
        return vpn_;
    }
    VpnSiteList& sites() {
        vpn_.ensureStarted();
        return sites_;
    }
    VpnClientSettings& settings() {
        vpn_.ensureStarted();
        return settings_;
    }
    AnalyticsReporter& analytics() { return analytics_.reporter(); }

private:
    VpnWebService& vpn_;
    VpnSiteList& sites_;
    VpnClientSettings& settings_;
    Analytics& analytics_;
};
using TargetsPtr = std::shared_ptr<Targets>;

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

web::Response failure(const char* name, const std::exception& e) {
    QLOG_CRITICAL << safeFormat(std::string("[HTTP] Exception in ") + name + ": {}", qlog::logCut(e.what()));
    return web::Response(500, bean2Json(OperationResponse<void>(ErrorCode::SYSTEM_INTERNAL_ERROR.code, e.what())));
}

// A body that is not JSON: the client's fault, answered 400.
web::Response badBody(const char* name, const json::parse_error& e) {
    QLOG_WARNING << safeFormat(std::string("[HTTP] Request body of ") + name + " is not JSON: {}", qlog::logCut(e.what()));
    return web::Response(400, bean2Json(OperationResponse<void>(ErrorCode::INVALID_PARAMETER.code, e.what())));
}

// Runs `work` (which answers the reply text) after the entry line; a body
// that is not JSON is answered 400, another standard exception becomes the
// route's failure reply. A read that moved from the I/O thread to the pool
// (web::WouldBlock) wrote its entry line there already.
template <typename Work>
web::Response handle(Entry kind, const char* entry, const char* name, Work work) {
    if (!web::runAgainAfterWouldBlock()) logEntry(kind, entry);
    try {
        return web::Response(200, work());
    } catch (const json::parse_error& e) {
        return badBody(name, e);
    } catch (const std::exception& e) {
        return failure(name, e);
    }
}

// The same, with "[RES BODY]" logged for the reply.
template <typename Work>
web::Response handleLogged(Entry kind, const char* entry, const char* name, Work work) {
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
void handleLater(const web::Request& req, const web::Responder& responder, const char* entry, const char* name,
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
        responder.answer(web::Response(200, std::move(reply)));
    };
    try {
        start(VpnWebService::Done(done));
    } catch (const json::parse_error& e) {
        responder.answer(badBody(name, e));
    } catch (const std::exception& e) {
        responder.answer(failure(name, e));
    }
}

// The event goes out whatever the outcome, once the connect has run (or
// failed before it was queued).
void connect(const web::Request& req, const web::Responder& responder, const TargetsPtr& t) {
    logEntry(Entry::Change, "VPN connect request received");
    VpnWebService& vpn = t->vpn();
    VpnConnectTiming timing;
    timing.startTime = nowMilliseconds();
    // The answer goes first: the first connect's event waits for the usage
    // reporter, which its route is still building.
    auto finish = [t, responder](web::Response reply, VpnConnectTiming timing, int32_t code) {
        timing.errorCode = code;
        timing.endTime = nowMilliseconds();
        responder.answer(std::move(reply));
        try {
            t->analytics().trackEvent("vpnInfo", json(timing));
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[HTTP] Exception in connect: {}", qlog::logCut(e.what()));
        }
    };
    try {
        ConnectRequest request = readConnectRequest(parseBody(req.body));
        vpn.connectVpnAsync(
            request.vpnId, request.deviceType.value_or("gateway"), timing,
            [finish](const OperationResponse<VpnConnectInfo>& response, const VpnConnectTiming& timing) {
                finish(web::Response(200, bean2Json(response)), timing, response.code);
            },
            [responder] { return responder.clientGone(); });
        // The usage reporter starts with the first connect: built here while
        // the connect runs, not on its way.
        try {
            static_cast<void>(t->analytics());
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[HTTP] Exception in connect: {}", qlog::logCut(e.what()));
        }
    } catch (const json::parse_error& e) {
        finish(badBody("connect", e), timing, ErrorCode::INVALID_PARAMETER.code);
    } catch (const std::exception& e) {
        finish(failure("connect", e), timing, ErrorCode::SYSTEM_INTERNAL_ERROR.code);
    }
}

using ApiApp = web::App<SecurityHeadersMiddleware>;
using web::Method;
using web::Request;

// The tunnel changes, queued on the connection manager, and the mode read.
void registerTunnelRoutes(ApiApp& app, const TargetsPtr& t) {
    app.routeAsync("/api/v1/vpn/connect", {Method::Post},
                   [t](const Request& req, web::Responder responder) { connect(req, responder, t); });

    app.routeAsync("/api/v1/vpn/disconnect", {Method::Post}, [t](const Request& req, web::Responder responder) {
        handleLater(req, responder, "VPN disconnect request received", "disconnect", false,
                    [&](VpnWebService::Done done) {
                        ConnectRequest r = readConnectRequest(parseBody(req.body));
                        t->vpn().disconnectVpnAsync(r.vpnId, std::move(done));
                    });
    });

    // Handed on from the I/O thread while another change of the mode is being
    // stored (it goes with that one); else from the pool.
    app.routeAsync(
        "/api/v1/vpn/setOutbound", {Method::Post},
        [t](const Request& req, web::Responder responder) {
            handleLater(req, responder, "Outbound mode set request received", "setOutbound", false,
                        [&](VpnWebService::Done done) {
                            std::string mode = readOutboundMode(parseBody(req.body));
                            t->vpn().setOutboundModeAsync(mode, std::move(done));
                        });
        },
        web::Handling::Inline);

    // The reads answer from memory on the I/O thread; one whose value is not
    // in memory yet moves to the pool to read it.
    app.route(
        "/api/v1/vpn/getOutbound", {Method::Get},
        [t](const Request&) {
            return handle(Entry::Poll, "Get outbound mode request received", "getOutbound", [&] {
                return bean2Json(oneMemberReply<OutboundModeResult>(t->vpn().getOutboundMode()));
            });
        },
        web::Handling::Inline);

    app.routeAsync("/api/v1/vpn/delete", {Method::Post}, [t](const Request& req, web::Responder responder) {
        handleLater(req, responder, "VPN delete request received", "deleteVpn", true, [&](VpnWebService::Done done) {
            ConnectRequest r = readConnectRequest(parseBody(req.body));
            t->vpn().deleteVpnAsync(r.vpnId, std::move(done));
        });
    });
}

// The stored sites: added from an invitation, their devices' status, the
// connection list and the icons.
void registerSiteRoutes(ApiApp& app, const TargetsPtr& t) {
    app.route("/api/v1/vpn/add", {Method::Post}, [t](const Request& req) {
        return handle(Entry::Change, "VPN add request received", "add", [&] {
            std::string url = readInvitationUrl(parseBody(req.body));
            return bean2Json(t->sites().addVpn(url));
        });
    });

    app.route("/api/v1/vpn/status", {Method::Post}, [t](const Request& req) {
        return handle(Entry::Poll, "Get VPN status request received", "getVpnStatus", [&] {
            auto queries = readDeviceInfoList(parseBody(req.body));
            return bean2Json(oneMemberReply<DeviceStatusListResult>(t->sites().getVpnStatus(queries)));
        });
    });

    // Moves to the pool while a tunnel restart holds the list.
    app.route(
        "/api/v1/vpn/getConnectionStatus", {Method::Get},
        [t](const Request&) {
            return handle(Entry::Poll, "Get connection status request received", "getConnectionStatus", [&] {
                return bean2Json(oneMemberReply<ConnectionStatusListResult>(t->sites().getConnectionStatus()));
            });
        },
        web::Handling::Inline);

    // Moves to the pool when an icon is not known to be on disk (a download).
    app.route(
        "/api/v1/vpn/getResourceIcons", {Method::Get},
        [t](const Request&) {
            return handle(Entry::Poll, "Get resource icons request received", "getResourceIcons", [&] {
                return bean2Json(oneMemberReply<ResourceIconsResult>(t->sites().getResourceIcons()));
            });
        },
        web::Handling::Inline);
}

// An on/off setting as its GET route answers it.
std::string enableReply(const OperationResponse<bool>& r) {
    return bean2Json(OperationResponse<EnableResult>(r.code, r.message, EnableResult{r.data ? 1 : 0}));
}

// The settings the pages keep: autostart, usage statistics, the page cache,
// the system's facts.
void registerSettingRoutes(ApiApp& app, const TargetsPtr& t) {
    app.route(
        "/api/v1/vpn/getSysInfo", {Method::Get},
        [t](const Request&) {
            return handle(Entry::Poll, "Get system info request received", "getSysInfo",
                          [&] { return bean2Json(t->settings().getSysInfo()); });
        },
        web::Handling::Inline);

    app.route("/api/v1/vpn/setAutoBoot", {Method::Post}, [t](const Request& req) {
        return handleLogged(Entry::Change, "auto boot request received", "setAutoBoot", [&] {
            int32_t enable = readEnable(parseBody(req.body));
            return bean2Json(t->settings().setAutoBoot(enable != 0));
        });
    });

    app.route(
        "/api/v1/vpn/getAutoBoot", {Method::Get},
        [t](const Request&) {
            return handleLogged(Entry::Poll, "auto boot request received", "getAutoBoot",
                                [&] { return enableReply(t->settings().getAutoBoot()); });
        },
        web::Handling::Inline);

    app.route("/api/v1/vpn/setWebCache", {Method::Post}, [t](const Request& req) {
        return handle(Entry::Change, "setWebCache request received", "setWebCache", [&] {
            auto entries = readCacheData(parseBody(req.body));
            return bean2Json(t->settings().setWebCache(entries));
        });
    });

    app.route("/api/v1/vpn/getWebCache", {Method::Post}, [t](const Request& req) {
        return handle(Entry::Poll, "Get webcache request received", "getWebCache", [&] {
            auto keys = readDataKeys(parseBody(req.body));
            return bean2Json(oneMemberReply<WebCacheResult>(t->settings().getWebCache(keys)));
        });
    });

    app.route("/api/v1/vpn/setUserExperience", {Method::Post}, [t](const Request& req) {
        return handleLogged(Entry::Change, "setUserExperience request received", "setUserExperience", [&] {
            int32_t enable = readEnable(parseBody(req.body));
            return bean2Json(t->settings().setUserExperience(enable != 0));
        });
    });

    app.route(
        "/api/v1/vpn/getUserExperience", {Method::Get},
        [t](const Request&) {
            return handleLogged(Entry::Poll, "getUserExperience request received", "getUserExperience",
                                [&] { return enableReply(t->settings().getUserExperience()); });
        },
        web::Handling::Inline);
}

// What opens on the desktop: the logs folder copy, a link, the licence.
void registerDesktopRoutes(ApiApp& app, const TargetsPtr& t) {
    app.route("/api/v1/vpn/downloadLog", {Method::Get}, [t](const Request&) {
        return handle(Entry::Change, "Download log request received", "downloadLog",
                      [&] { return bean2Json(oneMemberReply<LogPathResult>(t->settings().downloadLog())); });
    });

    app.route("/api/v1/vpn/openUrl", {Method::Post}, [t](const Request& req) {
        return handleLogged(Entry::Change, "VPN openUrl", "openUrl", [&] {
            std::string url = readUrl(parseBody(req.body));
            return bean2Json(t->settings().openUrl(url));
        });
    });

    app.route("/api/v1/vpn/openLicense", {Method::Get}, [t](const Request&) {
        return handle(Entry::Change, "Open License request received", "openLicense",
                      [&] { return bean2Json(t->settings().openLicense()); });
    });
}

void registerWith(ApiApp& app, const TargetsPtr& targets) {
    registerTunnelRoutes(app, targets);
    registerSiteRoutes(app, targets);
    registerSettingRoutes(app, targets);
    registerDesktopRoutes(app, targets);
}

}  // namespace

void VpnController::registerRoutes(web::App<SecurityHeadersMiddleware>& app, VpnWebService& vpn, VpnSiteList& sites,
                                   VpnClientSettings& settings, Analytics& analytics) {
    registerWith(app, std::make_shared<Targets>(vpn, sites, settings, analytics));
}
