#include "test_support/TrustedCloud.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "test_support/StandIn.h"
#include "test_support/TestCa.h"

namespace testsupport {

std::string startTrustedCloud(StandIn& cloud, const TrustedCloudOptions& o) {
    cloud.start("cloud_control.py", {"--make-certs", (o.folder / "certs").string(), "--keys-from", o.keysFrom.string(),
                                     "--scenario", o.scenario.string()},
                o.lifetimeSeconds);
    auto ca = cloud.waitFor("ca ", std::chrono::seconds(60));
    if (!ca) throw std::runtime_error("stand-in cloud reported no CA: " + cloud.errors());
    int port = cloud.port("listen ");
    if (port == 0) throw std::runtime_error("stand-in cloud reported no port: " + cloud.errors());

    std::vector<std::pair<std::string, std::string>> values{{"tls.extraCaFile", *ca}};
    values.insert(values.end(), o.settings.begin(), o.settings.end());
    // A line is dropped when it starts with "key="; e.g. for tls.extraCaFile,
    // "tls.extraCaFile=/old" goes but "tls.extraCaFileX=1" stays, since the "=" must follow the
    // key at once.
    auto replaced = [&](const std::string& line) {
        for (const auto& kv : values)
            if (line.rfind(kv.first + "=", 0) == 0) return true;
        return false;
    };
    std::ifstream in(o.keysFrom);
    std::string settings;
    for (std::string line; std::getline(in, line);)
        if (!replaced(line)) settings += line + "\n";
    // The new values are appended after all kept lines, in the order of `values`: tls.extraCaFile
    // first, then the test's settings.
    for (const auto& [key, value] : values) settings += key + "=" + value + "\n";
    testca::writeFile(o.settingsFile, settings);
    return "https://127.0.0.1:" + std::to_string(port);
}

}  // namespace testsupport
