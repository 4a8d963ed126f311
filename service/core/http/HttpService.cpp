#include "service/core/http/HttpService.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/Properties.h"
#include "common/Redact.h"
#include "common/SafeFormat.h"
#include "service/core/settings/AppSettings.h"
#include "service/core/settings/Constants.h"
#include "service/core/http/DownloadProgress.h"
#include "service/core/http/FileUtils.h"
#include "service/core/http/HttpClient.h"
#include "service/core/util/Utils.h"
#include "service/core/log/Logging.h"

namespace fs = std::filesystem;

namespace {

// As many hops as the HTTP library allows by default.
constexpr int kMaxRedirects = 20;

// ---- trust table -----------------------------------------------------------

struct TrustTable {
    std::vector<std::regex> patterns;                    // cloudHostPatterns, in order
    std::array<std::vector<std::string>, 2> cloudCas;    // CA PEMs per row
    std::vector<std::string> extraCas;                   // "tls.extraCaFile", for every other URL
};

std::mutex g_trustMutex;
std::shared_ptr<const TrustTable> g_trust;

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
std::vector<std::string> readCaSetting(const std::string& key) {
    auto& settings = ProgramSettings::instance();
    auto value = settings.get(key);
    if (!value || value->empty()) return {};
    fs::path path = *value;
    if (path.is_relative()) path = settings.file().parent_path() / path;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto certificates = in ? splitCertificates(text.str()) : std::vector<std::string>{};
    if (certificates.empty()) {
        QLOG_CRITICAL << safeFormat("[HTTP] No CA certificate read from {} ({})", path.string(), key);
    }
    return certificates;
}

std::shared_ptr<const TrustTable> trustTable() {
    std::lock_guard<std::mutex> lock(g_trustMutex);
    if (!g_trust) {
        auto table = std::make_shared<TrustTable>();
        for (const auto& pattern : cloudHostPatterns) {
            table->patterns.emplace_back(pattern, std::regex::ECMAScript | std::regex::optimize);
        }
        for (size_t i = 0; i < cloudCaFileKeys.size(); ++i) table->cloudCas[i] = readCaSetting(cloudCaFileKeys[i]);
        table->extraCas = readCaSetting("tls.extraCaFile");
        g_trust = std::move(table);
    }
    return g_trust;
}

// A store holding every certificate of `pems`; null when none could be added.
X509_STORE* buildStore(const std::vector<std::string>& pems) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    int added = 0;
    for (const auto& pem : pems) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (!bio) continue;
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            if (X509_STORE_add_cert(store, cert) == 1) ++added;
            X509_free(cert);
        }
        BIO_free(bio);
    }
    if (added == 0) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

// ---- requests ---------------------------------------------------------------

bool isRedirect(const httplib::Response& response) {
    return response.status > 300 && response.status < 400 && !response.get_header_value("Location").empty();
}

