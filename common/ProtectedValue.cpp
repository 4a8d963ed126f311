#include "common/ProtectedValue.h"

#include <mutex>

#include <openssl/crypto.h>

#include <stdexcept>

#include "common/Properties.h"
#include "platform/ProductGroup.h"
#include "platform/Protect.h"

namespace {

constexpr uint8_t kXor1 = 0x5A;
constexpr int kRot1 = 3;
constexpr uint8_t kMul = 0x1D;  // odd, so the step is reversible
constexpr uint8_t kAdd = 0x6B;
constexpr uint8_t kXor2 = 0xC3;
constexpr int kRot2 = 5;

uint8_t rotr(uint8_t v, int n) { return static_cast<uint8_t>((v >> n) | (v << (8 - n))); }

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

std::string storageBaseKey() { return ProgramSettings::instance().require(kStorageBaseKeySetting); }

namespace {
// The machine key file may be named in the settings (a test installation or an
// unusual layout); otherwise the platform default stands. The group that may
// read it comes with it.
void applyMachineKeySetting() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto file = ProgramSettings::instance().get(kMachineKeyFileSetting);
        if (file && !file->empty()) platform::setMachineKeyFile(*file);
        platform::setProductGroup(ProgramSettings::instance().get(kFilesGroupSetting).value_or(""));
    });
}
}  // namespace

std::filesystem::path applyProtectionSettings() {
    applyMachineKeySetting();
    return platform::machineKeyFile();
}

int32_t protectLocalMachine(const std::string& plain, const std::string& storageKey, std::vector<uint8_t>& out) {
    applyMachineKeySetting();
    auto blob = platform::protectForMachine(plain, storageKey);
    if (!blob) return -1;
    out = std::move(*blob);
    return 0;
}

std::optional<std::string> unprotectLocalMachine(std::span<const uint8_t> blob, const std::string& storageKey) {
    applyMachineKeySetting();
    return platform::unprotectForMachine(blob, storageKey);
}

int32_t protectWithStorageKey(const std::string& plain, std::vector<uint8_t>& out) {
    try {
        std::string key = deriveStorageKey(storageBaseKey());
        Wipe wipe{key};
        return protectLocalMachine(plain, key, out);
    } catch (...) {
        return -1;
    }
}

std::optional<std::string> unprotectWithStorageKey(std::span<const uint8_t> blob) {
    try {
        std::string key = deriveStorageKey(storageBaseKey());
        Wipe wipe{key};
        return unprotectLocalMachine(blob, key);
    } catch (...) {
        return std::nullopt;
    }
}
