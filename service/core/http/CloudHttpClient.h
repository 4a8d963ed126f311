#pragma once
// The service's client for the maker's cloud and the download URLs it hands
// out. Each call builds a fresh connection for its URL, sends one request
// (following redirects) and answers an OperationResponse instead of throwing
// for HTTP-level failures. Every https request verifies the server: a cloud URL
// against the CA set its trust-table row names plus the system store, any other
// URL against the system store plus the extra CA file of the settings.
//
// One instance owns the trust table (read from its settings at the first https
// request) and the download lock; it may be used from any thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Properties.h"
#include "service/core/http/DownloadProgress.h"
#include "service/core/settings/Constants.h"
#include "service/core/settings/UrlParts.h"
#include "service/core/util/OperationResponse.h"

struct RequestConfig {
    std::map<std::string, std::string> headers;  // sent with get and post
    int32_t timeoutMs = 10000;                   // connect, read and write time-outs each
    std::string contentType = "application/json;charset=UTF-8";  // body type of post
    // Largest body get accepts, in bytes (after decompression); 0: no limit. A
    // larger Content-Length or body ends the request as failed (-1100013
    // "Response body exceeds <n> bytes") without keeping any of it.
    uint64_t maxBodyBytes = 0;
    // For an address the cloud handed out (an icon): every hop must be https,
    // and a host that resolves to a loopback, link-local, private or
    // unspecified address is refused unless it is the host of a configured
    // cloud endpoint (cloudEndpointHosts). Each hop's host is resolved once
    // and the connection goes to an address so found (the next one when one
    // cannot be reached). A refusal answers -1100013 "Request refused: <why>".
    bool cloudNamedTarget = false;
};

// Payload of downloadSoftware: always empty, the bytes go to the target file.
struct FileData {
    std::string text;
    std::vector<uint8_t> bytes;
    std::shared_ptr<void> extra;
};

// Where downloadSoftware puts the installer and what it must be.
struct DownloadTarget {
    std::filesystem::path programFolder;  // the file goes to <programFolder>/files/<folderName>/<fileName>
    std::string folderName;
    std::string fileName;
    std::string expectedMd5;        // the announced digest (letter case does not matter)
    DownloadProgressSink progress;  // receives the progress messages; empty: logged and dropped
};

// Whether an answer of the client says no more than that its server could not
// be reached: no connection came about (the name did not resolve, the
// connection was refused or timed out), -1100013 "Failed to create HTTP
// client". A cloud that is not reachable is an expected state of a client
// machine: callers log it as a warning naming the host (hostOfUrl), while a
// client that could not be made at all is logged where it fails, as critical.
bool isUnreachable(int32_t code, const std::string& message);
template <typename T>
bool isUnreachable(const OperationResponse<T>& answer) {
    return isUnreachable(answer.code, answer.message);
}

// Settings key of the largest installer download accepted, in bytes.
inline constexpr const char* kMaxInstallerBytesKey = "download.maxInstallerBytes";
inline constexpr uint64_t kDefaultMaxInstallerBytes = 512ull << 20;

// Settings keys naming the PEM files of the two CA lists of the cloud trust
// table (row 1: the "i." sub-domain, row 2: the rest of the cloud domain).
inline const std::array<std::string, 2> cloudCaFileKeys = {"cloud.caFile.1", "cloud.caFile.2"};

// The URL with the values of secret-looking query parameters (names holding
// key, signature, token, secret, credential, password or auth) shortened by
// redact(), for texts that reach logs.
std::string redactUrl(const std::string& url);

// True for a numeric IPv4 or IPv6 address that is loopback, link-local,
// private (unique local in IPv6) or unspecified, an IPv4 one also when written
// as IPv6 (mapped or compatible); false for any other text.
bool isInternalAddress(const std::string& ip);

// Turns the outcome of one request (HttpClient.h) into a result: connection
// failure -1100013 "Failed to create HTTP client"; read failure or read
// time-out -1100014 "Request timeout"; any other failure -1100013 "Request
// failed: <description>"; 200 the body; 401 "Unauthorized"; any other status
// that status with "HTTP Error: <status>".
struct HttpResult;
OperationResponse<std::string> mapHttpResult(const HttpResult& result, const std::string& description);

// Resolves a host name to numeric addresses for the checks of cloud-named targets.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;

class CloudHttpClient {
public:
    // CA files, "tls.extraCaFile" and the download limit come from `properties`;
    // the origin marker and the cloud's own hosts from `endpoints`. Both must
    // outlive the client. An empty resolver is the system's (getaddrinfo).
    CloudHttpClient(ProgramSettings& properties, const EnvironmentEndpoints& endpoints, HostResolver resolver = {});
    ~CloudHttpClient();
    CloudHttpClient(const CloudHttpClient&) = delete;
    CloudHttpClient& operator=(const CloudHttpClient&) = delete;

    // Throw as parseUrl does for a URL that is no http(s) URL.
    [[nodiscard]] OperationResponse<std::string> get(const std::string& url, const RequestConfig& config = {});
    [[nodiscard]] OperationResponse<std::string> post(const std::string& url, const std::string& body,
                                                      const RequestConfig& config = {});
    // Downloads the URL's body into the target, pushing progress messages
    // (DownloadProgress.h) and checking the file's MD5 against the expected
    // one. One download at a time: a second call meanwhile answers
    // RESOURCE_BUSY at once. A Content-Length or body above
    // maxInstallerBytes() ends it as failed, with no file left. The URL is held
    // to the rules of RequestConfig::cloudNamedTarget. "files" and its folder
    // belong to this process's user and only it may write them; the body goes
    // to a temporary file of mode 0700 there, which becomes the target (mode
    // 0755) only once the answer was 200 and its MD5 matched. Otherwise no
    // target is left.
    [[nodiscard]] OperationResponse<FileData> downloadSoftware(const std::string& url, const DownloadTarget& target,
                                                               const RequestConfig& config = {});

    // The hosts (lower case, without port) of the configured cloud endpoints:
    // the device cloud, the common-data service and the firmware service.
    std::vector<std::string> cloudEndpointHosts() const;
    // The download limit from the settings; the default when missing or not a
    // positive number.
    uint64_t maxInstallerBytes() const;
    ProgramSettings& properties() const { return properties_; }
    const EnvironmentEndpoints& endpoints() const { return endpoints_; }

    struct TrustTable;  // host patterns and CA lists

private:
    std::shared_ptr<const TrustTable> trustTable();
    std::vector<std::string> resolveHost(const std::string& host) const;

    ProgramSettings& properties_;
    const EnvironmentEndpoints& endpoints_;
    HostResolver resolver_;
    std::mutex trustMutex_;
    std::shared_ptr<const TrustTable> trust_;  // under trustMutex_; read at the first https request
    std::mutex downloadMutex_;
};