// The absolute URL a Location header points to, seen from `current`; empty
// when it cannot be used.
std::string resolveLocation(const ParsedUrl& from, std::string location) {
    location = location.substr(0, location.find('#'));
    std::string target;
    std::string origin = from.scheme + "://" + from.host + ":" + std::to_string(from.port);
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

struct Exchange {
    std::string method;        // "GET" or "POST"
    httplib::Headers headers;  // sent on every hop (the library's way); a 303 drops them with the body
    std::string body;
    std::string contentType;
    // Download only: called with each final response's headers and body blocks.
    httplib::ResponseHandler onResponse;
    httplib::ContentReceiver onContent;
};

// Sends the request to `url` with `client`, then follows redirects hop by hop,
// each hop with a client (and trust set) made for its own URL.
httplib::Result sendFollowingRedirects(std::shared_ptr<httplib::ClientImpl> client, std::string url,
                                       Exchange exchange, int32_t timeoutMs) {
    for (int hop = 0;; ++hop) {
        ParsedUrl target = parseUrl(url);
        bool redirected = false;
        httplib::Result result = [&] {
            if (exchange.method == "POST") {
                return client->Post(target.path, exchange.headers, exchange.body, exchange.contentType);
            }
            if (!exchange.onContent) return client->Get(target.path, exchange.headers);
            return client->Get(
                target.path, exchange.headers,
                [&](const httplib::Response& response) {
                    redirected = isRedirect(response);
                    return redirected || !exchange.onResponse || exchange.onResponse(response);
                },
                [&](const char* data, size_t length) { return redirected || exchange.onContent(data, length); });
        }();
        if (!result || !isRedirect(*result)) return result;
        if (hop == kMaxRedirects) return httplib::Result(nullptr, httplib::Error::ExceedRedirectCount);
        std::string next = resolveLocation(target, result->get_header_value("Location"));
        if (next.empty()) return httplib::Result(nullptr, httplib::Error::Unknown);
        if (result->status == 303 && exchange.method != "GET") {
            exchange.method = "GET";
            exchange.body.clear();
            exchange.headers.clear();
        }
        url = next;
        client = createHttpClient(url, timeoutMs);
        if (!client) return httplib::Result(nullptr, httplib::Error::Connection);
    }
}

// Headers of get and post: the caller's, the origin marker for the device
// cloud, and the compressed bodies the client can read.
httplib::Headers requestHeaders(const std::string& url, const RequestConfig& config) {
    httplib::Headers headers(config.headers.begin(), config.headers.end());
    if (cloudBaseUrl.empty() || url.find(cloudBaseUrl) != std::string::npos) {
        headers.emplace("X-Client-Origin", "pc-win");
    }
    if (headers.find("Accept-Encoding") == headers.end()) headers.emplace("Accept-Encoding", "gzip, deflate");
    return headers;
}

OperationResponse<std::string> request(const std::string& url, Exchange exchange, const RequestConfig& config) {
    auto client = createHttpClient(url, config.timeoutMs);
    if (!client) return OperationResponse<std::string>(ErrorCode::HTTP_CLIENT_CREATE_FAILED);
    std::string description = exchange.method + " " + redactUrl(url);
    exchange.headers = requestHeaders(url, config);
    auto result = sendFollowingRedirects(std::move(client), url, std::move(exchange), config.timeoutMs);
    return mapHttpResult(result, description);
}

// ---- download ---------------------------------------------------------------

std::mutex g_downloadMutex;

void pushProgress(int32_t percent, int32_t status) {
    nlohmann::json message;
    message["downloadProgress"] = percent;
    message["status"] = status;
    message["topic"] = kDownloadProgressTopic;
    try {
        publishDownloadProgress(message.dump());
    } catch (const std::exception& e) {
        // A failing receiver must not end the download half-way.
        QLOG_CRITICAL << safeFormat("[HTTP] download progress not delivered: {}", e.what());
    }
}

// The Content-Length as a number; 0 (unknown) when absent or not a number.
uint64_t contentLength(const httplib::Response& response) {
    std::string text = response.get_header_value("Content-Length");
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

}  // namespace

ParsedUrl parseUrl(const std::string& url) {
    static const std::regex pattern(R"(^(https?)://([^:/]+)(?::(\d+))?(/.*)?$)", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(url, match, pattern)) throw std::invalid_argument("Invalid URL format: " + url);
    ParsedUrl parsed;
    parsed.scheme = match[1].str();
    parsed.host = match[2].str();
    parsed.path = match[4].matched && !match[4].str().empty() ? match[4].str() : "/";
    if (match[3].matched) {
        parsed.port = std::stoi(match[3].str());
    } else {
        parsed.port = parsed.scheme == "https" ? 443 : 80;
    }
    return parsed;
}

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

std::array<std::vector<std::string>, 2> cloudCaLists() { return trustTable()->cloudCas; }

void reloadCloudTrustTable() {
    std::lock_guard<std::mutex> lock(g_trustMutex);
    g_trust.reset();
}

std::shared_ptr<httplib::ClientImpl> createHttpClient(const std::string& url, int32_t timeoutMs) {
    ParsedUrl parsed = parseUrl(url);
    std::shared_ptr<httplib::ClientImpl> client;
    if (parsed.scheme == "https") {
        auto table = trustTable();
        const std::vector<std::string>* trusted = &table->extraCas;
        for (size_t i = 0; i < table->patterns.size() && i < table->cloudCas.size(); ++i) {
            if (std::regex_search(url, table->patterns[i])) {
                trusted = &table->cloudCas[i];
                break;
            }
        }
        auto ssl = std::make_shared<httplib::SSLClient>(parsed.host, parsed.port);
        if (!ssl->is_valid()) return nullptr;
        // Always verified; the library adds the system's trusted roots to the
        // store and checks the chain and the host name.
        ssl->enable_server_certificate_verification(true);
        if (!trusted->empty()) {
            X509_STORE* store = buildStore(*trusted);
            if (!store) return nullptr;
            ssl->set_ca_cert_store(store);  // owned by the client's SSL context from here on
        }
        client = ssl;
    } else {
        client = std::make_shared<httplib::ClientImpl>(parsed.host, parsed.port);
    }
    // Milliseconds kept, so a time-out below one second is not zero.
    int32_t ms = std::max<int32_t>(timeoutMs, 0);
    time_t sec = ms / 1000;
    time_t usec = static_cast<time_t>(ms % 1000) * 1000;
    client->set_connection_timeout(sec, usec);
    client->set_read_timeout(sec, usec);
    client->set_write_timeout(sec, usec);
    client->set_follow_location(false);
    client->set_keep_alive(false);
    return client;
}

OperationResponse<std::string> mapHttpResult(const httplib::Result& result, const std::string& description) {
    if (!result) {
        switch (result.error()) {
            case httplib::Error::Connection: return OperationResponse<std::string>(ErrorCode::HTTP_CLIENT_CREATE_FAILED);
            case httplib::Error::Read: return OperationResponse<std::string>(ErrorCode::REQUEST_TIMEOUT);
            default: return OperationResponse<std::string>(ErrorCode::HTTP_CLIENT_CREATE_FAILED.code, "Request failed: " + description);
        }
    }
    if (result->status == 200) return makeSuccessResponse(result->body);
    if (result->status == 401) return OperationResponse<std::string>(401, "Unauthorized");
    return OperationResponse<std::string>(result->status, "HTTP Error: " + std::to_string(result->status));
}

uint64_t maxInstallerBytes() {
    auto value = ProgramSettings::instance().get(std::string(kMaxInstallerBytesKey));
    if (!value || value->empty()) return kDefaultMaxInstallerBytes;
    uint64_t limit = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), limit);
    if (ec != std::errc() || end != value->data() + value->size() || limit == 0) {
        QLOG_CRITICAL << safeFormat("[HTTP] {} is not a positive number; using {}", kMaxInstallerBytesKey,
                                    kDefaultMaxInstallerBytes);
        return kDefaultMaxInstallerBytes;
    }
    return limit;
}

