#pragma once
// Fixed settings of usage analytics, a snapshot of the machine's facts taken
// once per process, the client UUID and the user's consent. Only the consent
// changes after construction.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/SystemFacts.h"

class Database;
class ProgramSettings;

// The machine's facts as they are reported; "Unknown" (the version "Unknown
// Version") where a fact cannot be had.
struct AnalyticsSystemFacts {
    std::string appVersion = "Unknown Version";
    std::string board = "Unknown";
    std::string osVersion = "Unknown";
    std::string country = "Unknown";
    std::string screen = "Unknown";
    std::string dpi = "Unknown";
    std::string processor = "Unknown";
    std::string disk = "Unknown";
    std::string memory = "Unknown";
    std::string timeZone = "Unknown";
};

AnalyticsSystemFacts collectAnalyticsSystemFacts(const platform::SystemFactSources& sources = {});

// Endpoint and credentials of one environment, from `programSettings`
// (QuonService.properties). A missing key leaves its value empty and names the key.
struct AnalyticsEndpoint {
    std::string endpoint;  // scheme and host[:port], no trailing slash
    std::string accessKeyId;
    std::string accessSecret;
    std::string accessKeyIdSetting;  // key names in the settings file
    std::string accessSecretSetting;
};
// 3 (production) selects the production values, any other value the beta ones.
AnalyticsEndpoint analyticsEndpointFor(int32_t environment, ProgramSettings& programSettings);

class AnalyticsSettings {
public:
    // Reads the consent and the client UUID from the client database, making
    // and storing a UUID when there is none. A failed read leaves reporting off
    // and the UUID empty for this run (logged): a stored UUID is never replaced
    // because it could not be read.
    AnalyticsSettings(Database& clientDatabase, ProgramSettings& programSettings, int32_t environment,
                      AnalyticsSystemFacts facts);
    AnalyticsSettings(const AnalyticsSettings&) = delete;
    AnalyticsSettings& operator=(const AnalyticsSettings&) = delete;

    // The user's consent: false until the client cache holds "userExperience"
    // = "true"; set by the user-experience operation after it saved the choice.
    bool isAllowed() const { return allowed_.load(); }
    void setAllowed(bool allowed) { allowed_.store(allowed); }

    // Text of a missing credential's key, or "" when both are configured.
    std::string missingCredential() const;

    // The "srp" object of an upload.
    const nlohmann::json& systemProperties() const { return systemProperties_; }

private:
    std::atomic<bool> allowed_{false};

public:
    std::string endpoint;
    const uint32_t batchSize = 50;
    const int32_t waitingPeriodMinutes = 30;
    const int32_t attempts = 3;
    std::string accessKeyId;
    std::string accessSecret;
    std::string clientUUID;
    const std::string appKey = "app.windows.quon";
    const std::string userId = "6d1a9e3c7b0f4d25e8c4a1b9f3e70d58";
    const std::string appName = "Vesk VPN";
    std::string appVersion;
    std::string board;
    const std::string operatingSystem = "Linux";
    std::string osVersion;
    std::string country;
    std::string screen;
    std::string dpi;
    std::string processor;
    std::string disk;
    std::string memory;
    std::string timeZone;

private:
    void buildSystemProperties();
    void loadFromClientCache(Database& clientDatabase);

    ProgramSettings& programSettings_;
    nlohmann::json systemProperties_;
    std::string accessKeyIdSetting_;
    std::string accessSecretSetting_;
};

// A random GUID as "%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X"
// (36 upper-case characters), or "" when no random bytes can be had.
std::string makeGuidText();
