#pragma once
// A throw-away certificate authority for tests: an EC P-256 CA made at run time
// and leaf certificates it signs for chosen DNS names and IP addresses. Nothing
// is read from or written to disk unless asked (writeFiles).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace testca {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Throws std::runtime_error("test CA: <what>") unless ok.
void check(bool ok, const char* what);

KeyPtr newKey();
std::string keyPem(EVP_PKEY* key);
std::string certPem(X509* cert);
void writeFile(const std::filesystem::path& path, const std::string& text);
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value);

// An unsigned certificate for `key`, issued by `issuer` (its own issuer when null).
CertPtr makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, long serial);

// A leaf certificate with its key, as PEM texts.
struct Leaf {
    std::string certPem;
    std::string keyPem;
    // Writes <stem>.crt and <stem>.key into folder; returns {cert path, key path}.
    std::pair<std::filesystem::path, std::filesystem::path> writeFiles(const std::filesystem::path& folder,
                                                                       const std::string& stem) const;
};

class TestCa {
public:
    explicit TestCa(const std::string& commonName = "Quon Test CA");

    std::string certPem() const;
    X509* cert() const { return cert_.get(); }

    // Writes the CA certificate as PEM; returns the path.
    std::filesystem::path writeCert(const std::filesystem::path& path) const;

    // A leaf for server and client use naming the given DNS names and IP
    // addresses in its subjectAltName (the first entry is also the CN).
    Leaf issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses = {});

private:
    KeyPtr key_;
    CertPtr cert_;
    long serial_ = 1;
};

}  // namespace testca

using testca::TestCa;
