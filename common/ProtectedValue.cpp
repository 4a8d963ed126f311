/*
 * Turns the storage.baseKey setting into a 32-byte storage key and uses it with the platform
 * MachineProtector to protect and unprotect values. StorageProtection is filled from
 * ProgramSettings once. Each protect or unprotect call derives the key again, hands it to a fresh
 * MachineProtector built from the configured key file and group, and wipes the key when the call
 * ends. problem() runs the same derivation to report why the key cannot be used.
 */
#include "common/ProtectedValue.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "common/Properties.h"

namespace {

constexpr uint8_t kXor1 = 0x5A;
constexpr int kRot1 = 3;
constexpr uint8_t kMul = 0x1D;  // odd, so the step is reversible
constexpr uint8_t kAdd = 0x6B;
constexpr uint8_t kXor2 = 0xC3;
constexpr int kRot2 = 5;

uint8_t rotr(uint8_t v, int n) { return static_cast<uint8_t>((v >> n) | (v << (8 - n))); }

// Maps one byte through a fixed chain of xor, rotations, a multiply-add and a complement; the
// result depends on that byte alone, whatever its position.
uint8_t scramble(uint8_t b) {
    b ^= kXor1;
    b = rotr(b, kRot1);
    b = static_cast<uint8_t>(b * kMul + kAdd);
    b ^= kXor2;
    b = static_cast<uint8_t>(~b);
    return rotr(b, kRot2);
}

// Removes the derived key from memory when it goes out of scope.
struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

std::string deriveStorageKey(const std::string& baseKey) {
    if (baseKey.size() < 32) throw std::runtime_error("Base key must be at least 32 bytes.");
    std::string key(32, '\0');
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<char>(scramble(static_cast<uint8_t>(baseKey[i])));
    return key;
}

StorageProtection StorageProtection::fromSettings(ProgramSettings& settings) {
    StorageProtection protection;
    protection.baseKey = settings.get(kStorageBaseKeySetting);
    // file() also triggers the load, so settingsFile names the path in which the base key was
    // looked up.
    protection.settingsFile = settings.file();
    if (auto file = settings.get(kMachineKeyFileSetting); file && !file->empty()) protection.machineKeyFile = *file;
    if (auto group = settings.get(kFilesGroupSetting); group && !group->empty()) protection.group = *group;
    return protection;
}

StorageProtection StorageProtection::inFolder(const std::filesystem::path& programFolder) {
    ProgramSettings settings = ProgramSettings::inFolder(programFolder);
    return fromSettings(settings);
}

std::string StorageProtection::problem() const {
    if (!baseKey)
        return std::string("missing setting \"") + kStorageBaseKeySetting + "\" in " + settingsFile.string();
    try {
        std::string key = deriveStorageKey(*baseKey);
        OPENSSL_cleanse(key.data(), key.size());
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

namespace {
// The storage key, or nullopt when the base key is missing or too short.
std::optional<std::string> storageKeyOf(const StorageProtection& protection) {
    // Checks the length before deriving, so a short key yields nullopt instead of the exception
    // deriveStorageKey throws.
    if (!protection.baseKey || protection.baseKey->size() < 32) return std::nullopt;
    return deriveStorageKey(*protection.baseKey);
}
}  // namespace

int32_t StorageProtection::protect(const std::string& plain, std::vector<uint8_t>& out) const {
    auto key = storageKeyOf(*this);
    if (!key) return -1;
    // Constructed after key, so it is destroyed first and wipes the bytes while the string still
    // holds them, on every exit path.
    Wipe wipe{*key};
    auto blob = platform::MachineProtector(machineKeyFile, group).protect(plain, *key);
    if (!blob) return -1;
    out = std::move(*blob);
    return 0;
}

std::optional<std::string> StorageProtection::unprotect(std::span<const uint8_t> blob) const {
    auto key = storageKeyOf(*this);
    if (!key) return std::nullopt;
    Wipe wipe{*key};
    return platform::MachineProtector(machineKeyFile, group).unprotect(blob, *key);
}