OperationResponse<std::string> HttpService::get(const std::string& url, const RequestConfig& config) {
    Exchange exchange;
    exchange.method = "GET";
    if (config.maxBodyBytes == 0) return request(url, std::move(exchange), config);

    // Bounded: the body is collected here and the transfer ends once it is
    // known to be too large, on the Content-Length or on the bytes themselves.
    const uint64_t limit = config.maxBodyBytes;
    std::string body;
    bool tooLarge = false;
    exchange.onResponse = [&](const httplib::Response& response) {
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

OperationResponse<std::string> HttpService::post(const std::string& url, const std::string& body,
                                                 const RequestConfig& config) {
    Exchange exchange;
    exchange.method = "POST";
    exchange.body = body;
    exchange.contentType = config.contentType;
    return request(url, std::move(exchange), config);
}

OperationResponse<FileData> HttpService::downloadSoftware(const std::string& url, const std::string& folderName,
                                                          const std::string& fileName, const RequestConfig& config) {
    std::unique_lock<std::mutex> lock(g_downloadMutex, std::try_to_lock);
    if (!lock.owns_lock()) return OperationResponse<FileData>(ErrorCode::RESOURCE_BUSY);

    auto client = createHttpClient(url, config.timeoutMs);
    if (!client) return OperationResponse<FileData>(ErrorCode::HTTP_CLIENT_CREATE_FAILED);
    const OperationResponse<FileData> failed(ErrorCode::HTTP_CLIENT_CREATE_FAILED.code, "Download failed");
    const std::string relativeFile = folderName + "//" + fileName;
    const uint64_t limit = maxInstallerBytes();
    bool finalPushed = false;

    try {
        fs::path folder = programFolder() / makeFilesPath() / folderName;
        fs::create_directories(folder);
        fs::path file = folder / fileName;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out.is_open()) {
            QLOG_CRITICAL << safeFormat("[HTTP] Cannot open file: {}", file.string());
            // The web application learns the outcome only from the pushes.
            pushProgress(100, 2);
            return OperationResponse<FileData>(ErrorCode::HTTP_CLIENT_CREATE_FAILED.code, "Failed to open file");
        }

        uint64_t received = 0;
        uint64_t total = 0;
        bool tooLarge = false;
        bool firstResponse = true;
        Exchange exchange;
        exchange.method = "GET";
        exchange.onResponse = [&](const httplib::Response& response) {
            QLOG_CRITICAL << safeFormat("[HTTP] downloadSoftware http code: {}", response.status);
            if (firstResponse) {
                // Without a usable Content-Length the size stays unknown (0) and
                // the body arrives without percentage messages.
                total = contentLength(response);
                firstResponse = false;
                QLOG_CRITICAL << safeFormat("[HTTP] downloadSoftware total size : {}", total);
            }
            if (total > limit) {
                QLOG_CRITICAL << safeFormat("[HTTP] downloadSoftware refused: {} bytes exceed the limit of {}", total,
                                            limit);
                tooLarge = true;
                return false;
            }
            return true;
        };
        exchange.onContent = [&](const char* data, size_t length) {
            if (length > limit - received) {
                QLOG_CRITICAL << safeFormat("[HTTP] downloadSoftware refused: body exceeds the limit of {}", limit);
                tooLarge = true;
                return false;
            }
            out.write(data, static_cast<std::streamsize>(length));
            if (!out) return false;  // a failed write ends the transfer as failed
            received += length;
            if (total != 0) pushProgress(static_cast<int32_t>(received * 100 / total), 0);
            return true;
        };
        auto result = sendFollowingRedirects(std::move(client), url, std::move(exchange), config.timeoutMs);
        out.close();

        std::string digest = calculateFileMD5(file);
        std::string expected = AppSettings::getInstance().installerMd5();
        // An unreadable file never passes, whatever the expected value.
        if (!tooLarge && !digest.empty() && equalsIgnoreCase(digest, expected)) {
            finalPushed = true;
            pushProgress(100, 1);
        } else {
            removeUpgradeFile(relativeFile);
            finalPushed = true;
            pushProgress(100, 2);
        }
        if (!tooLarge && result && result->status == 200) return OperationResponse<FileData>(0, ErrorCode::SUCCESS.message);
        return failed;
    } catch (const fs::filesystem_error& e) {
        QLOG_CRITICAL << safeFormat("[HTTP] Filesystem error: {}", e.what());
    } catch (const std::exception& e) {
        QLOG_CRITICAL << safeFormat("[HTTP] General error: {}", e.what());
    } catch (...) {
        QLOG_CRITICAL << "[HTTP] General error: unknown exception";
    }
    if (!finalPushed) {
        removeUpgradeFile(relativeFile);
        pushProgress(100, 2);
    }
    return failed;
}
