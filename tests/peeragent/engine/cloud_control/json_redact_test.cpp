// The agent's log copies of JSON texts redact as the service does: a key reads
// "***" (the service's form for a WireGuard key), client ids, encryptInfo and
// tokens redact()'s prefix and length.
#include <string>

#include <gtest/gtest.h>

#include "common/Redact.h"
#include "peeragent/engine/JsonRedact.h"

TEST(JsonRedact, KeysReadAsTheServiceWritesThem) {
    const std::string key = "U2VjcmV0UHJpdmF0ZUtleVZhbHVlMDEyMzQ1Njc4OTA=";
    const std::string id = "client-0123456789";
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"({"privateKey":")" + key + R"("})", R"({"privateKey":"***"})"},
        {R"({"wgConfig":{"wgInterface":{"PrivateKey":")" + key + R"("},"peers":[{"presharedKey":")" + key +
             R"(","publicKey":"pub"}]}})",
         R"({"wgConfig":{"wgInterface":{"PrivateKey":"***"},"peers":[{"presharedKey":"***","publicKey":"pub"}]}})"},
        {R"({"accessKey":")" + key + R"(","privateKey":""})", R"({"accessKey":"***","privateKey":""})"},
        {R"({"clientId":")" + id + R"(","encryptInfo":"EncryptedValue","token":"tok"})",
         R"({"clientId":")" + redact(id) + R"(","encryptInfo":")" + redact("EncryptedValue") + R"(","token":")" +
             redact("tok") + R"("})"},
        {R"({"privateKey":7,"sessionId":"ab"})", R"({"privateKey":7,"sessionId":"ab"})"},
        {"not json", "[8 bytes, not JSON]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redactedJsonText(c.text.data(), c.text.size()), c.expected) << c.text;
        EXPECT_EQ(redactedJsonText(c.text.data(), c.text.size()).find(key.substr(0, 4)), std::string::npos);
    }
}
