/*
 * Generates an RSA key and a self-signed X.509 certificate for it, and saves both as PEM.
 * generateCertificate builds the key through an EVP_PKEY context, calls
 * createSelfSignedCertificate, then calls writePemFiles, which serialises both into memory BIOs
 * through pemOf before it touches the disk. A failure during key or certificate creation drains
 * OpenSSL's error queue into the caller's sink through passOpenSslError, then frees whatever was
 * allocated.
 */
#include "common/ServerCertificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "platform/FileIo.h"

namespace fs = std::filesystem;

namespace {

// Runs a PEM writer into a memory BIO and copies the bytes out; an empty string means the BIO or
// the writer failed, which writePemFiles checks.
std::string pemOf(bool (*write)(BIO*, void*), void* obj) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return {};
    std::string out;
    if (write(bio, obj)) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        if (n > 0) out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return out;
}

// Callback for ERR_print_errors_cb: sink is the CertificateErrorSink passed in by
// generateCertificate. Trailing line breaks are stripped so each queue entry becomes one line, and
// returning 1 lets the walk continue.
int passOpenSslError(const char* str, size_t len, void* sink) {
    std::string line(str, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    (*static_cast<const CertificateErrorSink*>(sink))("OpenSSL Error: " + line);
    return 1;
}

}  // namespace

X509* createSelfSignedCertificate(EVP_PKEY* key, const CertificateParams& params) {
    X509* cert = X509_new();
    if (!cert) throw std::runtime_error("X509_new failed");
    // The version field is zero-based, so the value 2 selects X.509 v3.
    X509_set_version(cert, 2);
    // A random serial per certificate: clients that cache certificates by issuer
    // and serial must not mistake a renewed one for the old one.
    unsigned char serial[16];
    BIGNUM* bn = nullptr;
    if (RAND_bytes(serial, sizeof serial) == 1) {
        serial[0] &= 0x7F;  // positive
        bn = BN_bin2bn(serial, sizeof serial, nullptr);
    }
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert))) {
        BN_free(bn);
        X509_free(cert);
        throw std::runtime_error("X509_new failed");
    }
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    // The default 730 days gives 730 * 86400 = 63,072,000 seconds; the long cast is applied before
    // the multiplication.
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(params.validityDays) * 86400L);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    const std::pair<const char*, const std::string*> fields[] = {
        {"C", &params.C}, {"ST", &params.ST}, {"L", &params.L}, {"O", &params.O},
        {"OU", &params.OU}, {"CN", &params.CN}, {"emailAddress", &params.emailAddress}};
    for (const auto& [field, value] : fields) {
        if (value->empty()) continue;
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value->c_str()),
                                   -1, -1, 0);
    }
    // Issuer equals subject because the certificate is signed with its own key.
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) <= 0) {
        X509_free(cert);
        throw std::runtime_error("X509_sign failed");
    }
    return cert;
}

bool writePemFiles(X509* cert, EVP_PKEY* key, const fs::path& certPath, const fs::path& keyPath) {
    std::string certPem = pemOf([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)) == 1; }, cert);
    std::string keyPem = pemOf(
        [](BIO* b, void* o) {
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        },
        key);
    // Both texts are built before anything is written, so a serialisation failure leaves the old
    // files untouched.
    if (certPem.empty() || keyPem.empty()) return false;
    // The key first: a certificate never stands beside a key it does not match
    // for longer than one rename.
    if (!platform::writeFileAtomic(keyPath, keyPem, 0600)) return false;
    return platform::writeFileAtomic(certPath, certPem, 0644);
}

bool generateCertificate(const fs::path& certPath, const fs::path& keyPath, const CertificateParams& params,
                         const CertificateErrorSink& onError) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    X509* cert = nullptr;
    try {
        ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        if (!ctx) throw std::runtime_error("EVP_PKEY_CTX_new_id failed");
        if (EVP_PKEY_keygen_init(ctx) <= 0) throw std::runtime_error("EVP_PKEY_keygen_init failed");
        if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, params.keyBits) <= 0)
            throw std::runtime_error("EVP_PKEY_CTX_set_rsa_keygen_bits failed");
        if (EVP_PKEY_keygen(ctx, &key) <= 0) throw std::runtime_error("EVP_PKEY_keygen failed");
        EVP_PKEY_CTX_free(ctx);
        ctx = nullptr;
        cert = createSelfSignedCertificate(key, params);
    } catch (const std::runtime_error& e) {
        if (onError) {
            // The const_cast only carries the sink through OpenSSL's void* argument;
            // passOpenSslError reads it back as const.
            ERR_print_errors_cb(passOpenSslError, const_cast<CertificateErrorSink*>(&onError));
            onError(std::string("Generate CERTIFICATE Error: ") + e.what());
        }
        // Clears the queue even without a sink, so stale entries do not appear in a later OpenSSL
        // error report.
        ERR_clear_error();
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return false;
    }
    bool ok = writePemFiles(cert, key, certPath, keyPath);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}
