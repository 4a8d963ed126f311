/*
 * Wraps OpenSSL's one-shot calls: the three digests share digest and the two HMACs share mac. Each
 * copies the raw result out of a stack buffer of EVP_MAX_MD_SIZE bytes and gives nullopt when
 * OpenSSL reports failure. base64 and hex return plain strings and have no failure case.
 */
#include "common/Crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace crypto {
namespace {

std::optional<std::string> digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) return std::nullopt;
    return std::string(reinterpret_cast<char*>(out), len);
}

std::optional<std::string> mac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC() takes the key length as int.
    if (key.size() > 0x7FFFFFFF) return std::nullopt;
    static const unsigned char none = 0;
    // An empty view may hold a null data pointer, so a zero-length key is passed as the address of
    // a static byte, giving OpenSSL a real pointer with length 0.
    const void* k = key.empty() ? static_cast<const void*>(&none) : key.data();
    if (!HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
              out, &len))
        return std::nullopt;
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::optional<std::string> md5(std::string_view data) { return digest(EVP_md5(), data); }
std::optional<std::string> sha1(std::string_view data) { return digest(EVP_sha1(), data); }
std::optional<std::string> sha256(std::string_view data) { return digest(EVP_sha256(), data); }

std::optional<std::string> hmacSha1(std::string_view key, std::string_view data) {
    return mac(EVP_sha1(), key, data);
}
std::optional<std::string> hmacSha256(std::string_view key, std::string_view data) {
    return mac(EVP_sha256(), key, data);
}

std::string base64(std::string_view data) {
    std::string out;
    // EVP_EncodeBlock takes an int length; encode in chunks that keep groups of 3 whole.
    constexpr size_t chunk = 3 * 1024 * 1024;
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
        size_t n = std::min(chunk, data.size() - pos);
        // Four characters per started group of three bytes, plus one for the NUL that
        // EVP_EncodeBlock writes: 4 input bytes take 4*2+1 = 9. The chunk size is a multiple of 3,
        // so only the last chunk can end in '=' padding.
        std::string part(4 * ((n + 2) / 3) + 1, '\0');
        int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(part.data()),
                                  reinterpret_cast<const unsigned char*>(data.data() + pos), static_cast<int>(n));
        out.append(part.data(), static_cast<size_t>(len));
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace crypto
