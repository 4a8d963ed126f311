/*
 * Sends the service's connect and disconnect requests to the peer agent through the hub's socket
 * requests. A connect waits up to options_.wait from the send and folds the answer into one
 * PeerConnectResult. A disconnect is split into a send and an await, and the await's deadline is
 * counted from the send. No agent, an expired wait, a PeerRequestError or any other std::exception
 * is logged and becomes nullopt or false; none is thrown to the caller.
 */
#include "service/vpn/PeerAgentClient.h"

#include <exception>
#include <future>

#include "common/JsonText.h"
#include "common/P2PMessages.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/log/Logging.h"

namespace {

// The cloud's error text of an answer, parsed once: its code and message, and
// the replacement encryptInfo with kCloudNewEncryptInfo. One part that does
// not read leaves the other intact; a text that does not parse leaves the
// agent's code and message.
void foldCloudError(const P2PRequestResult& answer, PeerConnectResult& result) {
    // Without cloud error text, the agent's code and message that foldAnswer already copied stay.
    if (!answer.cloudErrorResult) return;
    std::optional<nlohmann::json> cloud;
    std::string unreadable;
    try {
        cloud = parseJsonText(*answer.cloudErrorResult);
    } catch (const std::exception& e) {
        unreadable = e.what();
    }
    // Set before the cloud text is read, so a text that does not parse, or whose error part does
    // not read, still leaves the agent's code and message.
    result.errorCode = answer.errorCode;
    result.msg = answer.msg;
    if (!cloud) {
        QLOG_CRITICAL << safeFormat("[VPN] Failed to parse cloudErrorResult: {}", qlog::logCut(unreadable));
        if (result.errorCode == kCloudNewEncryptInfo)
            QLOG_CRITICAL << safeFormat("[VPN] Failed to parse cloudErrorResult for encryptInfo: {}",
                                        qlog::logCut(unreadable));
        return;
    }
    try {
        CloudError error = cloudErrorOf(*cloud);
        // A cloud error without a code keeps the agent's. For example, agent code 7 with cloud
        // {msg only} gives code 7 and the cloud's message.
        result.errorCode = error.errorCode.value_or(answer.errorCode);
        result.msg = error.msg;
        QLOG_INFO << safeFormat("[VPN] Using cloud error: errorCode={}, msg={}", result.errorCode,
                                qlog::logCut(result.msg));
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Failed to parse cloudErrorResult: {}", qlog::logCut(e.what()));
    }
    // The replacement encryptInfo is read only when the final code, which is the cloud's when its
    // error read, equals kCloudNewEncryptInfo.
    if (result.errorCode != kCloudNewEncryptInfo) return;
    try {
        result.newEncryptInfo = newEncryptInfoOf(*cloud);
        if (result.newEncryptInfo)
            QLOG_INFO << safeFormat("[VPN] Received new encryptInfo: {}", redact(*result.newEncryptInfo));
    } catch (const std::exception& e) {
        // An encryptInfo that does not read leaves the field empty; the code and message read
        // above still stand.
        result.newEncryptInfo.reset();
        QLOG_CRITICAL << safeFormat("[VPN] Failed to parse cloudErrorResult for encryptInfo: {}",
                                    qlog::logCut(e.what()));
    }
}

// The agent's answer as one result. The cloud's error, the replacement
// encryptInfo and the VPN configuration are read each on its own: one that does
// not read leaves the others intact.
PeerConnectResult foldAnswer(const P2PRequestResult& answer) {
    PeerConnectResult result;
    result.errorCode = answer.errorCode;
    result.msg = answer.msg;
    foldCloudError(answer, result);
    result.eventTracking = answer.eventTracking;

    // The configuration is read only when the punch result carries non-empty cloud JSON. The
    // listen port and endpoint are then taken from the punch result, not from that JSON.
    if (answer.punchResult && !answer.punchResult->cloudResponseJson.empty()) {
        const PunchResult& punch = *answer.punchResult;
        QLOG_INFO << safeFormat("[VPN] got cloudResponseJson from P2P: {}", redact(punch.cloudResponseJson));
        try {
            VpnInfo info = readVpnInfo(parseJsonText(punch.cloudResponseJson));
            info.listenPort = punch.listenPort;
            info.endPointAddress = punch.endPointAddress;
            info.endPointPort = punch.endPointPort;
            result.vpnInfo = std::move(info);
        } catch (const std::exception& e) {
            QLOG_CRITICAL << safeFormat("[VPN] Failed to parse cloud response JSON: {}", qlog::logCut(e.what()));
        }
    }
    return result;
}

// A request that got no answer, said as what happened.
void logNoAnswer(RequestFailure why, const char* request) {
    // A closed link is logged as a warning; an expired wait and an unreadable answer are logged as
    // critical.
    switch (why) {
        case RequestFailure::LinkClosed:
            QLOG_WARNING << safeFormat("[VPN] the agent's link closed while the {} request was pending", request);
            return;
        case RequestFailure::Expired:
            QLOG_CRITICAL << safeFormat("[VPN] VPN {} request timeout", request);
            return;
        case RequestFailure::Unreadable:
            QLOG_CRITICAL << safeFormat("[VPN] The agent's answer to the {} request does not read", request);
            return;
    }
}

}  // namespace

