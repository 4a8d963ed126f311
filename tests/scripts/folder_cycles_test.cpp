// The folder cycle check (scripts/checks.d/folder-cycles.sh) on a tree of the
// test's own: includes resolved beside the file, from the root and by a
// header's unique name all count, and a cycle is named with one include of
// each direction.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class FolderCycles : public ::testing::Test {
protected:
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((tree.path() / rel).parent_path());
        std::ofstream(tree.path() / rel) << text;
    }

    platform::RunResult check() {
        platform::SpawnOptions o;
        o.extraEnv = {"SOURCE_ROOT=" + tree.path().string()};
        return platform::runProcess(
            {"bash", std::string(QUON_SOURCE_DIR) + "/scripts/checks.d/folder-cycles.sh", "low", "high"}, 60s, o);
    }

    TempDir tree;
};

TEST_F(FolderCycles, PassesLayersAndNamesACycleHoweverItsIncludesAreWritten) {
    write("low/base/Base.h", "#pragma once\n#include <string>\n");
    write("low/util/Util.h", "#pragma once\n#include \"../base/Base.h\"\n");  // beside the file
    write("high/app/App.cpp", "#include \"low/util/Util.h\"\n#include \"Missing.h\"\n");  // from the root
    auto r = check();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    struct Case {
        const char* file;
        const char* include;  // written as a program would
    } cases[] = {
        {"low/base/Back.h", "high/app/App.h"},  // from the root
        {"low/base/Back.h", "App.h"},           // by its unique name, found through an include path
    };
    write("high/app/App.h", "#pragma once\n");
    for (const Case& c : cases) {
        write(c.file, std::string("#include \"") + c.include + "\"\n");
        r = check();
        EXPECT_EQ(r.exitCode, 1) << c.include << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("these folders include each other: high/app low/base low/util"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("low/base -> high/app: low/base/Back.h:1"), std::string::npos) << r.err;
        fs::remove(tree.path() / c.file);
    }
}

}  // namespace
