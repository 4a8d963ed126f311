/*
 * Routes the HttpService calls and the free functions to one process-wide CloudHttpClient, made on
 * first use with the program settings and transitionalEndpoints().
 */
#include "service/core/http/HttpService.h"

#include <mutex>

// Transitional: the service runtime will own this instance.
CloudHttpClient& CloudHttpClient::getInstance() {
    // A function-local static is built once, thread-safely, on the first call; its arguments are
    // read only then.
    static CloudHttpClient client(ProgramSettings::instance(), transitionalEndpoints());
    return client;
}

OperationResponse<std::string> HttpService::get(const std::string& url, const RequestConfig& config) {
    return CloudHttpClient::getInstance().get(url, config);
}

OperationResponse<std::string> HttpService::post(const std::string& url, const std::string& body,
                                                 const RequestConfig& config) {
    return CloudHttpClient::getInstance().post(url, body, config);
}

uint64_t maxInstallerBytes() { return CloudHttpClient::getInstance().maxInstallerBytes(); }

std::array<std::vector<std::string>, 2> cloudCaLists() { return CloudHttpClient::getInstance().cloudCaLists(); }

std::vector<std::string> cloudEndpointHosts() { return CloudHttpClient::getInstance().cloudEndpointHosts(); }

void reloadCloudTrustTable() {
    CloudHttpClient& client = CloudHttpClient::getInstance();
    // Holds the client's trust lock so the reset cannot overlap a request that is using the table.
    std::lock_guard<std::mutex> lock(client.trustMutex_);
    client.trust_.reset();
}
