#pragma once
// The building blocks of CloudHttpClient: one HTTP/1.1 exchange over a fresh
// connection (TLS for https, always verified), on Beast, OpenSSL and zlib.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // as received, in order
    std::string body;     // decompressed; empty when a content receiver took it
    // The first value of the header `name` (any letter case); empty when absent.
    std::string header(std::string_view name) const;
};

enum class HttpError {
    Success,
    Connection,  // the name did not resolve, or no address accepted the connection in time
    Tls,         // the TLS handshake failed, the server's certificate or name not trusted among the causes
    Write,       // the request could not be sent in time
    Read,        // no whole answer came in time: closed, stalled, malformed or not decompressible
    Canceled,    // a receiver of the answer ended it
    ExceedRedirectCount,
    Unknown,
};

struct [[nodiscard]] HttpResult {
    HttpError error = HttpError::Unknown;
    std::optional<HttpResponse> response;  // set on Success

    static HttpResult failed(HttpError e) { return HttpResult{e, std::nullopt}; }
    explicit operator bool() const { return error == HttpError::Success && response.has_value(); }
    const HttpResponse* operator->() const { return &*response; }
    const HttpResponse& operator*() const { return *response; }
};

// The trust of https connections: the CA certificates given (PEM texts) plus
// the system's trusted roots.
class HttpTls {
public:
    // Null, with `why` set, when none of `caPems` can be read or no TLS
    // context can be made; an empty list trusts the system's roots only.
    static std::shared_ptr<HttpTls> make(const std::vector<std::string>& caPems, std::string& why);
    ~HttpTls();
    HttpTls(const HttpTls&) = delete;
    HttpTls& operator=(const HttpTls&) = delete;

    struct Context;
    Context& context() const { return *context_; }

private:
    explicit HttpTls(std::unique_ptr<Context> context);
    std::unique_ptr<Context> context_;
};

// Where one exchange goes.
struct HttpTarget {
    bool https = false;
    std::string host;  // a name or a numeric address (IPv6 without brackets)
    int32_t port = 0;
    // A numeric address to connect to instead of looking the host up; the
    // host still names the server (Host header, TLS name and its check).
    std::string address;
    std::shared_ptr<HttpTls> tls;  // required for https
    int32_t timeoutMs = 10000;     // connect (per address), TLS handshake, send, and each read
};

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string target;  // path and query; a fragment is not sent
    HttpHeaders headers;
    std::string body;         // POST only
    std::string contentType;  // POST only
};

// Streamed answers: the headers first (false ends the exchange as Canceled),
// then the decompressed body in blocks (false likewise). Without a content
// receiver the body is collected in the result.
using HttpResponseHandler = std::function<bool(const HttpResponse& headersOnly)>;
using HttpContentReceiver = std::function<bool(const char* data, size_t length)>;

// Sends `request` to `target` over a new connection (Connection: close) and
// reads the answer; gzip and deflate bodies are decompressed.
HttpResult sendHttp(const HttpTarget& target, const HttpRequest& request,
                    const HttpResponseHandler& onResponse = {}, const HttpContentReceiver& onContent = {});

