/*
 * Computes, straight from OpenSSL and apart from the service's signing code, the Authorization
 * header value that the signature test expects. The string to sign joins the Base64 MD5 of the
 * body, the timestamp, the id and the path with newlines. Its HMAC-SHA1 under the secret is then
 * written as lowercase hex.
 */
#pragma once
// Shared piece of the usage-report tests: an independent signature check.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>

// The header value the service must send, computed straight from OpenSSL.
inline std::string expectedAuthorization(int32_t id, int64_t timestamp, const std::string& body, const std::string& path,
                                         const std::string& keyId, const std::string& secret) {
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int md5Len = 0;
    EVP_Digest(body.data(), body.size(), md5, &md5Len, EVP_md5(), nullptr);
    // A 16-byte MD5 gives 24 Base64 characters plus the NUL that EVP_EncodeBlock appends, which is
    // where the string built on the next step stops.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, md5, static_cast<int>(md5Len));
    std::string toSign = std::string(reinterpret_cast<char*>(b64)) + "\n" + std::to_string(timestamp) + "\n" +
                         std::to_string(id) + "\n" + path;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), mac, &macLen);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < macLen; ++i) {
        hex += digits[mac[i] >> 4];
        hex += digits[mac[i] & 15];
    }
    return "Id=" + std::to_string(id) + ", Timestamp=" + std::to_string(timestamp) + ", AccessKey=" + keyId +
           ", Signature=" + hex;
}
