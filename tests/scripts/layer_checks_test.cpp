// The layer checks (scripts/checks.d/service-layers.sh, setup-layers.sh,
// peeragent-layers.sh, folder-cycles.sh) on a copy of the product's sources:
// each passes on the tree as it is, and each fails on one include planted
// against the layers, however the include is written, naming the line.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kChecks[] = {"service-layers", "setup-layers", "peeragent-layers", "folder-cycles"};

class LayerChecks : public ::testing::Test {
protected:
    // The product's source files, copied once for the suite.
    static void SetUpTestSuite() {
        tree_ = new TempDir;
        const fs::path source(QUON_SOURCE_DIR);
        for (const char* top : {"common", "platform", "service", "peeragent", "shell", "setup", "tools"}) {
            if (!fs::exists(source / top)) continue;
            for (const auto& e : fs::recursive_directory_iterator(source / top)) {
                const auto ext = e.path().extension();
                if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".c" && ext != ".hpp")) continue;
                const fs::path to = tree_->path() / fs::relative(e.path(), source);
                fs::create_directories(to.parent_path());
                fs::copy_file(e.path(), to);
            }
        }
    }
    static void TearDownTestSuite() {
        delete tree_;
        tree_ = nullptr;
    }

    static platform::RunResult check(const std::string& name) {
        platform::SpawnOptions o;
        o.extraEnv = {"SOURCE_ROOT=" + tree_->path().string()};
        return platform::runProcess({"bash", std::string(QUON_SOURCE_DIR) + "/scripts/checks.d/" + name + ".sh"}, 60s,
                                    o);
    }

    static TempDir* tree_;
};
TempDir* LayerChecks::tree_ = nullptr;

TEST_F(LayerChecks, PassOnTheProductAsItIs) {
    for (const char* name : kChecks) {
        auto r = check(name);
        EXPECT_EQ(r.exitCode, 0) << name << "\n" << r.out << r.err;
    }
}

TEST_F(LayerChecks, EachFailsOnAnIncludeAgainstTheLayersHoweverItIsWritten) {
    struct Case {
        const char* check;
        const char* file;     // planted into, relative to the tree
        const char* include;  // the planted line
        const char* finding;  // what the check must print
    } cases[] = {
        // The desktop program and the service never include each other.
        {"service-layers", "service/vpn/Planted.cpp", "#include \"shell/LocalSettings.h\"",
         "arrow service/vpn -> shell (not allowed)"},
        {"folder-cycles", "shell/Planted.cpp", "#include \"service/core/web/Server.h\"",
         "arrow shell -> service/core/web (not allowed)"},
        {"folder-cycles", "shell/gtk/Planted.cpp", "#include <service/app/ServiceMain.h>",
         "arrow shell/gtk -> service/app (not allowed)"},
        // Up the service's layers: by path from the root, in angle brackets,
        // relative to the file, and by a header's unique name.
        {"service-layers", "service/core/hub/Planted.cpp", "#include \"service/vpn/VpnModels.h\"",
         "arrow service/core/hub -> service/vpn (not allowed)"},
        {"service-layers", "service/core/log/Planted.cpp", "#include <service/core/web/Server.h>",
         "arrow service/core/log -> service/core/web (not allowed)"},
        {"service-layers", "service/core/db/Planted.cpp", "#include \"../../app/ServiceMain.h\"",
         "arrow service/core/db -> service/app (not allowed)"},
        {"service-layers", "service/cloud/Planted.cpp", "#include \"ServiceMain.h\"",
         "arrow service/cloud -> service/app (not allowed)"},
        // The engine's record, included bare by a part of the engine.
        {"peeragent-layers", "peeragent/engine/Planted.cpp", "#include \"Engine.h\"",
         "a part of the engine includes the engine's record"},
        {"peeragent-layers", "peeragent/engine/Planted.cpp", "#include \"peeragent/task/PeerAgent.h\"",
         "arrow peeragent/engine -> peeragent/task (not allowed)"},
        // The skin uses no library but common/.
        {"setup-layers", "setup/skin/Planted.cpp", "#include \"platform/Process.h\"",
         "arrow setup/skin -> platform (not allowed)"},
        {"setup-layers", "setup/common/Planted.cpp", "#include \"../install/InstallTexts.h\"",
         "arrow setup/common -> setup/install (not allowed)"},
        // Down to up between the libraries closes a cycle.
        {"folder-cycles", "platform/Planted.cpp", "#include \"common/Utf8.h\"", "folder cycle between common, platform"},
        // A folder the table does not know.
        {"folder-cycles", "common/extra/Planted.cpp", "#include \"common/Utf8.h\"",
         "arrow common/extra -> common (unknown folder common/extra)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.include);
        const fs::path planted = tree_->path() / c.file;
        ASSERT_FALSE(fs::exists(planted)) << c.file;
        fs::create_directories(planted.parent_path());
        std::ofstream(planted) << "// planted\n" << c.include << "\n";
        auto r = check(c.check);
        fs::remove(planted);
        EXPECT_EQ(r.exitCode, 1) << c.check << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.finding), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string(c.file) + ":2: " + c.include), std::string::npos) << r.out;
    }
    // Nothing planted is left over: the tree passes again.
    for (const char* name : kChecks) EXPECT_EQ(check(name).exitCode, 0) << name;
}

}  // namespace
