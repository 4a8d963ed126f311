#pragma once
// Transitional: the service runtime will own the cloud HTTP client
// (CloudHttpClient.h). These functions forward to its process instance.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "service/core/http/CloudHttpClient.h"

class HttpService {
public:
    static OperationResponse<std::string> get(const std::string& url, const RequestConfig& config = {});
    static OperationResponse<std::string> post(const std::string& url, const std::string& body,
                                               const RequestConfig& config = {});
};

// The process client's download limit, CA lists and cloud hosts.
uint64_t maxInstallerBytes();
std::array<std::vector<std::string>, 2> cloudCaLists();
std::vector<std::string> cloudEndpointHosts();

// Drops the process client's trust table so that its next request reads it
// again (the CA files and "tls.extraCaFile").
void reloadCloudTrustTable();
