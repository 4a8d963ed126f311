/*
 * Answers the hub topic "close" on the worker thread. It collects ids from the injected
 * activeVpnIds, tries disconnectVpn on each, renews the session token, then sends one reply on the
 * asking connection. The reply carries errcode 0 only when every disconnect returned true and the
 * renewal was saved; otherwise it carries errcode 1. An exception from one disconnect is caught
 * for that id so the loop goes on, and anything else thrown ends in the same failure reply,
 * whether inside the handler or through the hub's error callback.
 */
#include "service/app/ClientCloseHandler.h"

#include <nlohmann/json.hpp>

#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "service/core/hub/HubReplies.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/identity/SessionToken.h"
#include "service/core/log/Logging.h"

using hub::codeMessage;
using hub::topicReply;

namespace {

// One failure reply shared by the hub's error callback and both catch paths, so the client sees
// the same text whatever failed.
std::string failedReply() {
    return topicReply(kCloseTopic, codeMessage("errcode", 1, "Failed to close VPN connections"));
}

}  // namespace

ClientCloseHandler::ClientCloseHandler(WebsocketContext& hub, SessionToken& token, VpnCloseOps vpn)
    : hub_(hub), token_(token), vpn_(std::move(vpn)) {}

void ClientCloseHandler::registerTopics() {
    hub_.handleMessage(
        kCloseTopic, [this](Connection& conn, const nlohmann::json&) { handleCloseMessage(conn); }, Dispatch::Worker,
        [](Connection& conn, const std::string& why) {
            QLOG_ERROR << "Exception in handleCloseMessage: " << why;
            conn.sendText(failedReply());
        });
}

void ClientCloseHandler::handleCloseMessage(Connection& conn) {
    QLOG_INFO << "Handling client close request";
    try {
        std::vector<std::string> ids;
        // An unset activeVpnIds leaves ids empty: nothing is disconnected, but the token is still
        // renewed, and a saved renewal gives the success reply.
        if (vpn_.activeVpnIds) ids = vpn_.activeVpnIds();
        QLOG_INFO << safeFormat("Found {} active VPN connections to disconnect", ids.size());
        // Every id is tried and the token renewed whatever a disconnect
        // reports; a failure only changes the reply.
        bool allClosed = true;
        for (const auto& id : ids) {
            QLOG_INFO << "Disconnecting VPN: " << id;
            // Without disconnectVpn each id is only logged and skipped, and allClosed stays true.
            if (!vpn_.disconnectVpn) continue;
            try {
                if (!vpn_.disconnectVpn(id)) allClosed = false;
            } catch (const std::exception& e) {
                QLOG_ERROR << "Exception in handleCloseMessage: " << e.what();
                allClosed = false;
            }
        }
        // A token that was not saved is not switched to: the desktop program
        // would read the old one and be refused from then on.
        const bool renewed = refreshSessionCookie();
        std::string reply =
            allClosed && renewed
                ? topicReply(kCloseTopic, codeMessage("errcode", 0, "All VPN connections closed and cookie updated"))
                : failedReply();
        conn.sendText(reply);
        QLOG_INFO << "Close response sent: " << reply;
    } catch (const std::exception& e) {
        QLOG_ERROR << "Exception in handleCloseMessage: " << e.what();
        conn.sendText(failedReply());
    }
}

bool ClientCloseHandler::refreshSessionCookie() {
    try {
        std::string token = token_.renew();
        QLOG_INFO << "Cookie updated on exit: " << redact(token);
        return true;
    } catch (const std::exception& e) {
        QLOG_ERROR << "Failed to update cookie on exit: " << e.what();
        return false;
    }
}
