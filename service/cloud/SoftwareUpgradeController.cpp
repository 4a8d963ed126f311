/*
 * Binds each upgrade route to one SoftwareUpgradeService call through guarded, so a reply keeps
 * status 200 whenever the service returns, whatever error code its body carries; only a thrown
 * standard exception changes the status. The install route first reads "latestVersion" from the
 * request body, and a malformed body throws inside guarded, so it also ends as the 500 answer.
 */
#include "service/cloud/SoftwareUpgradeController.h"

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/SafeFormat.h"
#include "service/cloud/SoftwareUpgradeService.h"
#include "service/core/log/Logging.h"
#include "service/core/util/OperationResponse.h"

namespace {

// Runs `work` after the entry line; a standard exception becomes status 500
// with -2 and its text, after the route's exception line.
template <typename Work>
web::Response guarded(const char* entryLine, const char* exceptionLine, Work work) {
    QLOG_INFO << "[Upgrade] " << entryLine;
    try {
        // The service's own failures travel as error codes inside the body; the HTTP status stays
        // 200 for them.
        return web::Response(200, work());
    } catch (const std::exception& e) {
        // exceptionLine holds one "{}" placeholder, which safeFormat fills with the shortened
        // exception text.
        QLOG_CRITICAL << safeFormat(std::string("[Upgrade] ") + exceptionLine, qlog::logCut(e.what()));
        return web::Response(500, bean2Json(OperationResponse<void>(ErrorCode::SYSTEM_INTERNAL_ERROR.code, e.what())));
    }
}

// "latestVersion" of the body: absent or null gives none, any type but a text throws.
std::optional<std::string> latestVersionOf(const std::string& body) {
    // Throws on text that is not JSON, an empty body included; guarded turns that into the 500
    // answer.
    nlohmann::json j = nlohmann::json::parse(body);
    if (!j.is_object()) throw std::invalid_argument("request body is not a JSON object");
    auto it = j.find("latestVersion");
    if (it == j.end() || it->is_null()) return std::nullopt;
    // A number, boolean, array or object here makes get throw, which also ends as 500.
    return it->get<std::string>();
}

}  // namespace

void SoftwareUpgradeController::registerRoutes(web::App<SecurityHeadersMiddleware>& app,
                                               SoftwareUpgradeService& service) {
    app.route("/api/v1/vpn/checkLastAppVersion", {web::Method::Get}, [&service](const web::Request&) {
        return guarded("VPN check new version", "Exception in VPN check new version: {}",
                       [&service] { return bean2Json(service.getSecureFirewareInfo()); });
    });
    app.route("/api/v1/vpn/downloadSoftware", {web::Method::Get}, [&service](const web::Request&) {
        return guarded("VPN download new version", "Exception in download new version: {}",
                       [&service] { return bean2Json(service.downloadSoftware()); });
    });
    app.route("/api/v1/vpn/installSoftware", {web::Method::Post}, [&service](const web::Request& req) {
        // Capturing req by reference holds because guarded runs this lambda before the handler
        // returns.
        return guarded("VPN install new version", "Exception in install new version: {}", [&service, &req] {
            return bean2Json(service.installNewVersionSoftware(latestVersionOf(req.body)));
        });
    });
}
