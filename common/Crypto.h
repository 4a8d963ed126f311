#pragma once
// Digests, HMAC, Base64 and hex over OpenSSL. Inputs are raw bytes held in
// strings; digest results are raw bytes. nullopt when OpenSSL reports failure.
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

std::optional<std::string> md5(std::string_view data);
std::optional<std::string> sha1(std::string_view data);
std::optional<std::string> sha256(std::string_view data);

std::optional<std::string> hmacSha1(std::string_view key, std::string_view data);
std::optional<std::string> hmacSha256(std::string_view key, std::string_view data);

// Standard alphabet, '=' padding, no line breaks; "" for "".
std::string base64(std::string_view data);

// Two lower-case digits per byte, high nibble first.
std::string hex(std::string_view bytes);

}  // namespace crypto
