// The WebSocket test client: a non-blocking socket polled against each call's
// deadline, OpenSSL over two memory BIOs (so every byte goes through send/recv
// here, with MSG_NOSIGNAL), and the client side of RFC 6455 framing.
#include "test_support/WsTestClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "test_support/WsFrames.h"

namespace {

using Clock = std::chrono::steady_clock;

// Limit on the buffered response head while its blank line is missing; past it readHead fails with
// "response head too long".
constexpr std::size_t kMaxHead = 64 * 1024;
// Limit of 64 MiB on one frame's payload (readFrame) and on a reassembled message (the
// continuation case of readMessage).
constexpr std::uint64_t kMaxMessage = 64ull * 1024 * 1024;

// Outcome of one transport step. Closed: the peer ended the stream (TCP end of
// file or TLS close_notify); Protocol: the server broke the WebSocket protocol.
enum class Io { Ok, Closed, TimedOut, Failed, Protocol };

// ASCII comparison ignoring case, for header names and tokens, e.g. "Upgrade" and "upgrade";
// different lengths are unequal at once.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// True when the comma-separated header value lists `token` (any case).
bool hasToken(std::string_view value, std::string_view token) {
    // Each pass takes the text up to the next comma, trims spaces and tabs, compares, then drops
    // it with its comma; e.g. "keep-alive, Upgrade" matches "upgrade" on the second item. An empty
    // value gives false.
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (sameName(item, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

std::string base64(const unsigned char* data, std::size_t size) {
    // 16 nonce bytes give 4 * 6 = 24 characters; the string is cut to the length EVP_EncodeBlock
    // returns.
    std::string out(4 * ((size + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more;
        std::uint32_t cp;
        // Lead bytes: C2–DF start two-byte sequences (C0 and C1 could only encode overlong forms),
        // E0–EF three-byte and F0–F4 four-byte; 80–BF as a lead and F5–FF are refused.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // end - p counts the lead byte too, so fewer than more + 1 bytes left fails, e.g. a lone
        // E2 as the last byte.
        if (end - p <= more) return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            // Appends the 6 payload bits of each continuation byte below the lead's bits.
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Refuses overlong three- and four-byte forms (E0 80 80 decodes to 0, below 0x800),
        // anything over U+10FFFF (F4 90 80 80) and UTF-16 surrogates; two-byte overlongs were
        // already excluded by the C2 lower bound.
        if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += more + 1;
    }
    return true;
}

// Close codes a peer may send (RFC 6455 section 7.4): not the reserved ones.
bool validCloseCode(std::uint16_t code) {
    // Accepts 1000–1003, 1007–1013 and 3000 upward; e.g. 1005, 1014 and 2000 are refused.
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1013) return true;
    return code >= 3000;
}

}  // namespace

// All the state of one client connection; each public call of WsTestClient runs on it with its own
// deadline drawn from `timeout`.
struct WsTestClient::Impl {
    std::uint16_t port;
    std::string caPem;
    std::chrono::milliseconds timeout;

    // fd, ctx and ssl are set only between a successful step of connect and the next drop.
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* netIn = nullptr;   // socket bytes for OpenSSL (owned by ssl)
    BIO* netOut = nullptr;  // OpenSSL's bytes for the socket (owned by ssl)
    // readHead, readBody and readFrame all consume from the front of `in`, so bytes after the HTTP
    // head wait there for the first frame.
    std::string in;         // decrypted bytes not parsed yet
    std::string partial;    // fragments of a message not complete yet
    // partialStarted marks a message begun by a text or binary frame whose final fragment has not
    // come; partialBinary keeps that first frame's type for the continuations.
    bool partialStarted = false;
    bool partialBinary = false;
    // True only after a full connect and until drop; every send, read and close checks it first.
    bool upgraded = false;

    int status = 0;
    HeaderList responseHeaders;
    std::string responseBody;

    // The last failure as "what: detail", as lastError answers it.
    std::string error;
    std::string ioError;  // detail of the last Failed or Protocol step
    std::uint16_t closeCode = 0;
    std::string closeReason;
    bool lastBinary = false;

    Impl(std::uint16_t p, std::string ca, std::chrono::milliseconds t) : port(p), caPem(std::move(ca)), timeout(t) {}
    ~Impl() { drop(); }

    // Each call takes a fresh deadline at its start, so all the steps of one call share a single
    // `timeout`.
    Clock::time_point deadline() const { return Clock::now() + timeout; }

    // Always false, so callers can `return fail(...)`.
    bool fail(const std::string& what, const std::string& detail) {
        error = what + ": " + detail;
        return false;
    }
    // Failed and Protocol outcomes take their text from ioError, set by the transport step that
    // failed.
    bool fail(const std::string& what, Io r) {
        return fail(what, r == Io::TimedOut ? std::string("timed out")
                          : r == Io::Closed ? std::string("the connection was ended by the server")
                                            : ioError);
    }

    // Each handle is freed only when set and then cleared, so drop may run repeatedly (connect,
    // failures, destructor). The memory BIOs are freed through SSL_free, as SSL_set_bio gave them
    // to ssl. status, headers, body, closeCode and error stay, so a test can read them after the
    // connection is gone.
    void drop() {
        if (ssl) SSL_free(ssl);  // frees both memory BIOs
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
        ssl = nullptr;
        ctx = nullptr;
        netIn = netOut = nullptr;
        fd = -1;
        in.clear();
        partial.clear();
        partialStarted = false;
        upgraded = false;
    }

    // ---- Transport.

    Io failed(const std::string& detail) {
        ioError = detail;
        return Io::Failed;
    }
    Io errnoFailed(const char* what) { return failed(std::string(what) + ": " + std::strerror(errno)); }

    Io waitFd(short events, Clock::time_point until) {
        for (;;) {
            // Rounding up keeps a remainder under 1 ms from counting as 0 and timing out before a
            // last poll.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return Io::TimedOut;
            pollfd p{fd, events, 0};
            // Capped at INT_MAX since poll takes its timeout as an int.
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
            if (r > 0) return Io::Ok;  // readiness or an error the next call reports
            if (r == 0) return Io::TimedOut;
            // EINTR restarts the wait with whatever time is left.
            if (errno != EINTR) return errnoFailed("poll");
        }
    }

    // Sends what OpenSSL has queued for the peer; what is not sent yet stays
    // queued, so that a time-out never leaves half a record behind.
    Io flush(Clock::time_point until) {
        for (;;) {
            char* data = nullptr;
            // BIO_get_mem_data shows the unsent bytes without removing them; they leave the BIO
            // only once send took them.
            long pending = BIO_get_mem_data(netOut, &data);
            if (pending <= 0) return Io::Ok;
            ssize_t w = ::send(fd, data, static_cast<std::size_t>(pending), MSG_NOSIGNAL);
            if (w > 0) {
                char sent[16384];
                // Drains exactly the w bytes send accepted from the BIO front, in 16 KiB pieces;
                // the rest stays for the next round.
                for (ssize_t left = w; left > 0;) {
                    int n = BIO_read(netOut, sent, static_cast<int>(std::min<ssize_t>(left, sizeof sent)));
                    if (n <= 0) break;
                    left -= n;
                }
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Send buffer full: waits for room until the deadline, then tries again.
                if (Io r = waitFd(POLLOUT, until); r != Io::Ok) return r;
            } else if (errno != EINTR) {
                return errnoFailed("send");
            }
        }
    }

    // Hands the next bytes from the socket to OpenSSL.
    Io receive(Clock::time_point until) {
        char buf[16384];
        for (;;) {
            // Returns after the first non-empty read, so the caller retries its OpenSSL call as
            // soon as new bytes are in netIn.
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                BIO_write(netIn, buf, static_cast<int>(n));
                return Io::Ok;
            }
            // 0 bytes from recv is the server's TCP end of file.
            if (n == 0) return Io::Closed;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (Io r = waitFd(POLLIN, until); r != Io::Ok) return r;
            } else if (errno != EINTR) {
                return errnoFailed("recv");
            }
        }
    }

    // Runs one OpenSSL call until it completes, feeding it socket bytes and
    // sending what it writes; its positive result in *result.
    Io tls(const std::function<int()>& call, int* result, Clock::time_point until) {
        for (;;) {
            // Cleared first so ERR_peek_error below reports this call's error, not one left by an
            // earlier call.
            ERR_clear_error();
            int n = call();
            int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
            unsigned long code = ERR_peek_error();
            // Flushed before the outcome is judged, so a record or alert OpenSSL produced reaches
            // the server even when the call failed.
            if (Io r = flush(until); r != Io::Ok) return r;
            if (n > 0) {
                if (result) *result = n;
                return Io::Ok;
            }
            // OpenSSL needs more bytes: they are fed into netIn and the call repeats.
            if (err == SSL_ERROR_WANT_READ) {
                if (Io r = receive(until); r != Io::Ok) return r;
            } else if (err == SSL_ERROR_WANT_WRITE) {
                continue;  // memory BIO: already flushed
            } else if (err == SSL_ERROR_ZERO_RETURN) {
                // ZERO_RETURN is the server's TLS close_notify.
                return Io::Closed;
            } else {
                char text[256] = "TLS error";
                if (code) ERR_error_string_n(code, text, sizeof text);
                std::string detail = text;
                // Adds the certificate check result, so a failed verification names its reason in
                // the detail.
                long verify = SSL_get_verify_result(ssl);
                if (verify != X509_V_OK) detail += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
                ERR_clear_error();
                return failed(detail);
            }
        }
    }

    Io readMore(Clock::time_point until) {
        char buf[16384];
        int n = 0;
        Io r = tls([&] { return SSL_read(ssl, buf, sizeof buf); }, &n, until);
        // Only the byte count SSL_read reported is appended to `in`.
        if (r == Io::Ok) in.append(buf, static_cast<std::size_t>(n));
        return r;
    }

    Io writeAll(std::string_view bytes, Clock::time_point until) {
        while (!bytes.empty()) {
            int n = 0;
            // Repeats with the rest of `bytes` until SSL_write has taken all of them.
            Io r = tls([&] { return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())); }, &n, until);
            if (r != Io::Ok) return r;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return Io::Ok;
    }

    // ---- Connection set-up.

    bool openTcp() {
        // Non-blocking, so every wait, including the connect itself, goes through waitFd with the
        // call's deadline.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return fail("connect", std::strerror(errno));
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        // EINPROGRESS means the connect goes on in the background: the socket turns writable when
        // it ends, and SO_ERROR tells whether it worked.
        if (errno != EINPROGRESS) return fail("connect", std::strerror(errno));
        if (Io r = waitFd(POLLOUT, deadline()); r != Io::Ok) return fail("connect", r);
        int soError = 0;
        socklen_t len = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) return fail("connect", std::strerror(soError));
        return true;
    }

