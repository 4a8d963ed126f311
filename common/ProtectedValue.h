#pragma once
// Values of the client database that must not open on another machine: the
// client id, encryptInfo texts, marked cache values and the session token. The
// service protects them; the desktop program unprotects the session token, so
// both derive the same storage key from the same base key.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ProductGroup.h"
#include "platform/Protect.h"

class ProgramSettings;

// Setting of QuonService.properties that holds the 32-character base key.
inline constexpr const char* kStorageBaseKeySetting = "storage.baseKey";
// Settings naming the machine key file (default: the platform's) and the
// group whose members may read the local secrets (default "quon").
inline constexpr const char* kMachineKeyFileSetting = "protect.machineKeyFile";
inline constexpr const char* kFilesGroupSetting = "files.group";

// The 32-byte storage key (binary) of a base key: each of the first 32 bytes
// scrambled on its own, in place. Throws std::runtime_error "Base key must be
// at least 32 bytes." for a shorter base key; bytes after the 32nd are ignored.
std::string deriveStorageKey(const std::string& baseKey);

// How this installation protects its stored secrets: the base key of the
// storage key, the machine key file, and the group whose members may read the
// files that hold the secrets. Built once from the program's settings and
// given to what stores or reads them.
struct StorageProtection {
    std::optional<std::string> baseKey;  // nullopt: the setting is missing
    std::filesystem::path settingsFile;  // where the base key was looked for
    std::filesystem::path machineKeyFile = platform::defaultMachineKeyFile();  // below a test root when one is set
    std::string group = platform::kDefaultProductGroup;

    // From the three settings above; an empty key file or group keeps the default.
    static StorageProtection fromSettings(ProgramSettings& settings);
    // From the settings file in `programFolder`.
    static StorageProtection inFolder(const std::filesystem::path& programFolder);

    // Why nothing can be protected or unprotected ("missing setting
    // \"storage.baseKey\" in <file>", or the base key's own fault); empty when
    // the base key is usable.
    std::string problem() const;

    // Protects `plain` for this machine: 0 with `out` holding the blob, -1 on
    // failure (`out` untouched).
    [[nodiscard]] int32_t protect(const std::string& plain, std::vector<uint8_t>& out) const;
    // The plain value of a blob, or nullopt (another machine, other entropy,
    // damage, a missing or unusable machine key, no usable base key): callers
    // treat the value as absent.
    std::optional<std::string> unprotect(std::span<const uint8_t> blob) const;
};
