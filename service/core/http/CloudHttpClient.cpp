#include "service/core/http/CloudHttpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/Crypto.h"
#include "common/Integers.h"
#include "common/Properties.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "service/core/http/DownloadProgress.h"
#include "service/core/http/FileUtils.h"
#include "service/core/http/HttpClient.h"
#include "service/core/util/Utils.h"
#include "platform/FileIo.h"
#include "service/core/log/Logging.h"
#include "service/core/settings/ServiceSettings.h"

namespace fs = std::filesystem;

namespace {

// At most this many redirects are followed.
constexpr int kMaxRedirects = 20;

// ---- trust table -----------------------------------------------------------

}  // namespace

struct CloudHttpClient::TrustTable {
    std::vector<std::regex> patterns;                  // cloudHostPatterns, in order
    std::array<std::vector<std::string>, 2> cloudCas;  // CA PEMs per row
    std::vector<std::string> extraCas;                 // "tls.extraCaFile", for every other URL
};

namespace {

using TrustTable = CloudHttpClient::TrustTable;
// The client's trust table, read when an https URL first needs it.
using TrustSource = std::function<std::shared_ptr<const TrustTable>()>;

// Every certificate in `pem`, each as its own PEM text; empty when none parses.
std::vector<std::string> splitCertificates(const std::string& pem) {
    std::vector<std::string> out;
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!in) return out;
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
        BIO* mem = BIO_new(BIO_s_mem());
        if (mem && PEM_write_bio_X509(mem, cert) == 1) {
            char* data = nullptr;
            long n = BIO_get_mem_data(mem, &data);
            out.emplace_back(data, static_cast<size_t>(n));
        }
        BIO_free(mem);
        X509_free(cert);
    }
    BIO_free(in);
    return out;
}

// The certificates of the PEM file the setting `key` names (relative to the
// settings file's folder); none when the key is empty or missing.
std::vector<std::string> readCaSetting(ProgramSettings& settings, const std::string& key) {
    auto value = settings.get(key);
    if (!value || value->empty()) return {};
    fs::path path = *value;
    if (path.is_relative()) path = settings.file().parent_path() / path;
    auto text = platform::readFile(path);
    auto certificates = text ? splitCertificates(*text) : std::vector<std::string>{};
    if (certificates.empty()) {
        QLOG_CRITICAL << safeFormat("[HTTP] No CA certificate read from {} ({})", qlog::logCut(path.string()), key);
    }
    return certificates;
}

// ---- requests ---------------------------------------------------------------

std::string lowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isRedirect(const HttpResponse& response) {
    return response.status > 300 && response.status < 400 && !response.header("Location").empty();
}

// The absolute URL a Location header points to, seen from `current`; empty
// when it cannot be used.
std::string resolveLocation(const ParsedUrl& from, std::string location) {
    location = location.substr(0, location.find('#'));
    std::string target;
    std::string origin = from.scheme + "://" + from.host + ":" + std::to_string(from.port);
    // An absolute address names its scheme (letters first): only http and
    // https are followed, written in any case.
    std::size_t schemeEnd = location.find(':');
    bool absolute = schemeEnd != std::string::npos && schemeEnd > 0 &&
                    std::isalpha(static_cast<unsigned char>(location[0])) &&
                    std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(schemeEnd),
                                [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
    if (absolute) {
        std::string scheme = lowerAscii(location.substr(0, schemeEnd));
        if (scheme != "http" && scheme != "https") return {};
        location = scheme + location.substr(schemeEnd);
    }
    if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) {
        target = location;
    } else if (location.rfind("//", 0) == 0) {
        target = from.scheme + ":" + location;
    } else if (location.rfind('/', 0) == 0) {
        target = origin + location;
    } else {
        std::string base = from.path.substr(0, from.path.find('?'));
        target = origin + base.substr(0, base.rfind('/') + 1) + location;
    }
    try {
        parseUrl(target);
    } catch (const std::exception&) {
        return {};
    }
    return target;
}

