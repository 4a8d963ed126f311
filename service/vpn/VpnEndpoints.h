#pragma once
// Where the VPN side finds the cloud: asked at each request, so that the
// environment chosen at start-up (or a test's stand-in) applies.
#include <functional>

#include "service/core/settings/Constants.h"

using EndpointsSource = std::function<EnvironmentEndpoints()>;
