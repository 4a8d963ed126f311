#pragma once
// Messages between QuonService and PeerAgent on the peer-link WebSocket. Each
// travels as the "data" member of a hub message. The service writes the
// requests and reads the answers; the agent reads the requests and writes the
// answers. Writers emit every key (an absent optional as null), compact, keys
// in ascending byte order; readers follow jsonfields' rules.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/LocalApi.h"

// Codes of a connect answer that both sides name.
// The agent's: the punch ran out of time; the request is to be sent once more as it stands.
inline constexpr int32_t kAgentPunchTimeout = -1000002;
inline constexpr int32_t kAgentAskAgain = -2028;
// The cloud's, passed on by the agent: the stored encryptInfo is to be replaced
// by the one that comes with it.
inline constexpr int32_t kCloudNewEncryptInfo = -501007;
// The cloud's codes (passed on by the agent) that a connect answers unchanged,
// with the cloud's message.
inline constexpr std::array<int32_t, 16> kCloudPassThroughCodes = {
    -500000, -500001, -501000, -501001, -501002, -501003, -501004, -501005,
    -501006, -501007, -501008, -501009, -501010, -1001,   -52201,  -52207};

// The connect request. The agent reads the disconnect request with this record
// too; there only encryptInfo is set.
struct P2PTaskRequest {
    std::string clientId;     // secret
    std::string deviceType;
    std::string encryptInfo;  // secret; also the agent's session key
    std::string stunUrl;
    std::string iceCloudUrl;

    bool operator==(const P2PTaskRequest&) const = default;
};

struct P2PDisconnectRequest {
    std::string encryptInfo;  // secret

    bool operator==(const P2PDisconnectRequest&) const = default;
};

// The punched path and the cloud's VPN configuration ("result" object as text,
// holding the client's WireGuard private key).
struct PunchResult {
    int32_t listenPort = 0;
    std::string endPointAddress;
    int32_t endPointPort = 0;
    std::string cloudResponseJson;

    bool operator==(const PunchResult&) const = default;
};

// The answer to both requests.
struct P2PRequestResult {
    int32_t errorCode = 0;
    std::string msg;
    std::optional<PunchResult> punchResult;
    std::optional<std::string> cloudErrorResult;  // the cloud's whole error answer, compact JSON text
    std::optional<nlohmann::json> eventTracking;  // forwarded unread

    bool operator==(const P2PRequestResult&) const = default;
};

// The agent's session statistics, written into the answer's "eventTracking".
// Times are milliseconds of the agent's wall clock.
struct EventTracking {
    static constexpr int kMaxPeers = 12;

    int32_t errorCode = 0;
    int32_t stage = 0;
    int64_t startTime = 0;
    uint64_t endTime = 0;
    int64_t getStunIpTime = 0;
    int64_t getAddressTime = 0;
    int64_t getNatTypeTime = 0;
    int64_t prepareP2PReqTime = 0;
    int64_t prepareP2PRespTime = 0;
    int32_t sendReadyTimes = 0;
    int64_t prepareReadyTime = 0;
    int64_t punchStartTime = 0;
    int64_t punchStopTime = 0;
    int32_t punchType = 0;
    int32_t appNATType = 0;
    int32_t ipNum = 0;
    int32_t wanNum = 0;
    std::array<int32_t, kMaxPeers> devNATType{};
    std::array<int32_t, kMaxPeers> devIpNum{};
    int32_t devImplVersion = 0;
};

// Writers (nlohmann's ADL hooks, so `nlohmann::json j = record;` works).
void to_json(nlohmann::json& j, const P2PTaskRequest& r);
void to_json(nlohmann::json& j, const P2PDisconnectRequest& r);
void to_json(nlohmann::json& j, const PunchResult& r);
void to_json(nlohmann::json& j, const P2PRequestResult& r);
// "devNATType" and "devIpNum" only when wanNum > 0, with min(wanNum, 12) elements.
void to_json(nlohmann::json& j, const EventTracking& r);

// Readers: fill a default-constructed record or throw nlohmann::json::type_error.
void from_json(const nlohmann::json& j, P2PTaskRequest& r);
void from_json(const nlohmann::json& j, PunchResult& r);
void from_json(const nlohmann::json& j, P2PRequestResult& r);

P2PTaskRequest readP2PTaskRequest(const nlohmann::json& data);
P2PRequestResult readP2PRequestResult(const nlohmann::json& data);

// The cloud's error answer held in cloudErrorResult.
struct CloudError {
    std::optional<int32_t> errorCode;  // absent when the answer has no "errorCode"
    std::string msg;                   // "" when the answer has no "msg"

    bool operator==(const CloudError&) const = default;
};

// errorCode and msg of a cloudErrorResult text. A text that is not an object
// gives no code and an empty msg. Throws nlohmann::json::exception when the text
// does not parse or "errorCode" / "msg" has the wrong type.
CloudError readCloudError(std::string_view cloudErrorResult);

// The replacement encryptInfo that comes with kCloudNewEncryptInfo: "result"."encryptInfo",
// absent when "result" is missing or not an object or has no "encryptInfo".
// Throws nlohmann::json::exception when the text does not parse or the member is
// not a string.
std::optional<std::string> readNewEncryptInfo(std::string_view cloudErrorResult);

// The same two from a cloudErrorResult parsed once; they throw on a wrong type only.
CloudError cloudErrorOf(const nlohmann::json& cloudErrorResult);
std::optional<std::string> newEncryptInfoOf(const nlohmann::json& cloudErrorResult);

// Texts for log lines: the same JSON with clientId, encryptInfo, the cloud's VPN
// configuration (private key) and any encryptInfo inside cloudErrorResult
// replaced by redact(). Never throw.
std::string toLogText(const P2PTaskRequest& r) noexcept;
std::string toLogText(const P2PDisconnectRequest& r) noexcept;
std::string toLogText(const P2PRequestResult& r) noexcept;