// The numeric addresses `host` resolves to, in getaddrinfo's order.
std::vector<std::string> systemResolve(const std::string& host) {
    std::vector<std::string> addresses;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return addresses;
    for (addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (raw && inet_ntop(a->ai_family, raw, text, sizeof text)) addresses.emplace_back(text);
    }
    freeaddrinfo(found);
    return addresses;
}

// Why a hop to `target` is refused for an address the cloud named; empty when
// it may go ahead, with `checked` set to the addresses it may connect to, in
// the resolver's order.
std::string refusalOf(const CloudHttpClient& client, const ParsedUrl& target, std::vector<std::string>& checked,
                      const HostResolver& resolve) {
    checked.clear();
    if (target.scheme != "https") return "not https";
    const auto own = client.cloudEndpointHosts();
    const bool cloudHost = std::find(own.begin(), own.end(), lowerAscii(target.host)) != own.end();
    auto addresses = resolve(target.host);
    if (addresses.empty()) return "cannot resolve the host";
    // One internal address among public ones is enough: the name may be rebound.
    if (!cloudHost && std::any_of(addresses.begin(), addresses.end(), isInternalAddress))
        return "the host resolves to an internal address";
    checked = std::move(addresses);
    return {};
}

struct Exchange {
    std::string method;   // "GET" or "POST"
    HttpHeaders headers;  // sent on every hop; a 303 drops them with the body
    std::string body;
    std::string contentType;
    // Download only: called with each final response's headers and body blocks.
    HttpResponseHandler onResponse;
    HttpContentReceiver onContent;
    bool cloudNamedTarget = false;  // see RequestConfig
    std::string refused;            // set when a hop was refused
    // The client's parts every hop uses.
    const CloudHttpClient* owner = nullptr;
    TrustSource trust;
    HostResolver resolve;
};

std::optional<HttpTarget> makeTarget(const TrustSource& trust, const std::string& url, int32_t timeoutMs);

// Sends the request to `target` (made for `url`), then follows redirects hop
// by hop, each hop with a target (and trust set) made for its own URL. A hop
// refused by the target rules ends it with `exchange.refused` set.
HttpResult sendFollowingRedirects(HttpTarget target, std::string url, Exchange& exchange, int32_t timeoutMs) {
    for (int hop = 0;; ++hop) {
        ParsedUrl parsed = parseUrl(url);
        std::vector<std::string> checked;
        if (exchange.cloudNamedTarget) {
            exchange.refused = refusalOf(*exchange.owner, parsed, checked, exchange.resolve);
            if (!exchange.refused.empty()) return HttpResult::failed(HttpError::Canceled);
        }
        bool redirected = false;
        auto send = [&] {
            HttpRequest request{exchange.method, parsed.path, exchange.headers, {}, {}};
            if (exchange.method == "POST") {
                request.body = exchange.body;
                request.contentType = exchange.contentType;
            }
            if (!exchange.onContent) return sendHttp(target, request);
            return sendHttp(
                target, request,
                [&](const HttpResponse& response) {
                    redirected = isRedirect(response);
                    return redirected || !exchange.onResponse || exchange.onResponse(response);
                },
                [&](const char* data, size_t length) { return redirected || exchange.onContent(data, length); });
        };
        HttpResult result = HttpResult::failed(HttpError::Connection);
        if (checked.empty()) {
            result = send();
        } else {
            // Connected to an address just checked, no second look-up in
            // between; the next one when it cannot be reached.
            for (const std::string& address : checked) {
                target.address = address;
                result = send();
                if (result || result.error != HttpError::Connection) break;
            }
        }
        if (!result || !isRedirect(*result)) return result;
        if (hop == kMaxRedirects) return HttpResult::failed(HttpError::ExceedRedirectCount);
        std::string next = resolveLocation(parsed, result->header("Location"));
        if (next.empty() && exchange.cloudNamedTarget) {
            exchange.refused = "the redirect leads to no https address";
            return HttpResult::failed(HttpError::Canceled);
        }
        if (next.empty()) return HttpResult::failed(HttpError::Unknown);
        if (result->status == 303 && exchange.method != "GET") {
            exchange.method = "GET";
            exchange.body.clear();
            exchange.headers.clear();
        }
        url = next;
        auto made = makeTarget(exchange.trust, url, timeoutMs);
        if (!made) return HttpResult::failed(HttpError::Connection);
        target = std::move(*made);
    }
}

