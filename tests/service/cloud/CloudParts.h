#pragma once
// The cloud parts an icon or device-model test builds for itself: the settings
// of one file, the endpoints, the HTTP client and the device-model client.
#include <filesystem>
#include <memory>

#include "common/Properties.h"
#include "service/cloud/DeviceModelService.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/settings/Constants.h"

struct CloudParts {
    CloudParts(const std::filesystem::path& settingsFile, const std::string& commonDataBaseUrl)
        : settings(settingsFile) {
        endpoints.commonDataBaseUrl = commonDataBaseUrl;
    }
    ProgramSettings settings;
    EnvironmentEndpoints endpoints;
    CloudHttpClient http{settings, endpoints};
    DeviceModelService models{http, settings, endpoints};
};
