/*
 * Encrypts and decrypts small secrets with AES-256-GCM, using a key derived on each call from a
 * 32-byte machine key file and caller-supplied entropy. protect reads the key file, sets aside one
 * of the wrong length, and creates one when it is missing before encrypting. unprotect only reads
 * the key and never creates it. A blob is the header, a random nonce, the ciphertext and the tag,
 * with the header also authenticated. Every key buffer is wiped on scope exit through KeyGuard.
 */
#include "platform/Protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "platform/LocalTime.h"
#include "platform/ProductGroup.h"

namespace platform {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr uint8_t kHeader[3] = {'Q', 'P', 1};
constexpr size_t kHeaderSize = sizeof kHeader;
// 3 + 12 + 16 = 31 bytes added to every blob, so a 10-byte secret gives a 41-byte blob.
constexpr size_t kOverhead = kHeaderSize + kNonceSize + kTagSize;
// The explicit length keeps the final '\0' in the view, so the label ends in a zero byte before
// deriveKey appends the entropy.
constexpr std::string_view kKdfLabel{"ardenta machine protect v1\0", 27};

using Key = std::array<uint8_t, kKeySize>;

// Wipes key material when it goes out of scope.
struct KeyGuard {
    // Holds a reference, so the guarded key must be declared before its guard and outlive it.
    Key& key;
    ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Missing means the open failed with ENOENT only. Every other open failure, or a non-regular file,
// is Bad.
enum class ReadResult { Ok, Missing, WrongSize, Bad };

// `inode` (optional) receives the file's inode number when it could be opened.
ReadResult readKey(const std::filesystem::path& file, Key& key, ino_t* inode = nullptr) {
    // Up to 33 bytes are read so that exactly 32 is Ok while 31 or 33 and more is WrongSize. EINTR
    // is retried, and the temporary buffer is wiped either way.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Bad;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::Bad;
    }
    if (inode) *inode = st.st_ino;
    uint8_t buf[kKeySize + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    bool ok = got == kKeySize;
    if (ok) std::memcpy(key.data(), buf, kKeySize);
    OPENSSL_cleanse(buf, sizeof buf);
    return ok ? ReadResult::Ok : ReadResult::WrongSize;
}

// Keeps a key file of the wrong length (inode `wrong`) beside it as
// "<file>.bad-<time>" (never deleted: it may be wanted for recovery). True when
// the name is free again, or holds a key another thread or process made since.
bool setAsideKey(const std::filesystem::path& file, ino_t wrong) {
    // Suffixes "-1" to "-99" are tried when earlier names exist. link fails with ENOENT when the
    // key file is already gone, which counts as success. A link whose inode differs from `wrong`
    // means a new key replaced the file since it was read, so only the extra link is removed.
    // Otherwise the key's own name is unlinked. A hundred collisions give false.
    std::string base = file.string() + ".bad-" + localTimeText(std::time(nullptr), "%Y%m%d-%H%M%S");
    for (int n = 0; n < 100; ++n) {
        std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
        // link() never replaces an earlier set-aside file.
        if (::link(file.c_str(), aside.c_str()) == 0) {
            struct stat st{};
            if (::stat(aside.c_str(), &st) == 0 && st.st_ino != wrong) {
                ::unlink(aside.c_str());  // a new key took the name meanwhile: it stays
                return true;
            }
            return ::unlink(file.c_str()) == 0 || errno == ENOENT;
        }
        if (errno == ENOENT) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// The new key is written completely under a temporary name and then linked to
// the final name; link() never replaces, so a process that loses the race reads
// the winner's key instead of its own.
bool createKey(const std::filesystem::path& file, const std::string& group, Key& key) {
    // The temporary file is created by mkstemp in the key's own folder so link works within one
    // file system. It is restricted before any key byte is written, and flushed with fsync before
    // being published. A failed close counts as failure. If another process won the race with a
    // key of the wrong size, the result is false.
    auto dir = file.parent_path();
    if (!makeFolders(dir)) return false;  // 0755: group members reach the key
    std::string tmpl = (dir / ".machine.key.XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    Key fresh{};
    KeyGuard freshGuard{fresh};
    bool ok = RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) == 1 && restrictSecretFile(fd, group) &&
              writeAll(fd, fresh.data(), fresh.size()) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    int rc = ::link(tmpl.c_str(), file.c_str());
    int err = errno;
    ::unlink(tmpl.c_str());
    if (rc == 0) {
        key = fresh;
        return true;
    }
    if (err != EEXIST) return false;
    return readKey(file, key) == ReadResult::Ok;
}

// HMAC-SHA256 over the label followed by the entropy, keyed by the machine key. It yields exactly
// the 32 bytes AES-256 needs, so a blob opens only with the same entropy. The message is wiped
// because it holds the entropy.
bool deriveKey(const Key& machineKey, std::string_view entropy, Key& out) {
    std::string message(kKdfLabel);
    message.append(entropy);
    unsigned int len = 0;
    bool ok = HMAC(EVP_sha256(), machineKey.data(), static_cast<int>(machineKey.size()),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len) &&
              len == out.size();
    OPENSSL_cleanse(message.data(), message.size());
    return ok;
}

struct CtxFree {
    // Deleter for unique_ptr, so every early return frees the cipher context.
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

std::filesystem::path defaultMachineKeyFile() { return systemPath(kDefaultMachineKeyFile); }

MachineProtector::MachineProtector(std::filesystem::path keyFile, std::string group)
    : keyFile_(std::move(keyFile)), group_(std::move(group)) {}

std::optional<std::vector<uint8_t>> MachineProtector::protect(std::string_view plain, std::string_view entropy) const {
    // Keeps plain.size() and the whole blob within int range for the OpenSSL calls.
    if (plain.size() > static_cast<size_t>(INT32_MAX) - kOverhead) return std::nullopt;
    Key machineKey{}, aesKey{};
    KeyGuard g1{machineKey}, g2{aesKey};
    ino_t inode = 0;
    auto rr = readKey(keyFile_, machineKey, &inode);
    // After a wrong-size key is set aside, the second read gives Missing, which leads to creation,
    // or Ok when another process made a key meanwhile.
    if (rr == ReadResult::WrongSize) {
        if (!setAsideKey(keyFile_, inode)) return std::nullopt;
        rr = readKey(keyFile_, machineKey);
    }
    if (rr == ReadResult::Missing) {
        if (!createKey(keyFile_, group_, machineKey)) return std::nullopt;
    } else if (rr != ReadResult::Ok) {
        return std::nullopt;
    }
    if (!deriveKey(machineKey, entropy, aesKey)) return std::nullopt;

    std::vector<uint8_t> blob(kOverhead + plain.size());
    std::memcpy(blob.data(), kHeader, kHeaderSize);
    uint8_t* nonce = blob.data() + kHeaderSize;
    uint8_t* cipher = nonce + kNonceSize;
    uint8_t* tag = cipher + plain.size();
    // A fresh nonce on every call makes two blobs of the same secret differ.
    if (RAND_bytes(nonce, kNonceSize) != 1) return std::nullopt;

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The header is fed as additional authenticated data (null output), so an altered header fails
    // the tag check.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, aesKey.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), kHeaderSize) != 1)
        return std::nullopt;
    // Empty plaintext skips the update; GCM still yields a tag, giving a 31-byte blob.
    if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                                            static_cast<int>(plain.size())) != 1)
        return std::nullopt;
    // For GCM, the final step writes no bytes, and the tag can be read only after it.
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + plain.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
        return std::nullopt;
    return blob;
}

std::optional<std::string> MachineProtector::unprotect(std::span<const uint8_t> blob, std::string_view entropy) const {
    if (blob.size() < kOverhead || std::memcmp(blob.data(), kHeader, kHeaderSize) != 0) return std::nullopt;
    if (blob.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
    Key machineKey{}, aesKey{};
    KeyGuard g1{machineKey}, g2{aesKey};
    if (readKey(keyFile_, machineKey) != ReadResult::Ok) return std::nullopt;
    if (!deriveKey(machineKey, entropy, aesKey)) return std::nullopt;

    const uint8_t* nonce = blob.data() + kHeaderSize;
    const uint8_t* cipher = nonce + kNonceSize;
    // The ciphertext is the blob minus the overhead, e.g. 41 - 31 = 10 bytes.
    size_t cipherSize = blob.size() - kOverhead;
    const uint8_t* tag = cipher + cipherSize;
    std::string plain(cipherSize, '\0');

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, aesKey.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), kHeaderSize) == 1;
    if (ok && cipherSize > 0)
        ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, cipher,
                               static_cast<int>(cipherSize)) == 1;
    // The expected tag must be set before the final step. A wrong key, wrong entropy or any
    // altered byte then makes the final step fail, and the partial plaintext is wiped.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(tag)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + cipherSize, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace platform
