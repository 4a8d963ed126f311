/*
 * Builds the analytics settings from three sources: machine facts collected through the platform
 * helpers, an endpoint with credentials read from program settings for the chosen environment, and
 * the consent and client UUID held in the client database's cache. The constructor copies the
 * endpoint and facts into the public fields and freezes them into the "srp" JSON object. It then
 * reads the cache, and generates and saves a random GUID when no UUID is stored. missingCredential
 * names the first absent credential key, together with the settings file.
 */
#include "service/core/analytics/AnalyticsSettings.h"

#include <openssl/rand.h>

#include <cstdio>

#include "common/Properties.h"
#include "common/SafeFormat.h"
#include "service/core/settings/Constants.h"
#include "service/core/analytics/Analytics.h"
#include "service/core/db/Database.h"
#include "service/core/util/SystemUtils.h"
#include "service/core/log/Logging.h"

namespace {

// An absent key reads as "", which the callers treat as unset.
std::string setting(ProgramSettings& programSettings, const std::string& key) {
    auto v = programSettings.get(key);
    return v ? *v : std::string();
}

// Whole gibibytes, rounded down by the shift: 17179869184 >> 30 gives "16 GB", and any size under
// 1 GiB gives "0 GB".
std::string gibText(std::optional<uint64_t> bytes) {
    if (!bytes) return "Unknown";
    return std::to_string(*bytes >> 30) + " GB";
}

// Joins the two numbers with "x", as in "1920x1080".
std::string pairText(const std::optional<platform::PixelPair>& p) {
    if (!p) return "Unknown";
    return std::to_string(p->x) + "x" + std::to_string(p->y);
}

}  // namespace

// Each fact falls back to "Unknown" on its own, so one source that fails does not blank the
// others.
AnalyticsSystemFacts collectAnalyticsSystemFacts(const platform::SystemFactSources& sources) {
    AnalyticsSystemFacts f;
    f.appVersion = getFileVersionText();
    f.board = platform::boardName(sources).value_or("Unknown");
    f.osVersion = getWindowsVersionText();
    f.country = platform::localeCountry(sources).value_or("Unknown");
    auto screen = platform::screenFacts(sources);
    f.screen = pairText(screen.size);
    f.dpi = pairText(screen.dpi);
    f.processor = platform::processorName(sources).value_or("Unknown");
    f.disk = gibText(platform::diskSizeBytes(sources));
    f.memory = gibText(platform::totalMemoryBytes(sources));
    f.timeZone = platform::timeZoneName(sources).value_or("Unknown");
    return f;
}

AnalyticsEndpoint analyticsEndpointFor(int32_t environment, ProgramSettings& programSettings) {
    // Only ENV_PRODUCTION selects production; every other environment reads the beta keys, such as
    // "analytics.beta.baseUrl".
    const std::string env = environment == ENV_PRODUCTION ? "production" : "beta";
    AnalyticsEndpoint e;
    e.endpoint = setting(programSettings, "analytics." + env + ".baseUrl");
    // With no configured URL, the host is the cloud domain prefixed with "analytics." or
    // "analytics-beta.".
    if (e.endpoint.empty())
        e.endpoint = "https://" + std::string(environment == ENV_PRODUCTION ? "analytics." : "analytics-beta.") + cloudDomain;
    while (!e.endpoint.empty() && e.endpoint.back() == '/') e.endpoint.pop_back();
    // The key names are kept so that missingCredential can tell which setting to add.
    e.accessKeyIdSetting = "analytics.accessKeyId." + env;
    e.accessSecretSetting = "analytics.accessSecret." + env;
    e.accessKeyId = setting(programSettings, e.accessKeyIdSetting);
    e.accessSecret = setting(programSettings, e.accessSecretSetting);
    return e;
}

