#pragma once
// The building blocks of HttpService on cpp-httplib (OpenSSL and zlib).
#include <httplib.h>

#include <memory>
#include <string>

#include "service/core/http/HttpService.h"

// A client for the URL's scheme, host and port, with its time-outs set to
// timeoutMs (milliseconds kept, negative taken as 0) and the trust set chosen
// by the URL. Throws as parseUrl does; null when no client can be made.
// Redirects are followed by HttpService itself, hop by hop, so each hop is
// verified with the trust set of its own URL.
std::shared_ptr<httplib::ClientImpl> createHttpClient(const std::string& url, int32_t timeoutMs);

// Turns the outcome of one request into a result: connection failure
// -1100013 "Failed to create HTTP client"; read failure or read time-out
// -1100014 "Request timeout"; any other library error -1100013 "Request
// failed: <description>"; 200 the body; 401 "Unauthorized"; any other status
// that status with "HTTP Error: <status>".
OperationResponse<std::string> mapHttpResult(const httplib::Result& result, const std::string& description);
