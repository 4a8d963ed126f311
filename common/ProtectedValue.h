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

// Setting of QuonService.properties that holds the 32-character base key.
inline constexpr const char* kStorageBaseKeySetting = "storage.baseKey";
// Settings naming the machine key file (default: the platform's) and the
// group whose members may read the local secrets (default "quon").
inline constexpr const char* kMachineKeyFileSetting = "protect.machineKeyFile";
inline constexpr const char* kFilesGroupSetting = "files.group";

// Hands both settings above to the platform layer, once per process (the first
// protect or unprotect does the same); returns the machine key file in use.
std::filesystem::path applyProtectionSettings();

// The 32-byte storage key (binary) of a base key: each of the first 32 bytes
// scrambled on its own, in place. Throws std::runtime_error "Base key must be
// at least 32 bytes." for a shorter base key; bytes after the 32nd are ignored.
std::string deriveStorageKey(const std::string& baseKey);

// The base key from the program settings; throws when the setting is missing.
std::string storageBaseKey();

// Protects `plain` for this machine with `storageKey` as entropy: 0 with `out`
// holding the blob, -1 on failure (`out` untouched).
int32_t protectLocalMachine(const std::string& plain, const std::string& storageKey, std::vector<uint8_t>& out);

// The plain value of a blob, or nullopt (another machine, other entropy, damage,
// a missing or unusable machine key): callers treat the value as absent.
std::optional<std::string> unprotectLocalMachine(std::span<const uint8_t> blob, const std::string& storageKey);

// The same with the storage key derived from the configured base key; failures
// (a missing setting included) give -1 / nullopt.
int32_t protectWithStorageKey(const std::string& plain, std::vector<uint8_t>& out);
std::optional<std::string> unprotectWithStorageKey(std::span<const uint8_t> blob);
