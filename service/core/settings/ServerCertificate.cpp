/*
 * Keeps the local servers' certificate pair in a folder usable. It reads both PEM files, requires
 * kThresholdDays whole days left on the certificate and a key that matches it, and otherwise
 * regenerates the pair through generateCertificate. The helpers parse PEM from memory through
 * OpenSSL BIOs and free what they allocate before returning.
 */
#include "service/core/settings/ServerCertificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "common/SafeFormat.h"
#include "platform/FileIo.h"
#include "service/core/util/SystemUtils.h"
#include "service/core/log/Logging.h"

namespace fs = std::filesystem;

namespace {

// With 30, a certificate that has 29 days left is regenerated.
constexpr int kThresholdDays = 30;

// Returns nullptr when the text holds no readable certificate; the caller owns the result and must
// X509_free it.
X509* parseCert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// Whole days until the certificate ends; nullopt when they cannot be counted.
std::optional<int> certificateDaysLeft(const X509* cert) {
    int days = 0, secs = 0;
    // A null start time means "now"; an expired certificate gives negative days, so it always
    // falls below the threshold, and the leftover seconds are dropped.
    if (ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)) != 1) return std::nullopt;
    return days;
}

}  // namespace

bool checkCertificateExpiry(const fs::path& certPath) {
    auto pem = platform::readFile(certPath);
    // A missing or unreadable file returns false without a log line.
    if (!pem) return false;
    X509* cert = parseCert(*pem);
    if (!cert) {
        QLOG_CRITICAL << "[Main] Failed to parse certificate";
        return false;
    }
    auto days = certificateDaysLeft(cert);
    // Freed before the result is examined, so every return path below has released it.
    X509_free(cert);
    if (!days) {
        QLOG_CRITICAL << "[Main] Failed to calculate certificate time diff";
        return false;
    }
    // For example, 12 days left logs this line and returns false, which makes
    // ensureServerCertificateIn regenerate.
    if (*days < kThresholdDays) {
        QLOG_INFO << safeFormat("[Main] Certificate is expiring in {} days, threshold is {}", *days, kThresholdDays);
        return false;
    }
    return true;
}

bool certificateLasts(const X509* cert) {
    auto days = certificateDaysLeft(cert);
    return days && *days >= kThresholdDays;
}

bool certificateMatchesKey(const fs::path& certPath, const fs::path& keyPath) {
    auto certPem = platform::readFile(certPath);
    auto keyPem = platform::readFile(keyPath);
    if (!certPem || !keyPem) return false;
    X509* cert = parseCert(*certPem);
    BIO* bio = BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    if (bio) BIO_free(bio);
    // A certificate or key that failed to parse gives false instead of an error.
    bool match = cert && key && X509_check_private_key(cert, key) == 1;
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
    // Empties the thread's OpenSSL error queue left by failed parses or a mismatch, so later
    // OpenSSL error reports do not pick them up.
    ERR_clear_error();
    return match;
}

bool ensureServerCertificateIn(const fs::path& folder, const CertificateParams& params) {
    fs::path certPath = folder / "QuonService.crt";
    fs::path keyPath = folder / "QuonService.key";
    // Both files must exist; with only one of them present, the pair is generated again over both
    // paths.
    if (fs::exists(certPath) && fs::exists(keyPath)) {
        // Expiry is checked first, so an expiring pair is regenerated without the key being read.
        if (checkCertificateExpiry(certPath)) {
            if (certificateMatchesKey(certPath, keyPath)) {
                QLOG_INFO << "[Main] CERTIFICATE exists and is still valid.";
                return true;
            }
            // A key that does not belong to the certificate counts as missing.
            QLOG_INFO << "[Main] CERTIFICATE key does not match the certificate. Regenerating...";
        } else {
            QLOG_INFO << "[Main] CERTIFICATE exists but is expired or expiring soon. Regenerating...";
        }
    } else {
        QLOG_INFO << "[Main] CERTIFICATE not found. Generating...";
    }
    // generateCertificate reports its failures through this callback at CRITICAL with the "[Main]"
    // prefix.
    auto log = [](const std::string& line) { QLOG_CRITICAL << "[Main] " + line; };
    // After a successful generation, true is returned without checking the new pair again.
    if (generateCertificate(certPath, keyPath, params, log)) {
        QLOG_INFO << "[Main] Generate CERTIFICATE Success.";
        return true;
    }
    QLOG_CRITICAL << "[Main] Generate CERTIFICATE Error.";
    return false;
}

