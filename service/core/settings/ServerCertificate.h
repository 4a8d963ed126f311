#pragma once
// The local servers' self-signed certificate and key, QuonService.crt and
// QuonService.key in the program folder: kept while they match and have 30 days
// left, generated anew otherwise.
#include <openssl/x509.h>

#include <filesystem>

#include "common/ServerCertificate.h"

// In `folder`, with `params` for a new pair (tests use smaller keys).
[[nodiscard]] bool ensureServerCertificateIn(const std::filesystem::path& folder, const CertificateParams& params = {});

// True when the certificate has at least 30 whole days left.
bool checkCertificateExpiry(const std::filesystem::path& certPath);
// The same for a certificate already loaded, without a log line.
bool certificateLasts(const X509* cert);
// True when the key file holds the private key of the certificate.
bool certificateMatchesKey(const std::filesystem::path& certPath, const std::filesystem::path& keyPath);