    bool openTls() {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return fail("TLS handshake", "no TLS context");
        // With an empty caPem no verification mode is set, and the handshake goes on whatever
        // certificate the server shows.
        if (!caPem.empty()) {
            X509_STORE* store = SSL_CTX_get_cert_store(ctx);
            BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
            // Takes every certificate in the PEM text; the failed read at its end leaves an error
            // on the queue, cleared after the loop.
            while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                X509_STORE_add_cert(store, c);
                X509_free(c);
            }
            BIO_free(bio);
            ERR_clear_error();
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        }
        ssl = SSL_new(ctx);
        if (!ssl) return fail("TLS handshake", "no TLS session");
        if (!caPem.empty()) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        netIn = BIO_new(BIO_s_mem());
        netOut = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, netIn, netOut);
        // Marks the session as the client side for SSL_do_handshake.
        SSL_set_connect_state(ssl);
        if (Io r = tls([this] { return SSL_do_handshake(ssl); }, nullptr, deadline()); r != Io::Ok)
            return fail("TLS handshake", r);
        return true;
    }

    // The first field whose name matches in any case; empty when none, so a missing field and an
    // empty one look alike.
    std::string responseHeader(std::string_view name) const {
        for (const auto& [k, v] : responseHeaders)
            if (sameName(k, name)) return v;
        return {};
    }

    // Reads the response head: status line and header fields.
    Io readHead(Clock::time_point until) {
        std::size_t end;
        // Reads until the blank line that ends the head; the size check before each read fails
        // once more than kMaxHead bytes are buffered without it.
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            if (in.size() > kMaxHead) return failed("response head too long");
            if (Io r = readMore(until); r != Io::Ok) return r;
        }
        std::string_view head(in.data(), end);
        std::size_t lineEnd = head.find("\r\n");
        std::string_view statusLine = head.substr(0, lineEnd);
        // Needs at least "HTTP/x.y NNN" (12 characters) with a space at index 8; e.g. "HTTP/1.1
        // 101 Switching Protocols" gives status 101 from characters 9–11.
        if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/" || statusLine[8] != ' ')
            return failed("bad status line");
        status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
        // Fields start after the status line; a head without CRLF is only a status line, with no
        // fields.
        for (std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2; pos < head.size();) {
            std::size_t e = head.find("\r\n", pos);
            if (e == std::string_view::npos) e = head.size();
            std::string_view line = head.substr(pos, e - pos);
            std::size_t colon = line.find(':');
            // Lines without a colon are skipped; names keep their case, values lose surrounding
            // spaces and tabs, and repeated fields are all kept in order.
            if (colon != std::string_view::npos) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
                responseHeaders.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            }
            pos = e + 2;
        }
        // Removes the head with its CRLFCRLF; what follows stays in `in` as the body or the first
        // frames.
        in.erase(0, end + 4);
        return Io::Ok;
    }

    // The body of a refused upgrade: by length, chunked, or up to the end of the stream.
    Io readBody(Clock::time_point until) {
        // 1xx, 204 and 304 answers carry no body.
        if (status / 100 == 1 || status == 204 || status == 304) return Io::Ok;
        if (hasToken(responseHeader("Transfer-Encoding"), "chunked")) {
            for (;;) {
                std::size_t lineEnd;
                while ((lineEnd = in.find("\r\n")) == std::string::npos)
                    if (Io r = readMore(until); r != Io::Ok) return r;
                // Chunk size in hex, e.g. "1a" is 26 bytes; strtoul stops at the first non-hex
                // character. The data is followed by CRLF, hence the wait for size + 2 bytes.
                std::size_t size = std::strtoul(in.substr(0, lineEnd).c_str(), nullptr, 16);
                in.erase(0, lineEnd + 2);
                while (in.size() < size + 2)
                    if (Io r = readMore(until); r != Io::Ok) return r;
                responseBody += in.substr(0, size);
                in.erase(0, size + 2);
                // The zero-size chunk ends the body; its trailing CRLF was erased above.
                if (size == 0) return Io::Ok;  // trailers are not expected here
            }
        }
        std::string length = responseHeader("Content-Length");
        if (!length.empty()) {
            // Waits for exactly Content-Length bytes; anything after them stays in `in`.
            std::size_t size = std::strtoul(length.c_str(), nullptr, 10);
            while (in.size() < size)
                if (Io r = readMore(until); r != Io::Ok) return r;
            responseBody = in.substr(0, size);
            in.erase(0, size);
            return Io::Ok;
        }
        // Neither chunked nor sized: reads until the server ends the stream; Closed there means
        // the body is complete and counts as success, a time-out or failure does not.
        Io r;
        while ((r = readMore(until)) == Io::Ok) {
        }
        responseBody = std::move(in);
        in.clear();
        return r == Io::Closed ? Io::Ok : r;
    }

    bool upgrade(const std::string& target, const HeaderList& extra) {
        // The 16 random bytes, base64-encoded, are the Sec-WebSocket-Key.
        unsigned char nonce[16];
        RAND_bytes(nonce, sizeof nonce);
        HeaderList fields = {{"Host", "127.0.0.1:" + std::to_string(port)},
                             {"Upgrade", "websocket"},
                             {"Connection", "upgrade"},
                             {"Sec-WebSocket-Key", base64(nonce, sizeof nonce)},
                             {"Sec-WebSocket-Version", "13"},
                             {"User-Agent", "quon-ws-test-client"}};
        // A test's header replaces any default of the same name in any case and is appended, so it
        // can override Host or the key; e.g. {"sec-websocket-version", "8"} takes the place of the
        // "13" line.
        for (const auto& [name, value] : extra) {
            fields.erase(std::remove_if(fields.begin(), fields.end(), [&](const auto& f) { return sameName(f.first, name); }),
                         fields.end());
            fields.emplace_back(name, value);
        }
        std::string key;
        std::string request = "GET " + target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : fields) {
            request += name + ": " + value + "\r\n";
            // The key actually sent, which may be the test's own, is what the answer is checked
            // against.
            if (sameName(name, "Sec-WebSocket-Key")) key = value;
        }
        request += "\r\n";

        // One deadline for writing the request and reading the whole answer.
        const auto until = deadline();
        const char* what = "WebSocket handshake";
        if (Io r = writeAll(request, until); r != Io::Ok) return fail(what, r);
        if (Io r = readHead(until); r != Io::Ok) return fail(what, r);
        // A declined upgrade's body is read so body() can show it; status() keeps the code.
        if (status != 101) {
            Io r = readBody(until);
            if (r != Io::Ok) return fail(what, r);
            return fail(what, "upgrade declined with status " + std::to_string(status));
        }
        if (!hasToken(responseHeader("Upgrade"), "websocket")) return fail(what, "no Upgrade: websocket in the answer");
        if (!hasToken(responseHeader("Connection"), "upgrade")) return fail(what, "no Connection: upgrade in the answer");
        // The answer must equal the value wsAcceptKey derives from the key sent.
        if (responseHeader("Sec-WebSocket-Accept") != wsAcceptKey(key)) return fail(what, "wrong Sec-WebSocket-Accept");
        return true;
    }

    // ---- Frames.

    Io sendFrame(std::uint8_t opcode, std::string_view payload, Clock::time_point until) {
        // Client frames always go out whole (fin set) and masked.
        return writeAll(wsFrame(true, opcode, payload, true), until);
    }

    Io protocol(const std::string& detail) {
        ioError = detail;
        return Io::Protocol;
    }

    struct Frame {
        bool fin = false;
        std::uint8_t opcode = 0;
        std::string payload;
    };

    Io readFrame(Frame& f, Clock::time_point until) {
        while (in.size() < 2)
            if (Io r = readMore(until); r != Io::Ok) return r;
        const auto b0 = static_cast<unsigned char>(in[0]);
        const auto b1 = static_cast<unsigned char>(in[1]);
        // The three reserved bits must be zero, as no extension is agreed.
        if (b0 & 0x70) return protocol("reserved bits set");
        // Frames from the server must not be masked.
        if (b1 & 0x80) return protocol("masked frame from the server");
        f.fin = (b0 & 0x80) != 0;
        f.opcode = b0 & 0x0F;
        std::size_t headSize = 2;
        std::uint64_t size = b1 & 0x7F;
        // 126 announces a 16-bit length, 127 a 64-bit one, big-endian after the second byte; e.g.
        // 7E 01 2C is 300 bytes.
        if (size >= 126) {
            const std::size_t extra = size == 126 ? 2 : 8;
            while (in.size() < 2 + extra)
                if (Io r = readMore(until); r != Io::Ok) return r;
            size = 0;
            for (std::size_t i = 0; i < extra; ++i) size = (size << 8) | static_cast<unsigned char>(in[2 + i]);
            headSize += extra;
        }
        // Checked before waiting for the payload, so a huge announced length fails at once instead
        // of being buffered.
        if (size > kMaxMessage) return protocol("frame of " + std::to_string(size) + " bytes");
        // Control frames (opcode 8 and above) must be final and carry at most 125 bytes.
        if (f.opcode >= kWsClose && (!f.fin || size > 125)) return protocol("bad control frame");
        // The frame leaves `in` only once complete; on a time-out its bytes stay buffered for a
        // later call.
        while (in.size() < headSize + size)
            if (Io r = readMore(until); r != Io::Ok) return r;
        f.payload.assign(in, headSize, static_cast<std::size_t>(size));
        in.erase(0, headSize + static_cast<std::size_t>(size));
        return Io::Ok;
    }

    // After the closing handshake: TLS close_notify, then (within the call's
    // time) the server's end of the TCP connection before the socket goes.
    void teardown(Clock::time_point until) {
        ERR_clear_error();
        // Queues close_notify; the flush sends it.
        SSL_shutdown(ssl);
        if (flush(until) == Io::Ok) {
            char buf[4096];
            Io r;
            // Reads and discards until the server's close_notify or end of stream, a failure, or
            // the deadline.
            while ((r = tls([&] { return SSL_read(ssl, buf, sizeof buf); }, nullptr, until)) == Io::Ok) {
            }
        }
        ERR_clear_error();
        drop();
    }

    // A protocol fault of the server's: close 1002 (or 1007 for bad text) on a best-effort basis.
    void failConnection(std::uint16_t code, Clock::time_point until) {
        // The close frame gets at most 200 ms, less when the call's own deadline is nearer; its
        // outcome is ignored and the connection is dropped anyway.
        sendFrame(kWsClose, wsClosePayload(code, {}), std::min(until, Clock::now() + std::chrono::milliseconds(200)));
        drop();
    }

    // The next message by `until`. A message in fragments may span calls: the
    // fragments read so far wait in `partial`. With `quiet`, running out of
    // time keeps the connection (tryRead); otherwise it drops it.
    std::optional<std::string> readMessage(Clock::time_point until, bool quiet) {
        const char* what = "read";
        for (;;) {
            Frame f;
            Io r = readFrame(f, until);
            if (r == Io::Ok) {
                switch (f.opcode) {
                case kWsContinuation:
                    // A continuation is valid only after a text or binary first frame, and only
                    // while the sum stays within kMaxMessage.
                    if (!partialStarted) r = protocol("continuation without a first frame");
                    else if (partial.size() + f.payload.size() > kMaxMessage) r = protocol("message too big");
                    else partial += f.payload;
                    break;
                case kWsText:
                case kWsBinary:
                    // A new data frame inside an unfinished message is a fault; the Protocol
                    // result leads to failConnection below.
                    if (partialStarted) r = protocol("new message inside a fragmented one");
                    partialStarted = true;
                    partialBinary = f.opcode == kWsBinary;
                    partial = std::move(f.payload);
                    break;
                case kWsPing:
                    // A ping is answered with its own payload and reading goes on; tryRead gives
                    // the pong a full fresh deadline, so a short limit does not cut it off.
                    r = sendFrame(kWsPong, f.payload, quiet ? deadline() : until);
                    if (r == Io::Ok) continue;
                    break;
                case kWsPong:
                    continue;
                case kWsClose:
                    // A closing frame ends the read with nullopt; closeCode, closeReason and error
                    // tell why.
                    serverClosed(f.payload, quiet ? deadline() : until);
                    return std::nullopt;
                default:
                    r = protocol("unknown opcode " + std::to_string(f.opcode));
                }
            }
            if (r == Io::Protocol) {
                fail(what, ioError);
                // 1002 is the close code for a protocol error.
                failConnection(1002, until);
                return std::nullopt;
            }
            // With `quiet`, a time-out keeps the connection, the fragments in `partial` and any
            // partial frame bytes in `in` for the next call.
            if (r == Io::TimedOut && quiet) {
                error = "read: nothing within the time given";
                return std::nullopt;
            }
            if (r != Io::Ok) {
                fail(what, r);
                drop();
                return std::nullopt;
            }
            // Not the final fragment: keep reading; a message is returned only with its final
            // frame.
            if (!f.fin) continue;
            std::string message = std::move(partial);
            const bool binary = partialBinary;
            partial.clear();
            partialStarted = false;
            // Text is checked only once the message is whole, so a character split across
            // fragments passes.
            if (!binary && !validUtf8(message)) {
                fail(what, "text message that is no UTF-8");
                failConnection(1007, until);
                return std::nullopt;
            }
            lastBinary = binary;
            return message;
        }
    }

    // The server's closing frame: its code kept, answered, then the connection ends.
    void serverClosed(const std::string& payload, Clock::time_point until) {
        std::uint16_t code = 0;
        std::string reason;
        // An empty payload leaves code 0 and no reason; otherwise the first two bytes are the
        // big-endian code, e.g. 03 E8 'b' 'y' 'e' gives 1000 and "bye".
        if (payload.size() >= 2) {
            code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                              static_cast<unsigned char>(payload[1]));
            reason = payload.substr(2);
        }
        // A one-byte payload, a refused code or a reason that is not UTF-8 gets close 1002.
        if (payload.size() == 1 || (code != 0 && !validCloseCode(code)) || !validUtf8(reason)) {
            fail("read", "bad closing frame");
            failConnection(1002, until);
            return;
        }
        closeCode = code;
        closeReason = reason;
        error = "read: closed by the server with code " + std::to_string(code);
        // Echoes the server's code and reason, then ends TLS and TCP; when the echo fails the
        // connection is dropped at once.
        if (sendFrame(kWsClose, wsClosePayload(code, reason), until) == Io::Ok) teardown(until);
        else drop();
    }

    // Sends the client's close, then reads and discards frames until the server's closing frame;
    // messages arriving in between are lost and the server's code is not kept in closeCode.
    bool clientClose(std::uint16_t code, std::string_view reason) {
        const auto until = deadline();
        const char* what = "close";
        if (Io r = sendFrame(kWsClose, wsClosePayload(code, reason), until); r != Io::Ok) {
            fail(what, r);
            drop();
            return false;
        }
        for (;;) {
            Frame f;
            Io r = readFrame(f, until);
            if (r != Io::Ok) {
                fail(what, r);
                drop();
                return false;
            }
            if (f.opcode == kWsClose) break;  // what came before it is dropped
        }
        teardown(until);
        return true;
    }
};

