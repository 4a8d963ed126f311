/*
 * Sends one HTTP/1.1 request per call over a fresh TCP connection, wrapped in TLS for https, and
 * drives Beast's asynchronous operations to completion one at a time on a private io_context.
 * sendHttp gets the endpoints, connects to them in turn and, for https, sets the name or address
 * check and runs the handshake. It then hands the stream to exchange, which writes the message
 * built by makeRequest, reads the header and reads the body into a fixed block. Each block goes
 * through an Inflater when the Content-Encoding calls for one, then to the caller's content
 * receiver or into the response body. HttpTls carries the OpenSSL client context whose store holds
 * the given PEM certificates plus the system roots.
 */
#include "service/core/http/HttpClient.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Defined only in this file, so the header can name the context without including Boost or
// OpenSSL.
struct HttpTls::Context {
    net::ssl::context ssl{net::ssl::context::tls_client};
};

HttpTls::HttpTls(std::unique_ptr<Context> context) : context_(std::move(context)) {}
HttpTls::~HttpTls() = default;

namespace {

// A store holding every certificate of `pems`; null when none could be added.
X509_STORE* buildStore(const std::vector<std::string>& pems) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    int added = 0;
    for (const auto& pem : pems) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (!bio) continue;
        // Reads every certificate in one PEM text in turn, so a bundle adds all of them; reading
        // stops at the end of the text or at the first block that is not a certificate.
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            // The store takes its own reference, so the local one is freed either way; a failed
            // add is simply not counted.
            if (X509_STORE_add_cert(store, cert) == 1) ++added;
            X509_free(cert);
        }
        BIO_free(bio);
    }
    // Returns null rather than an empty store, so the caller can report that nothing readable was
    // given.
    if (added == 0) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

// Runs one asynchronous operation of `ioc` to its end and answers its outcome.
template <class Start>
error_code runToEnd(net::io_context& ioc, Start&& start) {
    // Stays operation_aborted if run returns without the handler having been called.
    error_code result = net::error::operation_aborted;
    // The handler records only the error; any byte count is dropped.
    start([&result](error_code ec, auto&&...) { result = ec; });
    // The context stops once the previous run has no work left; without restart this run would
    // return at once.
    ioc.restart();
    ioc.run();
    return result;
}

