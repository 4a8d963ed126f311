#pragma once
// The stand-in cloud (testbed/cloud_control.py) with certificates it makes and
// the keys of a settings file, and a settings file of the test's own that is
// that one trusting the stand-in's CA.
//
//   TrustedCloudOptions o;
//   o.folder = dir.path();
//   o.keysFrom = testsupport::shippedSettingsFile();
//   o.scenario = dir.path() / "cloud.json";
//   o.settingsFile = dir.path() / "QuonService.properties";
//   std::string base = testsupport::startTrustedCloud(cloud, o);   // https://127.0.0.1:PORT
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

class StandIn;

namespace testsupport {

struct TrustedCloudOptions {
    std::filesystem::path folder;        // the stand-in's certificates go to <folder>/certs
    std::filesystem::path keysFrom;      // the settings whose keys the stand-in checks
    std::filesystem::path scenario;      // its scenario file
    std::filesystem::path settingsFile;  // written: keysFrom with tls.extraCaFile=<the CA> and `settings`
    // Keys whose lines of keysFrom are replaced by these values.
    std::vector<std::pair<std::string, std::string>> settings;
    int lifetimeSeconds = 60;
};

// Starts `cloud` and writes the settings file; answers the stand-in's base URL.
// Throws std::runtime_error with the stand-in's errors when it reports no CA
// or no port in time.
std::string startTrustedCloud(StandIn& cloud, const TrustedCloudOptions& options);

}  // namespace testsupport
