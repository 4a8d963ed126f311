#pragma once
// A self-signed certificate and key made at test time (P-256, SAN IP:127.0.0.1
// and DNS:localhost), as PEM texts. The certificate is its own trust anchor, so
// a client can verify the server against it.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

struct TestCert {
    std::string certPem;
    std::string keyPem;
};

namespace test_cert_detail {

// The text held by a memory BIO.
std::string bioText(BIO* bio);
// Adds an extension of a self-signed certificate.
void addExt(X509* cert, int nid, const char* value);

}  // namespace test_cert_detail

// validDays may be negative for an already expired certificate.
TestCert makeTestCert(const std::string& commonName = "localhost", long validDays = 30);