std::string makeGuidText() {
    unsigned char b[16];
    // A failed draw returns "", and the constructor then skips saving.
    if (RAND_bytes(b, sizeof b) != 1) return {};
    // Setting the version nibble and the variant bits leaves 122 random bits.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Bytes 0 to 3 are combined big-endian, as are the two shorts, so the hex text follows the
    // array's byte order.
    unsigned long data1 = (static_cast<unsigned long>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    auto data2 = static_cast<unsigned short>((b[4] << 8) | b[5]);
    auto data3 = static_cast<unsigned short>((b[6] << 8) | b[7]);
    // The 36 characters plus the terminator fit in 40.
    char text[40];
    std::snprintf(text, sizeof text, "%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3, b[8],
                  b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

AnalyticsSettings::AnalyticsSettings(Database& clientDatabase, ProgramSettings& programSettings, int32_t environment,
                                     AnalyticsSystemFacts facts)
    : programSettings_(programSettings) {
    auto e = analyticsEndpointFor(environment, programSettings);
    endpoint = e.endpoint;
    accessKeyId = e.accessKeyId;
    accessSecret = e.accessSecret;
    accessKeyIdSetting_ = e.accessKeyIdSetting;
    accessSecretSetting_ = e.accessSecretSetting;
    appVersion = facts.appVersion;
    board = facts.board;
    osVersion = facts.osVersion;
    country = facts.country;
    screen = facts.screen;
    dpi = facts.dpi;
    processor = facts.processor;
    disk = facts.disk;
    memory = facts.memory;
    timeZone = facts.timeZone;
    // Built from the facts copied just above. appName is a const member and is already set by its
    // initializer when the body runs.
    buildSystemProperties();
    // Runs last, because a failed read returns early and leaves the fields above already filled
    // in.
    loadFromClientCache(clientDatabase);
}

std::string AnalyticsSettings::missingCredential() const {
    // The key id is checked first, so when both values are empty only the key id's setting is
    // named.
    const std::string& key = accessKeyId.empty() ? accessKeyIdSetting_ : accessSecret.empty() ? accessSecretSetting_ : "";
    if (key.empty()) return {};
    return safeFormat("missing setting \"{}\" in {}", key, programSettings_.file().string());
}

void AnalyticsSettings::buildSystemProperties() {
    systemProperties_ = nlohmann::json::object();
    systemProperties_["apn"] = appName;
    systemProperties_["apv"] = appVersion;
    systemProperties_["plv"] = board;
    systemProperties_["sv"] = osVersion;
    systemProperties_["countrycode"] = country;
    systemProperties_["reso"] = screen;
    systemProperties_["dpi"] = dpi;
    systemProperties_["cpu"] = processor;
    systemProperties_["rom"] = disk;
    systemProperties_["ram"] = memory;
    systemProperties_["tz"] = timeZone;
}

void AnalyticsSettings::loadFromClientCache(Database& clientDatabase) {
    std::vector<CacheEntry> consent;
    std::vector<CacheEntry> uuid;
    try {
        // Both reads share one try block, so a failure in either one leaves the consent off and
        // the UUID empty.
        consent = clientDatabase.getClientCache({"userExperience"});
        uuid = clientDatabase.getClientCache({"clientUUID"});
    } catch (const DatabaseError& e) {
        // Usage reporting is no reason to fail what uses it (a connect).
        QLOG_CRITICAL << safeFormat("[Event] Cannot read the analytics settings, reporting stays off: {}", e.what());
        return;
    }
    // Only the exact text "true" allows reporting; without an entry the initial false stays.
    if (!consent.empty()) allowed_.store(consent.front().value == "true");

    // A stored empty value counts as none and is replaced by a new GUID.
    if (!uuid.empty() && !uuid.front().value.empty()) {
        clientUUID = uuid.front().value;
        return;
    }
    clientUUID = makeGuidText();
    // Without a GUID there is nothing worth keeping; the next start tries again.
    if (clientUUID.empty()) return;
    // saveClientCache returns 0 on success. needEncryption nullopt stores the UUID unprotected,
    // and saving to the client cache also vacuums the file.
    if (clientDatabase.saveClientCache({CacheEntry{"clientUUID", clientUUID, std::nullopt}}) != 0)
        QLOG_CRITICAL << "[Event] Failed to save the client UUID";
}
