#pragma once
// Transitional forwarders to the session token (SessionToken.h).
#include <string>

#include "service/core/identity/SessionToken.h"

// Transitional: the service runtime will own the token. Renews the
// process-wide token (SessionToken::renew).
std::string keepNewSessionToken();
