#pragma once
// The service's client for the maker's cloud and the download URLs it hands
// out. Each call builds a fresh client for its URL, sends one request
// (following redirects) and answers an OperationResponse instead of throwing
// for HTTP-level failures. Every https request verifies the server: a cloud URL
// against the CA set its trust-table row names plus the system store, any other
// URL against the system store plus the extra CA file of the settings.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

class HttpService {
public:
    static OperationResponse<std::string> get(const std::string& url, const RequestConfig& config = {});
    static OperationResponse<std::string> post(const std::string& url, const std::string& body,
                                               const RequestConfig& config = {});
    // Downloads the URL's body into <program folder>/files/<folderName>/<fileName>,
    // pushing progress messages (DownloadProgress.h) and checking the file's MD5
    // against the expected installer MD5 of AppSettings. One download at a time:
    // a second call meanwhile answers RESOURCE_BUSY at once. A Content-Length
    // or body above maxInstallerBytes() ends it as failed, with no file left.
    // The URL is held to the rules of RequestConfig::cloudNamedTarget. "files"
    // and its folder belong to this process's user and only it may write them;
    // the body goes to a temporary file of mode 0700 there, which becomes the
    // target (mode 0755) only once the answer was 200 and its MD5 matched.
    // Otherwise no target is left.
    static OperationResponse<FileData> downloadSoftware(const std::string& url, const std::string& folderName,
                                                        const std::string& fileName, const RequestConfig& config = {});
};

// Whether an answer of HttpService says no more than that its server could not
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
// The limit from the settings; the default when missing or not a positive number.
uint64_t maxInstallerBytes();

struct ParsedUrl {
    std::string scheme;
    std::string host;
    int32_t port = 0;
    std::string path;  // "/" when the URL has none; query and fragment stay in it
};

// Splits "http(s)://host[:port][/path]". Throws std::invalid_argument
// "Invalid URL format: <url>", or std::out_of_range for a port beyond int32.
ParsedUrl parseUrl(const std::string& url);

// The URL with the values of secret-looking query parameters (names holding
// key, signature, token, secret, credential, password or auth) shortened by
// redact(), for texts that reach logs.
std::string redactUrl(const std::string& url);

// Settings keys naming the PEM files of the two CA lists of the cloud trust
// table (row 1: the "i." sub-domain, row 2: the rest of the cloud domain).
inline const std::array<std::string, 2> cloudCaFileKeys = {"cloud.caFile.1", "cloud.caFile.2"};

// The CA certificates (one PEM text each) of the two rows, read once from the
// files the settings name; a list is empty when its key is empty or missing.
std::array<std::vector<std::string>, 2> cloudCaLists();

// Drops the trust table read from the settings so the next request reads it
// again (the CA files and "tls.extraCaFile"); for tests and configuration reloads.
void reloadCloudTrustTable();

// True for a numeric IPv4 or IPv6 address that is loopback, link-local,
// private (unique local in IPv6) or unspecified, an IPv4 one also when written
// as IPv6 (mapped or compatible); false for any other text.
bool isInternalAddress(const std::string& ip);

// Resolves a host name to numeric addresses for the checks of cloud-named
// targets; tests put their own in place (an empty one restores getaddrinfo).
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;
void setHostResolverForTesting(HostResolver resolver);

// The hosts (lower case, without port) of the configured cloud endpoints: the
// device cloud, the common-data service and the firmware service of the
// selected environment.
std::vector<std::string> cloudEndpointHosts();
