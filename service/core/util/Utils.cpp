/*
 * Thin wrappers over the shared crypto and platform helpers. They turn the helpers' optional
 * results into texts or status codes for the service.
 */
#include "service/core/util/Utils.h"

#include <openssl/err.h>

#include <cctype>
#include <cstdio>

#include "common/Crypto.h"
#include "platform/HostName.h"
#include "platform/Registry.h"
#include "service/core/util/SystemUtils.h"

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string md5Base64(const std::string& text) {
    auto digest = crypto::md5(text);
    if (!digest) {
        // Prints the OpenSSL error queue to stderr, emptying it, before returning the empty text.
        ERR_print_errors_fp(stderr);
        return {};
    }
    return crypto::base64(*digest);
}

std::string hmacSha1Hex(const std::string& key, const std::string& data) {
    auto mac = crypto::hmacSha1(key, data);
    return mac ? crypto::hex(*mac) : std::string();
}

std::string getComputerFqdn() {
    auto name = platform::computerFqdn();
    // An empty name is treated like a failed lookup.
    return name && !name->empty() ? *name : "Unknown";
}

std::string base64Encode(std::string_view bytes) { return crypto::base64(bytes); }

std::string base64Encode(const std::vector<uint8_t>& bytes) {
    return crypto::base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

int32_t setAutoStart(const platform::Registry& registry, bool enable) {
    // Static, so the folder is read once, on the first call, and reused by every later call.
    static const std::string path = (getExeDirectory() / kDesktopProgramName).string();
    auto key = registry.open(platform::Hive::LocalMachine, kAutoStartKeyPath, platform::RegistryKey::Access::ReadWrite);
    if (!key) return -1;
    // Both outcomes map to the same codes as a failed open: 0 when done, -1 otherwise.
    const bool done = enable ? key->setString(kAutoStartValueName, path) : key->deleteValue(kAutoStartValueName);
    return done ? 0 : -1;
}