WsTestClient::WsTestClient(std::uint16_t port, std::string caPem, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(port, std::move(caPem), timeout)) {}

WsTestClient::~WsTestClient() = default;

bool WsTestClient::connect(const std::string& target, const HeaderList& headers) {
    Impl& c = *impl_;
    // Any earlier connection and its answer, close details and error are cleared, so the getters
    // describe only this attempt.
    c.drop();
    c.status = 0;
    c.responseHeaders.clear();
    c.responseBody.clear();
    c.closeCode = 0;
    c.closeReason.clear();
    c.error.clear();
    // The steps run in order and stop at the first failure, whose text stays in `error`; a
    // declined upgrade's status, headers and body stay readable.
    if (!c.openTcp() || !c.openTls() || !c.upgrade(target, headers)) {
        c.drop();
        return false;
    }
    c.upgraded = true;
    return true;
}

bool WsTestClient::connected() const { return impl_->upgraded; }
int WsTestClient::status() const { return impl_->status; }
std::string WsTestClient::header(std::string_view name) const { return impl_->responseHeader(name); }
std::string WsTestClient::body() const { return impl_->responseBody; }
const std::string& WsTestClient::lastError() const { return impl_->error; }

bool WsTestClient::sendText(std::string_view text) {
    if (!impl_->upgraded) return impl_->fail("write", "not connected");
    Io r = impl_->sendFrame(kWsText, text, impl_->deadline());
    // On a time-out the connection is dropped, as part of the frame may already be queued or sent
    // and no later frame could follow it cleanly.
    if (r == Io::TimedOut) impl_->drop();
    // fail runs only when r is not Ok, and returns false.
    return r == Io::Ok || impl_->fail("write", r);
}