// Decompresses a gzip or zlib ("deflate") body block by block.
class Inflater {
public:
    // A window of 15 + 32 makes zlib detect a gzip or a zlib header by itself, so one stream
    // serves both.
    Inflater() { ok_ = inflateInit2(&z_, 15 + 32) == Z_OK; }
    ~Inflater() {
        if (ok_) inflateEnd(&z_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Hands the decompressed bytes of `data` to `sink`. Failed: the block is no
    // such data (failed_ set) or the sink said stop.
    template <class Sink>
    bool feed(const char* data, size_t length, Sink&& sink) {
        // When initialisation failed, every feed fails and marks failed_.
        if (!ok_) return failed_ = true, false;
        if (ended_) return true;  // bytes after the end of the stream are not part of it
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        while (length > 0) {
            // avail_in is a uInt, so input is handed over in parts of at most 1 << 30 bytes; a 64
            // KiB block from exchange is a single part.
            const uInt part = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
            z_.avail_in = part;
            length -= part;
            // Until this part is used up and no output is left pending.
            do {
                char out[16384];
                z_.next_out = reinterpret_cast<Bytef*>(out);
                z_.avail_out = sizeof out;
                int r = inflate(&z_, Z_NO_FLUSH);
                if (r == Z_STREAM_END) ended_ = true;
                else if (r == Z_BUF_ERROR) break;  // nothing more without more input
                else if (r != Z_OK) return failed_ = true, false;
                // Output made before Z_STREAM_END is still passed to the sink.
                const size_t made = sizeof out - z_.avail_out;
                if (made > 0 && !sink(out, made)) return false;
            } while (!ended_ && (z_.avail_in > 0 || z_.avail_out == 0));
            // The rest of the input after the end of the stream is dropped.
            if (ended_) return true;
        }
        return true;
    }
    bool failed() const { return failed_; }

private:
    z_stream z_{};
    bool ok_ = false;
    // Once set, later feeds accept their bytes and pass nothing on.
    bool ended_ = false;
    bool failed_ = false;
};

// Trims only spaces and tabs and lowercases byte by byte; " GZip\t" becomes "gzip".
std::string trimmedLower(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // Equal length is checked first, so a name that is only a prefix of a key does not match.
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return true;
    }
    return false;
}

std::string hostHeader(const HttpTarget& target) {
    // A colon marks an IPv6 literal, which gets brackets; the port is appended only when it is not
    // the scheme's usual one, so "::1" over https on 8443 gives "[::1]:8443".
    std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    const int32_t usual = target.https ? 443 : 80;
    if (target.port != usual) host += ":" + std::to_string(target.port);
    return host;
}

http::request<http::string_body> makeRequest(const HttpTarget& target, const HttpRequest& request) {
    // The fragment is cut off: "/a?b#c" is sent as "/a?b"; an empty target becomes "/".
    std::string path = request.target.substr(0, request.target.find('#'));
    if (path.empty()) path = "/";
    http::request<http::string_body> out;
    out.version(11);
    out.method_string(request.method);
    out.target(path);
    out.set(http::field::host, hostHeader(target));
    // insert keeps duplicates, so the caller's headers are added next to Host rather than
    // replacing it.
    for (const auto& [name, value] : request.headers) out.insert(name, value);
    if (!hasHeader(request.headers, "Accept")) out.set(http::field::accept, "*/*");
    // Set after the caller's headers, so it replaces any Connection value they gave.
    out.set(http::field::connection, "close");
    // Only POST carries a body; for other methods the body and content type are left out.
    if (request.method == "POST") {
        if (!request.contentType.empty() && !hasHeader(request.headers, "Content-Type")) {
            out.set(http::field::content_type, request.contentType);
        }
        out.body() = request.body;
        out.content_length(request.body.size());
    }
    return out;
}

// The request on a connected stream, then the answer.
template <class Stream>
HttpResult exchange(net::io_context& ioc, Stream& stream, const HttpTarget& target, const HttpRequest& request,
                    const HttpResponseHandler& onResponse, const HttpContentReceiver& onContent) {
    auto& lowest = beast::get_lowest_layer(stream);
    // A negative time-out counts as zero; the timer is re-armed before each step, so the limit
    // applies per operation, not to the whole exchange.
    const auto timeout = std::chrono::milliseconds(std::max<int32_t>(target.timeoutMs, 0));

    auto message = makeRequest(target, request);
    lowest.expires_after(timeout);
    if (runToEnd(ioc, [&](auto handler) { http::async_write(stream, message, std::move(handler)); })) {
        return HttpResult::failed(HttpError::Write);
    }

    beast::flat_buffer buffer;
    // A buffer_body parser writes the body straight into the caller-supplied block, so the body is
    // never held whole by the parser.
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);  // the callers hold their own limits
    lowest.expires_after(timeout);
    if (runToEnd(ioc, [&](auto handler) { http::async_read_header(stream, buffer, parser, std::move(handler)); })) {
        return HttpResult::failed(HttpError::Read);
    }

    HttpResponse response;
    response.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // The handler sees the status and headers with an empty body; false ends the exchange before
    // any body is read.
    if (onResponse && !onResponse(response)) return HttpResult::failed(HttpError::Canceled);

    auto take = [&](const char* data, size_t length) {
        if (onContent) return onContent(data, length);
        response.body.append(data, length);
        return true;
    };
    // Only a single coding is matched; a value listing several matches none and the body is passed
    // on as received.
    const std::string encoding = trimmedLower(response.header("Content-Encoding"));
    std::optional<Inflater> inflater;
    if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate") inflater.emplace();

    std::vector<char> block(64 * 1024);
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        // The parser is pointed at the whole block before each read; afterwards body().size is the
        // space left, so the bytes read are block size minus that, e.g. 65536 - 61440 = 4096.
        body.data = block.data();
        body.size = block.size();
        lowest.expires_after(timeout);
        error_code ec =
            runToEnd(ioc, [&](auto handler) { http::async_read_some(stream, buffer, parser, std::move(handler)); });
        // need_buffer only means the block is full; the loop hands it on and reads again into the
        // same block.
        if (ec == http::error::need_buffer) ec = {};
        const size_t got = block.size() - parser.get().body().size;
        if (got > 0) {
            const bool kept = inflater ? inflater->feed(block.data(), got, take) : take(block.data(), got);
            // A failed inflater reads as a Read error; otherwise the receiver said stop, which
            // reads as Canceled.
            if (!kept) return HttpResult::failed(inflater && inflater->failed() ? HttpError::Read : HttpError::Canceled);
        }
        if (ec) {
            // A body that runs to the end of the connection may end without
            // TLS's closing message.
            if (ec == net::ssl::error::stream_truncated && parser.need_eof()) {
                error_code ended;
                parser.put_eof(ended);
                if (!ended) break;
            }
            return HttpResult::failed(HttpError::Read);
        }
    }
    return HttpResult{HttpError::Success, std::move(response)};
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The first matching header wins; an absent header and an empty value both give an empty
        // string.
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return {};
}

