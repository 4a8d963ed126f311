/*
 * Builds X.509 certificates with OpenSSL: makeCert fills in the common fields, addExtension
 * attaches extensions, and TestCa self-signs a CA whose key then signs each leaf made by issue.
 * Keys and certificates become PEM text through memory BIOs and can be written to files. Every
 * failure goes through check and throws std::runtime_error.
 */
#include "test_support/TestCa.h"

namespace testca {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

namespace {

// Takes ownership of bio: the bytes are copied into the string before BIO_free, so callers must
// not free it again.
std::string memText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

}  // namespace

std::string keyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // On failure the BIO is freed here, as memText is never reached.
    if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        BIO_free(bio);
        check(false, "key PEM");
    }
    return memText(bio);
}

std::string certPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (PEM_write_bio_X509(bio, cert) != 1) {
        BIO_free(bio);
        check(false, "certificate PEM");
    }
    return memText(bio);
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream state is checked after writing, so a path that cannot be opened throws as well.
    check(static_cast<bool>(out), "file write");
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are both set so that "hash" and "keyid" values can compute key
    // identifiers from the certificate and its issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext adds a copy, so the original is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, long serial) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate");
    // Version numbers count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from one hour before creation until two days after it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // With a null issuer the certificate is self-issued: its issuer name is its own subject.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::pair<std::filesystem::path, std::filesystem::path> Leaf::writeFiles(const std::filesystem::path& folder,
                                                                         const std::string& stem) const {
    auto crt = folder / (stem + ".crt");
    auto key = folder / (stem + ".key");
    writeFile(crt, certPem);
    writeFile(key, keyPem);
    return {crt, key};
}

TestCa::TestCa(const std::string& commonName) : key_(newKey()) {
    cert_ = makeCert(commonName, key_.get(), nullptr, 1);
    // The CA is its own issuer here; the subject key identifier is a hash of its public key, which
    // each leaf's authority key identifier "keyid" refers to.
    addExtension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    // Signed last, because any change made after signing would invalidate the signature.
    check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "CA signature");
}

std::string TestCa::certPem() const { return testca::certPem(cert_.get()); }

std::filesystem::path TestCa::writeCert(const std::filesystem::path& path) const {
    writeFile(path, certPem());
    return path;
}

Leaf TestCa::issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses) {
    KeyPtr key = newKey();
    std::string cn = !dnsNames.empty() ? dnsNames.front() : (!ipAddresses.empty() ? ipAddresses.front() : "leaf");
    // serial_ starts at 1, the CA's own serial, so the first leaf gets 2, the next 3.
    CertPtr cert = makeCert(cn, key.get(), cert_.get(), ++serial_);
    std::string san;
    for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    addExtension(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth,clientAuth");
    addExtension(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid");
    if (!san.empty()) addExtension(cert.get(), cert_.get(), NID_subject_alt_name, san);
    // Signed with the CA's key, not the leaf's own.
    check(X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0, "leaf signature");
    return Leaf{testca::certPem(cert.get()), keyPem(key.get())};
}

}  // namespace testca