// Headers of get and post: the caller's, the origin marker for the device
// cloud, and the compressed bodies the client can read.
HttpHeaders requestHeaders(const std::string& cloudBaseUrl, const std::string& url, const RequestConfig& config) {
    HttpHeaders headers(config.headers.begin(), config.headers.end());
    if (cloudBaseUrl.empty() || url.find(cloudBaseUrl) != std::string::npos) {
        headers.emplace_back("X-Client-Origin", "pc-win");
    }
    const bool encodingNamed = std::any_of(headers.begin(), headers.end(),
                                           [](const auto& h) { return lowerAscii(h.first) == "accept-encoding"; });
    if (!encodingNamed) headers.emplace_back("Accept-Encoding", "gzip, deflate");
    return headers;
}

OperationResponse<std::string> refusedResponse(const std::string& why) {
    return OperationResponse<std::string>(ErrorCode::HTTP_CLIENT_CREATE_FAILED.code, "Request refused: " + why);
}

OperationResponse<std::string> request(const std::string& url, Exchange exchange, const RequestConfig& config) {
    auto target = makeTarget(exchange.trust, url, config.timeoutMs);
    if (!target) return OperationResponse<std::string>(ErrorCode::HTTP_CLIENT_CREATE_FAILED);
    std::string description = exchange.method + " " + redactUrl(url);
    exchange.headers = requestHeaders(exchange.owner->endpoints().cloudBaseUrl, url, config);
    exchange.cloudNamedTarget = config.cloudNamedTarget;
    auto result = sendFollowingRedirects(std::move(*target), url, exchange, config.timeoutMs);
    if (!exchange.refused.empty()) return refusedResponse(exchange.refused);
    return mapHttpResult(result, description);
}

// ---- download ---------------------------------------------------------------

void pushProgress(const DownloadProgressSink& sink, int32_t percent, int32_t status) {
    nlohmann::json message;
    message["downloadProgress"] = percent;
    message["status"] = status;
    message["topic"] = kDownloadProgressTopic;
    try {
        publishDownloadProgress(sink, message.dump());
    } catch (const std::exception& e) {
        // A failing receiver must not end the download half-way.
        QLOG_CRITICAL << safeFormat("[HTTP] download progress not delivered: {}", qlog::logCut(e.what()));
    }
}

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// <program folder>/files/<name>, reached level by level without following
// links. Each level is made when missing and must belong to this process's
// user (root, for the service) with no write access for group or others
// (taken away when found): nobody else may put or swap a file there.
class InstallerFolder {
public:
    bool open(const fs::path& program, const std::string& name, std::string& problem) {
        std::error_code ignored;
        fs::create_directories(program, ignored);
        UniqueFd base(::open(program.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!base) {
            problem = "cannot open the program folder";
            return false;
        }
        UniqueFd files = openOwn(base.get(), makeFilesPath(), problem);
        if (!files) return false;
        fd_ = openOwn(files.get(), name, problem);
        return static_cast<bool>(fd_);
    }
    int fd() const { return fd_.get(); }
    // A file (or link) of that name goes; a folder stays.
    void removeFile(const std::string& name) const { ::unlinkat(fd_.get(), name.c_str(), 0); }

private:
    static UniqueFd openOwn(int parent, const std::string& name, std::string& problem) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            problem = "not a folder name: " + name;
            return UniqueFd();
        }
        if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
            problem = "cannot make " + name + ": " + std::strerror(errno);
            return UniqueFd();
        }
        UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            problem = name + " is not a folder";
            return UniqueFd();
        }
        if (st.st_uid != ::geteuid()) {
            problem = name + " belongs to another user";
            return UniqueFd();
        }
        if ((st.st_mode & 022) != 0 && ::fchmod(fd.get(), st.st_mode & 0755) != 0) {
            problem = name + " is writable by others and cannot be changed";
            return UniqueFd();
        }
        return fd;
    }

    UniqueFd fd_;
};