PeerAgentClient::PeerAgentClient(WebsocketContext& hub, EndpointsSource endpoints, PeerAgentClientOptions options)
    : hub_(hub), endpoints_(std::move(endpoints)), options_(options) {}

std::optional<PeerConnectResult> PeerAgentClient::requestVpnConnect(const std::string& clientId, const std::string& encryptInfo,
                                                   const std::string& stunUrl, const std::string& deviceType) {
    try {
        QLOG_INFO << safeFormat("[VPN] Sending VPN connect request via WebSocket: encryptInfo={}", redact(encryptInfo));
        // endpoints_ is called on each request, so the agent gets the cloud host that is current
        // at send time.
        P2PTaskRequest request{clientId, deviceType, encryptInfo, stunUrl, endpoints_().cloudHost};
        QLOG_INFO << safeFormat("[VPN] [P2P REQ] {}", qlog::logCut(toLogText(request), qlog::kLogBodyBytes));

        auto future = hub_.sendSocketRequest<P2PRequestResult>(kP2PConnectTopic, request);
        // An empty future means no agent is connected to take the request.
        if (!future) {
            QLOG_CRITICAL << "[VPN] No P2P process connected to handle VPN connect request";
            return std::nullopt;
        }
        // The wait counts from here; an answer that arrives later is dropped along with the
        // future.
        if (future->wait_for(options_.wait) != std::future_status::ready) {
            QLOG_CRITICAL << "[VPN] VPN connect request timeout";
            return std::nullopt;
        }
        P2PRequestResult answer;
        try {
            // get rethrows the hub's PeerRequestError, whose why() tells a closed link, an expired
            // wait and an unreadable answer apart.
            answer = future->get();
        } catch (const PeerRequestError& e) {
            logNoAnswer(e.why(), "connect");
            return std::nullopt;
        }
        QLOG_INFO << safeFormat("[VPN] [P2P RES] {}", qlog::logCut(toLogText(answer), qlog::kLogBodyBytes));
        QLOG_INFO << safeFormat("[VPN] Received P2P response: errorCode={}", answer.errorCode);
        return foldAnswer(answer);
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in requestVpnConnect: {}", qlog::logCut(e.what()));
        return std::nullopt;
    }
}

PeerAgentClient::PendingDisconnect PeerAgentClient::sendVpnDisconnect(const std::string& encryptInfo) {
    PendingDisconnect pending;
    // Taken before the send, so the time the send itself takes counts against the await's
    // deadline.
    pending.sentAt = std::chrono::steady_clock::now();
    try {
        QLOG_INFO << safeFormat("[VPN] Sending VPN disconnect request via WebSocket: encryptInfo={}",
                                redact(encryptInfo));
        P2PDisconnectRequest request{encryptInfo};
        QLOG_INFO << safeFormat("[VPN] [P2P DISCONNECT REQ] {}", qlog::logCut(toLogText(request), qlog::kLogBodyBytes));
        pending.answer = hub_.sendSocketRequest<P2PRequestResult>(kP2PDisconnectTopic, request);
        if (!pending.answer) QLOG_CRITICAL << "[VPN] No P2P process connected to handle VPN disconnect request";
    } catch (const std::exception& e) {
        pending.answer.reset();
        QLOG_CRITICAL << safeFormat("[VPN] Exception in requestVpnDisconnect: {}", qlog::logCut(e.what()));
    }
    return pending;
}

bool PeerAgentClient::awaitVpnDisconnect(PendingDisconnect& pending) {
    // An empty or already-consumed future answers false. A second await on the same pending
    // answers false, because get has made the future invalid.
    if (!pending.answer || !pending.answer->valid()) return false;
    try {
        auto& future = *pending.answer;
        // The deadline is fixed at the send. With a wait of 60000 ms, an await begun 20 s after
        // the send waits at most 40 s; one begun after 60 s returns a timeout at once.
        if (future.wait_until(pending.sentAt + options_.wait) != std::future_status::ready) {
            QLOG_CRITICAL << "[VPN] VPN disconnect request timeout";
            return false;
        }
        P2PRequestResult answer;
        try {
            answer = future.get();
        } catch (const PeerRequestError& e) {
            logNoAnswer(e.why(), "disconnect");
            return false;
        }
        QLOG_INFO << safeFormat("[VPN] [P2P DISCONNECT RES] {}", qlog::logCut(toLogText(answer), qlog::kLogBodyBytes));
        QLOG_INFO << safeFormat("[VPN] Received P2P disconnect response: errorCode={}", answer.errorCode);
        return answer.errorCode == 0;
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[VPN] Exception in requestVpnDisconnect: {}", qlog::logCut(e.what()));
        return false;
    }
}
