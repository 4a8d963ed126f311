#pragma once
// Small shared helpers of the service: text comparison and conversion,
// digests and encodings, the computer's DNS name and the autostart value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Registry;
}

// The autostart value: under this HKLM key, this name, the desktop program's path.
inline constexpr const char* kAutoStartKeyPath = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kAutoStartValueName = "ardenta Quon";
inline constexpr const char* kDesktopProgramName = "Quon";

// Same length and the same bytes once both are upper-cased byte by byte.
bool equalsIgnoreCase(const std::string& a, const std::string& b);

// Base64 of the 16-byte MD5 of `text` (24 characters); "" on failure.
std::string md5Base64(const std::string& text);

// HMAC-SHA1 of `data` under `key` as 40 lower-case hex digits; "" on failure.
std::string hmacSha1Hex(const std::string& key, const std::string& data);

// The computer's fully qualified DNS name, or "Unknown".
std::string getComputerFqdn();

// Standard Base64 with '=' padding and no line breaks; "" for no bytes.
std::string base64Encode(std::string_view bytes);
std::string base64Encode(const std::vector<uint8_t>& bytes);

// Sets (enable) or deletes the autostart value naming the desktop program in
// this program's folder (with its autostart entry). 0 when the value (and
// entry) now stand as asked, -1 when the key cannot be opened for writing or
// the set or delete failed.
int32_t setAutoStart(const platform::Registry& registry, bool enable);