// The Content-Length as a number; 0 (unknown) when absent or not a number.
uint64_t contentLength(const HttpResponse& response) {
    return parseInteger<uint64_t>(response.header("Content-Length")).value_or(0);
}

// The file an installer is written to while it is not verified, made anew in
// the folder; none when the installer's own name is taken by what could not
// be removed (a folder).
UniqueFd openPartFile(const InstallerFolder& folder, const std::string& fileName, const std::string& partName) {
    // The earlier installer goes, as a new download replaces it.
    folder.removeFile(fileName);
    folder.removeFile(partName);
    struct stat existing {};
    if (::fstatat(folder.fd(), fileName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return UniqueFd();
    return UniqueFd(
        ::openat(folder.fd(), partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
}

// Writes an installer's body to its part file and hashes it, within the
// limit, telling the progress as it goes.
class InstallerWriter {
public:
    InstallerWriter(int fd, uint64_t limit, const DownloadProgressSink& progress)
        : fd_(fd), limit_(limit), progress_(progress) {
        if (!md5_ || EVP_DigestInit_ex(md5_.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("no MD5 context");
    }

    bool onResponse(const HttpResponse& response) {
        QLOG_CRITICAL << safeFormat("[HTTP] downloadSoftware http code: {}", response.status);
        if (firstResponse_) {
            // Without a usable Content-Length the size stays unknown (0) and
            // the body arrives without percentage messages.
            total_ = contentLength(response);
            firstResponse_ = false;
            QLOG_CRITICAL << safeFormat("[HTTP] downloadSoftware total size : {}", total_);
        }
        if (total_ > limit_) {
            QLOG_CRITICAL << safeFormat("[HTTP] downloadSoftware refused: {} bytes exceed the limit of {}", total_,
                                        limit_);
            tooLarge_ = true;
            return false;
        }
        return true;
    }

    bool onContent(const char* data, size_t length) {
        if (length > limit_ - received_) {
            QLOG_CRITICAL << safeFormat("[HTTP] downloadSoftware refused: body exceeds the limit of {}", limit_);
            tooLarge_ = true;
            return false;
        }
        // A failed write ends the transfer as failed.
        if (!platform::writeAll(fd_, data, length) || EVP_DigestUpdate(md5_.get(), data, length) != 1) {
            writeFailed_ = true;
            return false;
        }
        received_ += length;
        if (total_ != 0) pushProgress(progress_, static_cast<int32_t>(received_ * 100 / total_), 0);
        return true;
    }

    // Whether all that came was written.
    bool whole() const { return !tooLarge_ && !writeFailed_; }

    // The MD5 of what was written, in hex; empty when it cannot be had.
    std::string digest() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(md5_.get(), digest, &length) != 1 || length != 16) return {};
        return crypto::hex(std::string_view(reinterpret_cast<const char*>(digest), length));
    }

private:
    int fd_;
    uint64_t limit_;
    const DownloadProgressSink& progress_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    uint64_t received_ = 0;
    uint64_t total_ = 0;
    bool tooLarge_ = false;
    bool writeFailed_ = false;
    bool firstResponse_ = true;
};

}  // namespace

std::string redactUrl(const std::string& url) {
    static const char* const secretWords[] = {"key", "signature", "token", "secret", "credential", "password", "auth"};
    size_t query = url.find('?');
    if (query == std::string::npos) return url;
    size_t fragment = url.find('#', query);
    std::string out = url.substr(0, query + 1);
    std::string params = url.substr(query + 1, fragment == std::string::npos ? std::string::npos : fragment - query - 1);
    size_t start = 0;
    while (start <= params.size()) {
        size_t amp = params.find('&', start);
        std::string pair = params.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        size_t eq = pair.find('=');
        std::string name = pair.substr(0, eq);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        bool secret = eq != std::string::npos &&
                      std::any_of(std::begin(secretWords), std::end(secretWords),
                                  [&](const char* word) { return name.find(word) != std::string::npos; });
        out += secret ? pair.substr(0, eq + 1) + redact(pair.substr(eq + 1)) : pair;
        if (amp == std::string::npos) break;
        out += '&';
        start = amp + 1;
    }
    if (fragment != std::string::npos) out += url.substr(fragment);
    return out;
}

CloudHttpClient::CloudHttpClient(ProgramSettings& properties, const EnvironmentEndpoints& endpoints,
                                 HostResolver resolver)
    : properties_(properties), endpoints_(endpoints), resolver_(std::move(resolver)) {}

CloudHttpClient::~CloudHttpClient() = default;

std::shared_ptr<const TrustTable> CloudHttpClient::trustTable() {
    std::lock_guard<std::mutex> lock(trustMutex_);
    if (!trust_) {
        auto table = std::make_shared<TrustTable>();
        for (const auto& pattern : cloudHostPatterns) {
            table->patterns.emplace_back(pattern, std::regex::ECMAScript | std::regex::optimize);
        }
        for (size_t i = 0; i < cloudCaFileKeys.size(); ++i) {
            table->cloudCas[i] = readCaSetting(properties_, cloudCaFileKeys[i]);
        }
        table->extraCas = readCaSetting(properties_, "tls.extraCaFile");
        trust_ = std::move(table);
    }
    return trust_;
}

std::vector<std::string> CloudHttpClient::resolveHost(const std::string& host) const {
    return resolver_ ? resolver_(host) : systemResolve(host);
}

bool isUnreachable(int32_t code, const std::string& message) {
    return code == ErrorCode::HTTP_CLIENT_CREATE_FAILED.code && message == ErrorCode::HTTP_CLIENT_CREATE_FAILED.message;
}

bool isInternalAddress(const std::string& ip) {
    auto internalV4 = [](const unsigned char* a) {
        return a[0] == 0 || a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
               (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
    };
    unsigned char a[16];
    if (inet_pton(AF_INET, ip.c_str(), a) == 1) return internalV4(a);
    if (inet_pton(AF_INET6, ip.c_str(), a) != 1) return false;
    static const unsigned char zeros[12] = {};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // ::a.b.c.d and ::ffff:a.b.c.d carry an IPv4 address; :: and ::1 are among the former.
    if (std::memcmp(a, mapped, 12) == 0) return internalV4(a + 12);
    if (std::memcmp(a, zeros, 12) == 0) {
        if (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1) return true;
        return internalV4(a + 12);
    }
    return (a[0] & 0xFE) == 0xFC ||                // unique local fc00::/7
           (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) ||  // link-local fe80::/10
           (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0);    // site-local fec0::/10, private by its old meaning
}

std::vector<std::string> CloudHttpClient::cloudEndpointHosts() const {
    std::vector<std::string> hosts;
    for (const std::string* base :
         {&endpoints_.cloudBaseUrl, &endpoints_.commonDataBaseUrl, &endpoints_.firmwareApiBaseUrl}) {
        std::string authority = hostOfUrl(*base);
        std::string host = lowerAscii(authority.substr(0, authority.find(':')));
        if (!host.empty()) hosts.push_back(std::move(host));
    }
    return hosts;
}

namespace {

// Where a request to the URL goes: its host and port, its time-outs
// (timeoutMs, milliseconds kept, negative taken as 0) and, for https, the trust
// set the URL picks. Throws as parseUrl does; none when no TLS context can be
// made. Redirects are followed hop by hop, so each hop is verified with the
// trust set of its own URL.
std::optional<HttpTarget> makeTarget(const TrustSource& trust, const std::string& url, int32_t timeoutMs) {
    ParsedUrl parsed = parseUrl(url);
    HttpTarget target;
    target.https = parsed.scheme == "https";
    target.host = parsed.host;
    target.port = parsed.port;
    target.timeoutMs = std::max<int32_t>(timeoutMs, 0);
    if (!target.https) return target;
    const auto held = trust();
    const TrustTable& table = *held;
    const std::vector<std::string>* trusted = &table.extraCas;
    for (size_t i = 0; i < table.patterns.size() && i < table.cloudCas.size(); ++i) {
        if (std::regex_search(url, table.patterns[i])) {
            trusted = &table.cloudCas[i];
            break;
        }
    }
    // Always verified, against the row's CAs and the system's trusted roots.
    std::string why;
    target.tls = HttpTls::make(*trusted, why);
    if (!target.tls) {
        // A fault of this machine, not of the server: logged as such (the
        // caller's answer reads like an unreachable server).
        QLOG_CRITICAL << safeFormat("[HTTP] Cannot create the HTTP client for {}: {}", parsed.host, why);
        return std::nullopt;
    }
    return target;
}

}  // namespace

OperationResponse<std::string> mapHttpResult(const HttpResult& result, const std::string& description) {
    if (!result) {
        switch (result.error) {
            case HttpError::Connection: return OperationResponse<std::string>(ErrorCode::HTTP_CLIENT_CREATE_FAILED);
            case HttpError::Read: return OperationResponse<std::string>(ErrorCode::REQUEST_TIMEOUT);
            default: return OperationResponse<std::string>(ErrorCode::HTTP_CLIENT_CREATE_FAILED.code, "Request failed: " + description);
        }
    }
    if (result->status == 200) return makeSuccessResponse(result->body);
    if (result->status == 401) return OperationResponse<std::string>(401, "Unauthorized");
    return OperationResponse<std::string>(result->status, "HTTP Error: " + std::to_string(result->status));
}

uint64_t CloudHttpClient::maxInstallerBytes() const {
    return positiveSetting(properties_, kMaxInstallerBytesKey, kDefaultMaxInstallerBytes, "[HTTP]");
}

OperationResponse<std::string> CloudHttpClient::get(const std::string& url, const RequestConfig& config) {
    Exchange exchange;
    exchange.method = "GET";
    exchange.owner = this;
    exchange.trust = [this] { return trustTable(); };
    exchange.resolve = [this](const std::string& host) { return resolveHost(host); };
    if (config.maxBodyBytes == 0) return request(url, std::move(exchange), config);

    // Bounded: the body is collected here and the transfer ends once it is
    // known to be too large, on the Content-Length or on the bytes themselves.
    const uint64_t limit = config.maxBodyBytes;
    std::string body;
    bool tooLarge = false;
    exchange.onResponse = [&](const HttpResponse& response) {
        body.clear();
        if (contentLength(response) > limit) tooLarge = true;
        return !tooLarge;
    };
    exchange.onContent = [&](const char* data, size_t length) {
        if (length > limit - body.size()) {
            tooLarge = true;
            return false;
        }
        body.append(data, length);
        return true;
    };
    auto answer = request(url, std::move(exchange), config);
    if (tooLarge) {
        return OperationResponse<std::string>(ErrorCode::HTTP_CLIENT_CREATE_FAILED.code,
                                              "Response body exceeds " + std::to_string(limit) + " bytes");
    }
    if (answer.code == 0) answer.data = std::move(body);
    return answer;
}

OperationResponse<std::string> CloudHttpClient::post(const std::string& url, const std::string& body,
                                                     const RequestConfig& config) {
    Exchange exchange;
    exchange.method = "POST";
    exchange.owner = this;
    exchange.trust = [this] { return trustTable(); };
    exchange.resolve = [this](const std::string& host) { return resolveHost(host); };
    exchange.body = body;
    exchange.contentType = config.contentType;
    return request(url, std::move(exchange), config);
}

OperationResponse<FileData> CloudHttpClient::downloadSoftware(const std::string& url, const DownloadTarget& target,
                                                              const RequestConfig& config) {
    std::unique_lock<std::mutex> lock(downloadMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return OperationResponse<FileData>(ErrorCode::RESOURCE_BUSY);
    const std::string& fileName = target.fileName;
    const DownloadProgressSink& progress = target.progress;

    const TrustSource trust = [this] { return trustTable(); };
    auto httpTarget = makeTarget(trust, url, config.timeoutMs);
    if (!httpTarget) return OperationResponse<FileData>(ErrorCode::HTTP_CLIENT_CREATE_FAILED);
    const OperationResponse<FileData> failed(ErrorCode::HTTP_CLIENT_CREATE_FAILED.code, "Download failed");

    // The folders the installer lives in, then the file it is written to while
    // it is not verified; every step below works on these descriptors.
    InstallerFolder folder;
    std::string problem;
    if (!folder.open(target.programFolder, target.folderName, problem)) {
        QLOG_CRITICAL << safeFormat("[HTTP] Cannot use the download folder: {}", qlog::logCut(problem));
        pushProgress(progress, 100, 2);
        return failed;
    }
    const std::string partName = "." + fileName + ".part";
    UniqueFd out = openPartFile(folder, fileName, partName);
    if (!out) {
        QLOG_CRITICAL << safeFormat(
            "[HTTP] Cannot open file: {}",
            qlog::logCut((target.programFolder / makeFilesPath() / target.folderName / fileName).string()));
        pushProgress(progress, 100, 2);
        return OperationResponse<FileData>(ErrorCode::HTTP_CLIENT_CREATE_FAILED.code, "Failed to open file");
    }

    try {
        InstallerWriter writer(out.get(), maxInstallerBytes(), progress);
        Exchange exchange;
        exchange.method = "GET";
        exchange.cloudNamedTarget = true;
        exchange.owner = this;
        exchange.trust = trust;
        exchange.resolve = [this](const std::string& host) { return resolveHost(host); };
        exchange.onResponse = [&](const HttpResponse& response) { return writer.onResponse(response); };
        exchange.onContent = [&](const char* data, size_t length) { return writer.onContent(data, length); };
        auto result = sendFollowingRedirects(std::move(*httpTarget), url, exchange, config.timeoutMs);
        if (!exchange.refused.empty()) {
            QLOG_CRITICAL << safeFormat("[HTTP] downloadSoftware refused: {}", qlog::logCut(exchange.refused));
        }
        // Only a whole 200 answer is an installer; its digest must be the announced one.
        const std::string actual = writer.digest();
        const bool complete = result && result->status == 200 && writer.whole();
        const bool verified = complete && !actual.empty() && equalsIgnoreCase(actual, target.expectedMd5) &&
                              ::fsync(out.get()) == 0 && ::fchmod(out.get(), 0755) == 0 &&
                              ::renameat(folder.fd(), partName.c_str(), folder.fd(), fileName.c_str()) == 0;
        out.reset();
        if (!verified) folder.removeFile(partName);
        pushProgress(progress, 100, verified ? 1 : 2);
        // The transfer's outcome; the digest's reaches the web application in the push.
        if (complete) return OperationResponse<FileData>(0, ErrorCode::SUCCESS.message);
        return failed;
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[HTTP] General error: {}", qlog::logCut(e.what()));
    } catch (...) {
        QLOG_CRITICAL << "[HTTP] General error: unknown exception";
    }
    out.reset();
    folder.removeFile(partName);
    pushProgress(progress, 100, 2);
    return failed;
}
