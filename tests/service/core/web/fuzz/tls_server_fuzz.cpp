// libFuzzer target for the server side of the local servers' TLS (built by
// scripts/checks.d/tls-server-fuzz.sh): raw client bytes, then the end of
// the stream, to a connection of the server's own TLS socket (OpenSSL
// reading and writing the socket through its BIO) set up with the server's
// context and settings, the handshake and then reads. Beyond "no crash": the
// connection ends by itself, and what the server wrote back is whole TLS records.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "service/core/log/Logging.h"
#include "service/core/web/ServerDetail.h"

#include "tests/test_support/FuzzCheck.h"

namespace {

using web::detail::TlsSocket;
namespace net = boost::asio;

std::string pemOf(int (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(bio && write(bio, object) == 1);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

// A throw-away P-256 key and a certificate for "localhost", as the server loads them.
std::shared_ptr<web::ThreadTls> serverTls() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    check(key && cert);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    check(X509_sign(cert, key, EVP_sha256()) > 0);
    const std::string certPem = pemOf([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert);
    const std::string keyPem = pemOf(
        [](BIO* b, void* k) {
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
        },
        key);
    X509_free(cert);
    EVP_PKEY_free(key);
    static web::TlsContextPtr shared = web::makeTlsContext(certPem, keyPem);
    return std::make_shared<web::ThreadTls>(*shared);
}

std::shared_ptr<web::ThreadTls>& tls() {
    static std::shared_ptr<web::ThreadTls> t = serverTls();
    return t;
}

// Whole records: content type 20..24, a length within the limit, all bytes
// there. (The version is not looked at: OpenSSL answers a client that offers
// version 0.0 with an alert of that version.)
bool wholeRecords(const std::string& out) {
    size_t at = 0;
    while (at < out.size()) {
        if (out.size() - at < 5) return false;
        const auto* h = reinterpret_cast<const unsigned char*>(out.data() + at);
        const size_t length = (static_cast<size_t>(h[3]) << 8) | h[4];
        if (h[0] < 20 || h[0] > 24 || length > 16384 + 2048) return false;
        if (out.size() - at - 5 < length) return false;
        at += 5 + length;
    }
    return true;
}

struct Connection {
    TlsSocket stream;
    char buffer[4096];
    bool ended = false;

    explicit Connection(net::ip::tcp::socket&& s) : stream(std::move(s), tls()->get(), tls()->bioMethod(), tls()) {}

    void read() {
        stream.async_read_some(net::buffer(buffer), [this](boost::system::error_code ec, std::size_t) {
            if (ec) {
                ended = true;
                stream.close();
                return;
            }
            read();
        });
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qlog::logger::setLogLevel(qlog::LogLevel::Critical);
    tls();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    // The client's bytes and its end of the stream wait in the socket (the
    // input is at most a few hundred KiB, the socket's buffer holds it).
    int room = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    for (size_t sent = 0; sent < size;) {
        ssize_t n = send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        check(n > 0);
        sent += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);
    {
        net::io_context ioc{1};
        net::ip::tcp::socket socket(ioc);
        socket.assign(net::ip::tcp::v4(), pair[0]);
        Connection c(std::move(socket));
        c.stream.async_handshake(net::ssl::stream_base::server, [&c](boost::system::error_code ec) {
            if (ec) {
                c.ended = true;
                c.stream.close();
                return;
            }
            c.read();
        });
        ioc.run_for(std::chrono::seconds(5));
        check(c.ended);
    }
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = recv(pair[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) out.append(chunk, static_cast<size_t>(n));
    close(pair[1]);
    check(wholeRecords(out));
    return 0;
}
