#pragma once
// Factory of client TLS objects. Every object it makes verifies the server:
// the chain against the system's trusted store plus the extra CA files below,
// and the certificate's name (DNS name, or IP address for an address literal)
// against the host given to NewSSL, which is also sent as SNI.
//
// Extra CA files:
// - the one given to SetExtraCaFile by the owner (the peer agent's engine
//   takes it from its settings), trusted for every host;
// - the CA file given to AddCertificate, trusted for the hosts of its pattern.
//
// Thread-safe. The TLS objects of one context may handshake at the same
// moment: a context is complete before it is used and never changed after.
#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <string>

class ArdSSLManager {
public:
    // One per owner of connections (the peer agent's engine makes its own).
    ArdSSLManager() = default;
    ~ArdSSLManager();
    ArdSSLManager(const ArdSSLManager&) = delete;
    ArdSSLManager& operator=(const ArdSSLManager&) = delete;

    // Builds the TLS context used for hosts matching `hostPattern`: "*" (every
    // host), "*.example.com" (names below example.com) or an exact host name.
    // caFile: extra trusted CA PEM file for those hosts (null or "": none).
    // certFile/keyFile: client certificate chain and key (PEM) presented when
    // the server asks for one (both null or "": none).
    // Replaces an earlier context of the same pattern. Returns 0, or -1 when a
    // file cannot be used (the pattern then keeps its earlier context, if any).
    int AddCertificate(const char* hostPattern, const char* caFile, const char* certFile, const char* keyFile);

    // The extra CA PEM file trusted for every host ("" for none, the start
    // value). Contexts made from now on load it; a changed file drops the
    // default context so that the next connection builds it anew.
    void SetExtraCaFile(const std::string& path);

    // A new client TLS object for a connection to `host` (name or address
    // literal), or null. Context: exact pattern, then the closest "*." pattern,
    // then "*", else a default one made on first use (system store plus the
    // extra CA file). session: a session to resume (may be null);
    // appData: stored with SSL_set_app_data (may be null). Free with SSL_free.
    SSL* NewSSL(const char* host, SSL_SESSION* session, void* appData);

private:
    SSL_CTX* contextFor(const std::string& host);
    SSL_CTX* makeContext(const std::string& extraCa, const char* caFile, const char* certFile, const char* keyFile);

    std::mutex mutex_;
    std::map<std::string, SSL_CTX*> contexts_;  // by pattern; owned
    std::string extraCaFile_;                   // guarded by mutex_
};
