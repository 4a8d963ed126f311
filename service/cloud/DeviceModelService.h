#pragma once
// Client of the cloud's device-model template catalogue: one signed GET under
// the common-data base URL that answers, per device model and hardware version,
// the image files as presigned download URLs.
//
// The access key and the signing key are settings ("deviceModel.accessKey",
// "deviceModel.signingKey" in QuonService.properties). Neither the access key
// nor the whole signature reaches a log: the log keeps the signature's first 8
// characters, and logged URLs go through redactUrl.
//
// updateInfo blocks for up to 60 s. Its caller (the icon URL cache) runs it
// under its sync lock, so one request is under way at a time.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/Properties.h"
#include "service/core/settings/Constants.h"
#include "service/core/util/OperationResponse.h"

class CloudHttpClient;

inline const std::string deviceModelAccessKeySetting = "deviceModel.accessKey";
inline const std::string deviceModelSigningKeySetting = "deviceModel.signingKey";
inline const std::string deviceModelUpdateInfoPath = "/api/secure/v4/devicemodeltemplate/updateInfo";

struct DeviceModelRequestParams {
    std::string currentVersion;
    std::string accessKey;
    std::string timestamp;  // milliseconds since 1970-01-01 UTC, decimal
    std::string id;
    std::string controllerVersion;
    std::string includeDataTypes;
    std::string fullDataTypes;
    std::string signature;  // 64 lower-case hexadecimal digits
};

struct ImgInfo {
    std::string model;
    std::string modelVersion;
    std::optional<std::string> compoundModel;
    std::string type;
    std::optional<std::string> imgName;
    std::map<std::string, std::string> imageBucketPaths;  // image name -> URL
};

struct DeviceModelUpdateInfo {
    int32_t code = -1;
    std::string message;
    std::vector<ImgInfo> imgInfos;
};

class DeviceModelService {
public:
    // Requests go through `http` to the common-data base URL of `endpoints`;
    // the keys come from `properties`. All three must outlive the service.
    DeviceModelService(CloudHttpClient& http, ProgramSettings& properties, const EnvironmentEndpoints& endpoints);
    DeviceModelService(const DeviceModelService&) = delete;
    DeviceModelService& operator=(const DeviceModelService&) = delete;

    // Never throws. Code 0 with the entries; otherwise the HTTP client's code,
    // the answer's "code" (-1 when it has none), -2 for an unreadable answer or
    // -1 when the request could not be signed; the payload is then the default.
    OperationResponse<DeviceModelUpdateInfo> updateInfo();

    // Fills every field, the signature last. False (logged) when no signature
    // could be made, e.g. because a key is missing from the settings.
    [[nodiscard]] bool buildRequestParams(DeviceModelRequestParams& params);

    // HMAC-SHA256 of `message` under the bytes of `key` as 64 lower-case
    // hexadecimal digits; empty on failure.
    static std::string GenerateHMACSignature(const std::string& key, const std::string& message);

    // Decimal text of the next output of this service's MT19937-64 generator.
    std::string generateRequestId();

    // Reads an answer body by the catalogue's rules (lenient per element, the
    // app collection first, the other collection winning on a shared name).
    // Throws for a body that is not a JSON object or a top-level member of the
    // wrong type.
    static DeviceModelUpdateInfo readUpdateInfo(const std::string& body);

    const EnvironmentEndpoints& endpoints() const { return endpoints_; }

private:
    CloudHttpClient& http_;
    ProgramSettings& properties_;
    const EnvironmentEndpoints& endpoints_;
    std::mutex generatorMutex_;
    std::mt19937_64 generator_;  // seeded once with 32 bits of the system's random source
};