std::shared_ptr<HttpTls> HttpTls::make(const std::vector<std::string>& caPems, std::string& why) {
    std::unique_ptr<Context> context;
    try {
        // Creating the SSL context can throw, which is reported through `why` instead.
        context = std::make_unique<Context>();
    } catch (const std::exception&) {
        why = "no TLS context";
        return nullptr;
    }
    SSL_CTX* native = context->ssl.native_handle();
    // With no given certificates the context's own default store is kept.
    if (!caPems.empty()) {
        X509_STORE* store = buildStore(caPems);
        if (!store) {
            why = "no trusted CA certificate could be read";
            return nullptr;
        }
        // The context takes ownership of the store and replaces its previous one.
        SSL_CTX_set_cert_store(native, store);  // owned by the context from here on
    }
    // The system's trusted roots join the given ones.
    SSL_CTX_set_default_verify_paths(native);
    // With no callback, the handshake fails whenever the peer's chain does not verify.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<HttpTls>(new HttpTls(std::move(context)));
}

HttpResult sendHttp(const HttpTarget& target, const HttpRequest& request, const HttpResponseHandler& onResponse,
                    const HttpContentReceiver& onContent) {
    // https without a TLS object fails before any connection is tried.
    if (target.https && !target.tls) return HttpResult::failed(HttpError::Tls);
    try {
        // A concurrency hint of one: only the calling thread runs this context.
        net::io_context ioc(1);
        const auto timeout = std::chrono::milliseconds(std::max<int32_t>(target.timeoutMs, 0));
        const auto port = static_cast<unsigned short>(target.port);

        std::vector<tcp::endpoint> endpoints;
        error_code ec;
        // A given address skips name lookup; an unreadable one is a Connection failure.
        if (!target.address.empty()) {
            auto address = net::ip::make_address(target.address, ec);
            if (ec) return HttpResult::failed(HttpError::Connection);
            endpoints.emplace_back(address, port);
        } else {
            tcp::resolver resolver(ioc);
            // The port string is all digits, so numeric_service avoids a service name lookup.
            auto found = resolver.resolve(target.host, std::to_string(port), tcp::resolver::numeric_service, ec);
            if (ec) return HttpResult::failed(HttpError::Connection);
            for (const auto& entry : found) endpoints.push_back(entry.endpoint());
        }

        // Each address in turn, each with the whole time-out.
        auto connect = [&](beast::tcp_stream& lowest) {
            for (const auto& endpoint : endpoints) {
                lowest.expires_after(timeout);
                if (!runToEnd(ioc, [&](auto handler) { lowest.async_connect(endpoint, std::move(handler)); })) {
                    return true;
                }
                // The socket is closed after a failed attempt so the next endpoint starts on a
                // fresh socket.
                lowest.close();
            }
            return false;
        };

        if (!target.https) {
            beast::tcp_stream stream(ioc);
            if (!connect(stream)) return HttpResult::failed(HttpError::Connection);
            return exchange(ioc, stream, target, request, onResponse, onContent);
        }

        // Every https call shares the TLS context held by target.tls.
        beast::ssl_stream<beast::tcp_stream> stream(ioc, target.tls->context().ssl);
        if (!connect(beast::get_lowest_layer(stream))) return HttpResult::failed(HttpError::Connection);
        SSL* ssl = stream.native_handle();
        error_code notIp;
        // An error here means the host is a name rather than a numeric address.
        net::ip::make_address(target.host, notIp);
        const bool named = static_cast<bool>(notIp);
        // The server must prove the name (or address) the URL gave.
        const bool checked = named ? SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 &&
                                         SSL_set1_host(ssl, target.host.c_str()) == 1
                                   : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) == 1;
        if (!checked) return HttpResult::failed(HttpError::Tls);
        beast::get_lowest_layer(stream).expires_after(timeout);
        if (runToEnd(ioc, [&](auto handler) {
                stream.async_handshake(net::ssl::stream_base::client, std::move(handler));
            })) {
            return HttpResult::failed(HttpError::Tls);
        }
        return exchange(ioc, stream, target, request, onResponse, onContent);
    } catch (const std::exception&) {
        return HttpResult::failed(HttpError::Unknown);
    }
}
