#pragma once
// Values protected for this machine: AES-256-GCM under a key derived from the
// machine key file and the caller's entropy. Like a machine-scope protection,
// any local process that can read the machine key may unprotect (the key file
// is world-readable on purpose: the desktop program runs as another user), and
// a blob copied to another machine, or read with other entropy, does not open.
//
// Blob: "QP", version 1, 12-byte nonce, ciphertext, 16-byte tag. The three
// header bytes are authenticated too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr const char* kDefaultMachineKeyFile = "/etc/ardenta/machine.key";

class MachineProtector {
public:
    explicit MachineProtector(std::filesystem::path keyFile);

    // Creates the key file on first use (folders 0755, file 0644, written
    // aside and linked into place, so processes racing on the first use all
    // end up with the one key that won). nullopt when no key can be had.
    std::optional<std::vector<uint8_t>> protect(std::string_view plain, std::string_view entropy) const;
    // nullopt for a blob of another key or entropy, a damaged blob, or a
    // missing key file (which is never created here).
    std::optional<std::string> unprotect(std::span<const uint8_t> blob, std::string_view entropy) const;

    const std::filesystem::path& keyFile() const { return keyFile_; }

private:
    std::filesystem::path keyFile_;
};

// The process-wide key file, kDefaultMachineKeyFile unless a test points it elsewhere.
void setMachineKeyFile(const std::filesystem::path& keyFile);
std::filesystem::path machineKeyFile();

// Protect and unprotect with the process-wide key file.
std::optional<std::vector<uint8_t>> protectForMachine(std::string_view plain, std::string_view entropy);
std::optional<std::string> unprotectForMachine(std::span<const uint8_t> blob, std::string_view entropy);

}  // namespace platform
