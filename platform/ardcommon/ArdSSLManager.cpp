#include "platform/ardcommon/ArdSSLManager.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "platform/ardcommon/ArdLog.h"

namespace {

constexpr const char* kDefaultPattern = "";  // the context made on first use

bool isAddressLiteral(const std::string& host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool given(const char* s) { return s && *s; }

// OpenSSL works a certificate's extensions out (key identifiers, constraints,
// purposes) on its first use and keeps them in the certificate. Two
// handshakes that get there at the same moment race: the second works them
// out again and replaces them while the first is reading them. So the
// certificates of a context (the trusted ones, and its own with their chain)
// are worked out while the context is made, before any connection shares it.
// (A certificate that OpenSSL reads later from the system's hashed folder,
// one its bundle file lacks, is still worked out at its first use.)
void settleCertificates(SSL_CTX* ctx) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
    if (X509* own = SSL_CTX_get0_certificate(ctx)) X509_check_purpose(own, -1, 0);
    STACK_OF(X509)* chain = nullptr;
    if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1)
        for (int i = 0; i < sk_X509_num(chain); ++i) X509_check_purpose(sk_X509_value(chain, i), -1, 0);
}

std::string lastSslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "unknown error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

}  // namespace

ArdSSLManager::~ArdSSLManager() {
    for (auto& [pattern, ctx] : contexts_) SSL_CTX_free(ctx);
}

SSL_CTX* ArdSSLManager::makeContext(const std::string& extraCa, const char* caFile, const char* certFile,
                                    const char* keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        ArdWLog(0, 2, "%s:%d  system trust store not loaded: %s\n", __func__, __LINE__, lastSslError().c_str());
    }
    auto loadCa = [&](const std::string& file) {
        if (SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) == 1) return true;
        ArdWLog(0, 2, "%s:%d  CA file '%s' not loaded: %s\n", __func__, __LINE__, file.c_str(), lastSslError().c_str());
        return false;
    };
    bool ok = true;
    if (!extraCa.empty()) ok = loadCa(extraCa) && ok;
    if (given(caFile)) ok = loadCa(caFile) && ok;
    if (given(certFile) || given(keyFile)) {
        if (!given(certFile) || !given(keyFile) || SSL_CTX_use_certificate_chain_file(ctx, certFile) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
            ArdWLog(0, 2, "%s:%d  client certificate '%s' / key not usable: %s\n", __func__, __LINE__,
                    certFile ? certFile : "", lastSslError().c_str());
            ok = false;
        }
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    settleCertificates(ctx);
    return ctx;
}

int ArdSSLManager::AddCertificate(const char* hostPattern, const char* caFile, const char* certFile,
                                  const char* keyFile) {
    if (!given(hostPattern)) return -1;
    std::string extraCa;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        extraCa = extraCaFile_;
    }
    SSL_CTX* ctx = makeContext(extraCa, caFile, certFile, keyFile);
    if (!ctx) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    SSL_CTX*& slot = contexts_[hostPattern];
    if (slot) SSL_CTX_free(slot);  // objects made from it keep their own reference
    slot = ctx;
    return 0;
}

SSL_CTX* ArdSSLManager::contextFor(const std::string& host) {
    // Caller holds mutex_.
    if (auto it = contexts_.find(host); it != contexts_.end()) return it->second;
    for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
        if (auto it = contexts_.find("*" + host.substr(dot)); it != contexts_.end()) return it->second;
    }
    if (auto it = contexts_.find("*"); it != contexts_.end()) return it->second;
    if (auto it = contexts_.find(kDefaultPattern); it != contexts_.end()) return it->second;
    SSL_CTX* ctx = makeContext(extraCaFile_, nullptr, nullptr, nullptr);
    if (!ctx) return nullptr;
    contexts_[kDefaultPattern] = ctx;
    return ctx;
}

void ArdSSLManager::SetExtraCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path == extraCaFile_) return;
    extraCaFile_ = path;
    if (auto it = contexts_.find(kDefaultPattern); it != contexts_.end()) {
        SSL_CTX_free(it->second);  // objects made from it keep their own reference
        contexts_.erase(it);
    }
}

SSL* ArdSSLManager::NewSSL(const char* host, SSL_SESSION* session, void* appData) {
    if (!given(host)) return nullptr;
    std::string name(host);
    SSL* ssl = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        SSL_CTX* ctx = contextFor(name);
        if (ctx) ssl = SSL_new(ctx);
    }
    if (!ssl) {
        ArdWLog(0, 2, "%s:%d  no TLS object for '%s': %s\n", __func__, __LINE__, host, lastSslError().c_str());
        return nullptr;
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    bool ok;
    if (isAddressLiteral(name)) {
        // No SNI for an address; the certificate must name the address itself.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
    }
    if (ok && session) ok = SSL_set_session(ssl, session) == 1;
    if (ok && appData) ok = SSL_set_app_data(ssl, appData) == 1;
    if (!ok) {
        ArdWLog(0, 2, "%s:%d  TLS object for '%s' not set up: %s\n", __func__, __LINE__, host, lastSslError().c_str());
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}
