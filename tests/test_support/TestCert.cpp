#include "test_support/TestCert.h"

namespace test_cert_detail {

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void addExt(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, as it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test certificate: bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace test_cert_detail

TestCert makeTestCert(const std::string& commonName, long validDays) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("test certificate: key generation failed");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Example: validDays 30 gives validity from 60 s ago to 30 days ahead; -1 gives 2 days back to
    // 1 day back, already expired; 0 ends the validity at the moment of creation.
    X509_gmtime_adj(X509_getm_notBefore(cert), validDays < 0 ? validDays * 2 * 86400L : -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), validDays * 86400L);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    test_cert_detail::addExt(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    test_cert_detail::addExt(cert, NID_basic_constraints, "critical,CA:TRUE");
    test_cert_detail::addExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    if (X509_sign(cert, key, EVP_sha256()) == 0) {
        X509_free(cert);
        EVP_PKEY_free(key);
        throw std::runtime_error("test certificate: signing failed");
    }
    TestCert out;
    BIO* cb = BIO_new(BIO_s_mem());
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, cert);
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.certPem = test_cert_detail::bioText(cb);
    out.keyPem = test_cert_detail::bioText(kb);
    // bioText has already copied the bytes, so the BIOs can be freed now.
    BIO_free(cb);
    BIO_free(kb);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}
