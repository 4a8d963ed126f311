#pragma once
// The building blocks of CloudHttpClient on cpp-httplib (OpenSSL and zlib).
#include <httplib.h>

#include <string>

#include "service/core/http/CloudHttpClient.h"

// Turns the outcome of one request into a result: connection failure
// -1100013 "Failed to create HTTP client"; read failure or read time-out
// -1100014 "Request timeout"; any other library error -1100013 "Request
// failed: <description>"; 200 the body; 401 "Unauthorized"; any other status
// that status with "HTTP Error: <status>".
OperationResponse<std::string> mapHttpResult(const httplib::Result& result, const std::string& description);
