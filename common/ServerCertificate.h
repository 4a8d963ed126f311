#pragma once
// A self-signed certificate with a new RSA key, written as a PEM pair: the
// service's local server certificate and the backup pair the installer makes
// on each machine.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Receives one line per problem: "OpenSSL Error: <queue entry>" for each entry
// of OpenSSL's error queue, then "Generate CERTIFICATE Error: <step>".
using CertificateErrorSink = std::function<void(const std::string& line)>;

// A new key of params.keyBits and a certificate for it, written with
// writePemFiles. False when any step fails; the error lines go to `onError`.
[[nodiscard]] bool generateCertificate(const std::filesystem::path& certPath, const std::filesystem::path& keyPath,
                         const CertificateParams& params, const CertificateErrorSink& onError = {});
// Throws std::runtime_error "X509_new failed" or "X509_sign failed".
X509* createSelfSignedCertificate(EVP_PKEY* key, const CertificateParams& params);
// Writes both files whole or leaves the old ones: each is written to a temporary
// file first and renamed over its name; the key file is mode 0600.
[[nodiscard]] bool writePemFiles(X509* cert, EVP_PKEY* key, const std::filesystem::path& certPath,
                   const std::filesystem::path& keyPath);
