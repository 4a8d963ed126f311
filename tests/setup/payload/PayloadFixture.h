#pragma once
// A private test root for the installer's payload steps: temporary, home and
// fonts folders below it, the registry store in folders of its own, and a
// setup context of the test's own.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "setup/common/SetupContext.h"
#include "setup/install/SetupCommands.h"
#include "setup/install/SetupResources.h"
#include "test_support/TempDir.h"
#include "../InstallTestHost.h"

namespace payload_test {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Resources held in memory, keyed "<type>/<id>" or "<type>/<id>/<language>".
class MemoryResources : public ResourceModule {
public:
    std::map<std::string, std::string> items;
    mutable std::vector<uint16_t> asked;

    static std::string key(ResourceType type, uint16_t id) {
        return std::string(type == ResourceType::Html ? "HTML/" : "SETUPFILES/") + std::to_string(id);
    }
    std::optional<ResourceBytes> Find(uint16_t id, ResourceType type, unsigned language) const override {
        asked.push_back(id);
        for (const auto& k : {key(type, id) + "/" + std::to_string(language), key(type, id)}) {
            auto it = items.find(k);
            if (it == items.end()) continue;
            auto held = std::make_shared<std::string>(it->second);
            return ResourceBytes{held->data(), held->size(), held};
        }
        return std::nullopt;
    }
};

class PayloadRoot : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(dir.path());
        ::setenv(platform::kTestRootVariable, root.c_str(), 1);
        fs::create_directories(root / "tmp");
        fs::create_directories(root / "home");
        platform::RegistryLocations loc;
        loc.localMachine = root / "registry" / "hklm";
        loc.currentUser = root / "registry" / "hkcu";
        loc.machineAutostart = root / "xdg-autostart";
        loc.userAutostart = root / "home" / ".config" / "autostart";
        loc.applications = root / "usr" / "local" / "share" / "applications";
        host.Registry() = platform::Registry(loc);
    }
    void TearDown() override {
        ::unsetenv(platform::kTestRootVariable);
    }

    // A private release folder as CreateTempFolders makes it.
    fs::path makeReleaseFolder() {
        EXPECT_TRUE(CreateTempFolders(ctx.Folders));
        return ctx.Folders.TempReleaseFolder;
    }

    TempDir dir;
    fs::path root;
    TestInstallHost host;
    SetupContext ctx{host};
};

}  // namespace payload_test
