#pragma once
// The records and helpers of an invitation import (VpnSiteList::importInvitation):
// the cloud's answer, the import's result and the device icon as a data URI.
// The records of the add and device-status replies are in VpnModels.h.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/core/util/OperationResponse.h"
#include "service/vpn/VpnModels.h"

inline constexpr const char* kInvitationInfoPath = "/api/v1/app/ferroquay/invitations/info";
inline constexpr const char* kDeviceStatusPath = "/api/v1/app/ferroquay/status";

// The "result" of the cloud's invitation answer; every member "" when missing.
struct InvitationInfo {
    std::string deviceName;
    std::string deviceType;
    std::string deviceMac;
    std::string encryptInfo;
    std::string deviceIconUrl;
};

struct InvitationInfoResponse {
    int32_t errorCode = 0;
    std::string msg;
    InvitationInfo result;
};

// Reads the whole answer; a body that is not an object or a member of the wrong
// type ("result" included, null too) throws the JSON library's type error.
InvitationInfoResponse readInvitationInfoResponse(const nlohmann::json& body);

// Payload of importInvitation: `code` 0 when the invitation was accepted and
// stored. deviceIconUrl is a data URI, or the cloud's URL when no icon was had.
struct [[nodiscard]] InvitationImportResult {
    int32_t code = 0;
    std::string message;
    std::string deviceName;
    std::string vpnId;
    std::string deviceMac;
    std::string deviceType;
    std::string deviceIconUrl;
};

class CloudHttpClient;

// "data:<type>;base64,<bytes>" of the icon at an http or https URL, fetched
// with `http`, or "" when the URL is empty or of another scheme, the fetch
// fails, the body is empty or larger than maxIconBytes(). Never throws.
std::string downloadAndConvertIcon(CloudHttpClient& http, const std::string& url);

// "image/jpeg" when the URL holds ".jpg" or ".jpeg", else "image/gif" when it
// holds ".gif", else "image/png"; the whole URL, case-sensitive.
std::string iconMediaType(const std::string& url);

// "vpn" and the decimal count of 100-ns intervals since 1970-01-01 UTC.
std::string makeVpnId(int64_t ticks);
