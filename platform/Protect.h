#pragma once
// Values protected for this machine: AES-256-GCM under a key derived from the
// machine key file and the caller's entropy. Any local process that can read
// the machine key may unprotect: the key file belongs to root and the product
// group with mode 0640 (0600 without the group, see ProductGroup.h), so the
// desktop program of a group member can and other local users cannot. A blob
// copied to another machine, or read with other entropy, does not open.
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

#include "platform/ProductGroup.h"

namespace platform {

inline constexpr const char* kDefaultMachineKeyFile = "/etc/ardenta/machine.key";

// kDefaultMachineKeyFile, below the test root when one is set (KnownFolders.h).
std::filesystem::path defaultMachineKeyFile();

class MachineProtector {
public:
    // `group`: the product group a new key file is restricted to.
    explicit MachineProtector(std::filesystem::path keyFile, std::string group = kDefaultProductGroup);

    // Creates the key file on first use (folders 0755, file restricted to the
    // product group, written aside and linked into place, so processes racing
    // on the first use all end up with the one key that won). A key file of
    // the wrong length is no key: it is kept as "<key file>.bad-<time>" and a
    // new key is made (what it protected cannot be read anyway). nullopt when
    // no key can be had.
    std::optional<std::vector<uint8_t>> protect(std::string_view plain, std::string_view entropy) const;
    // nullopt for a blob of another key or entropy, a damaged blob, or a
    // missing, unreadable or wrong-length key file (never created or replaced here).
    std::optional<std::string> unprotect(std::span<const uint8_t> blob, std::string_view entropy) const;

private:
    std::filesystem::path keyFile_;
    std::string group_;
};

}  // namespace platform