bool WsTestClient::sendBinary(std::string_view bytes) {
    if (!impl_->upgraded) return impl_->fail("write", "not connected");
    Io r = impl_->sendFrame(kWsBinary, bytes, impl_->deadline());
    if (r == Io::TimedOut) impl_->drop();
    return r == Io::Ok || impl_->fail("write", r);
}

std::optional<std::string> WsTestClient::read() {
    if (!impl_->upgraded) {
        impl_->fail("read", "not connected");
        return std::nullopt;
    }
    // Uses the full timeout; running out of time drops the connection.
    return impl_->readMessage(impl_->deadline(), false);
}

std::optional<std::string> WsTestClient::tryRead(std::chrono::milliseconds limit) {
    if (!impl_->upgraded) {
        impl_->fail("read", "not connected");
        return std::nullopt;
    }
    // `limit` bounds only this wait; running out of it keeps the connection.
    return impl_->readMessage(Clock::now() + limit, true);
}

bool WsTestClient::lastWasBinary() const { return impl_->lastBinary; }

bool WsTestClient::waitClosed() {
    while (impl_->upgraded) {
        // Messages read meanwhile are discarded; a read that ends in nullopt returns true unless
        // its error says it timed out, e.g. after the server's close.
        if (!read()) return impl_->error.find("timed out") == std::string::npos;
    }
    return true;
}

std::uint16_t WsTestClient::closeCode() const { return impl_->closeCode; }
std::string WsTestClient::closeReason() const { return impl_->closeReason; }

bool WsTestClient::close(std::uint16_t code, std::string_view reason) {
    if (!impl_->upgraded) return impl_->fail("close", "not connected");
    return impl_->clientClose(code, reason);
}

// Ends at once, with no closing frame and no close_notify.
void WsTestClient::drop() { impl_->drop(); }
