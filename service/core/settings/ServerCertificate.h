#pragma once
// The local servers' self-signed certificate and key, QuonService.crt and
// QuonService.key in the program folder: kept while they match and have 30 days
// left, generated anew otherwise.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>

struct CertificateParams {
    std::string emailAddress = "ardenta";
    std::string CN = "ardenta";
    std::string OU = "velmar";
    std::string O = "ardenta";
    std::string L = "ardcity";
    std::string ST = "ardprovince";
    std::string C = "US";
    int32_t validityDays = 730;
    int32_t keyBits = 4096;
};

// In the program folder.
bool ensureServerCertificate();
// In `folder`, with `params` for a new pair (tests use smaller keys).
bool ensureServerCertificateIn(const std::filesystem::path& folder, const CertificateParams& params = {});

// True when the certificate has at least 30 whole days left.
bool checkCertificateExpiry(const std::filesystem::path& certPath);
// True when the key file holds the private key of the certificate.
bool certificateMatchesKey(const std::filesystem::path& certPath, const std::filesystem::path& keyPath);
bool generateCertificate(const std::filesystem::path& certPath, const std::filesystem::path& keyPath,
                         const CertificateParams& params);
// Throws std::runtime_error "X509_new failed" or "X509_sign failed".
X509* createSelfSignedCertificate(EVP_PKEY* key, const CertificateParams& params);
// Writes both files whole or leaves the old ones: each is written to a temporary
// file first and renamed over its name; the key file is mode 0600.
bool writePemFiles(X509* cert, EVP_PKEY* key, const std::filesystem::path& certPath,
                   const std::filesystem::path& keyPath);
