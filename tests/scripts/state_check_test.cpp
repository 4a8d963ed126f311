// The state check (scripts/checks.d/service-state.sh) on a tree of the test's
// own: clang's parse finds every kind of object of static storage that can
// change, leaves what cannot alone, and the allow-list lets through exactly
// what it names with a reason; an accessor of a process-wide instance fails it.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What may never be reported: nothing in it can change.
constexpr const char* kConstantOnly = R"(#include <string>
#include <vector>
namespace {
const int kLimit = 3;
constexpr int kOther = 4;
const std::string kName = "x";
const char* const kNames[] = {"a", "b"};
constexpr std::string_view kViews[] = {"c"};
}
inline const std::string kShared = "y";
struct Holder {
    static const int kMember;
    static constexpr int kInline = 1;
};
const int Holder::kMember = 2;
int counted(int n) {
    static const std::vector<int> table = {1, 2, 3};
    thread_local int perThread = 0;
    int local = n;
    return table[static_cast<size_t>(local % 3)] + ++perThread + kLimit + kOther + Holder::kMember + Holder::kInline +
           static_cast<int>(kName.size() + kNames[0][0] + kViews[0].size() + kShared.size());
}
)";

// One of each kind that must be reported, with the line it stands on.
struct Planted {
    const char* name;
    int line;
};
constexpr const char* kMutable = R"(#include <string>
#include <vector>
struct Thing { int n = 0; };
namespace {
int plantedCount = 0;
}
std::string plantedName;
Thing* const plantedPointer = new Thing;
Thing& plantedReference = *plantedPointer;
const char* plantedNames[] = {"a"};
struct Holder { static int plantedMember; };
int Holder::plantedMember = 0;
int seen(int n) {
    static std::vector<int> plantedSeen;
    plantedSeen.push_back(n);
    return static_cast<int>(plantedSeen.size()) + plantedCount;
}
)";
const Planted kPlanted[] = {{"plantedCount", 5},   {"plantedName", 7},  {"plantedPointer", 8},  {"plantedReference", 9},
                            {"plantedNames", 10},  {"plantedMember", 12}, {"plantedSeen", 14}};

struct CheckRun {
    int exitCode;
    std::string output;
};

class StateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (platform::runProcess({"sh", "-c", "command -v clang-query"}, 10s).exitCode != 0)
            GTEST_SKIP() << "clang-query is not installed (package clang-tools)";
        fs::create_directories(tree.path() / "svc" / "inner");
        write("svc/constant.cpp", kConstantOnly);
    }

    void write(const std::string& rel, const std::string& text) { std::ofstream(tree.path() / rel) << text; }

    CheckRun check(const std::string& allow) {
        write("allow", allow);
        platform::SpawnOptions o;
        o.extraEnv = {"SOURCE_ROOT=" + tree.path().string(), std::string("BUILD_DIR=") + QUON_BINARY_DIR,
                      "STATE_ALLOW=" + (tree.path() / "allow").string(),
                      "STATE_CACHE=" + (tree.path() / "cache").string(), "JOBS=2"};
        auto r = platform::runProcess(
            {"bash", std::string(QUON_SOURCE_DIR) + "/scripts/checks.d/service-state.sh", "svc"}, 240s, o);
        return {r.exitCode, r.out + r.err};
    }

    TempDir tree;
};

TEST_F(StateCheck, FindsEveryKindOfChangeableStateAndNothingConstant) {
    ASSERT_EQ(check("").exitCode, 0) << "constant objects only";

    write("svc/inner/state.cpp", kMutable);
    CheckRun r = check("");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    for (const Planted& p : kPlanted)
        EXPECT_NE(r.output.find("svc/inner/state.cpp:" + std::to_string(p.line) + ": " + p.name + " ("),
                  std::string::npos)
            << p.name << "\n" << r.output;
    EXPECT_EQ(r.output.find("svc/constant.cpp"), std::string::npos) << r.output;
}

TEST_F(StateCheck, TheAllowListPassesWhatItNamesWithAReasonOnly) {
    write("svc/inner/state.cpp", kMutable);
    std::string all = "# kept on purpose\n";
    for (const Planted& p : kPlanted) all += std::string("svc/inner/state.cpp ") + p.name + " -- kept for the test\n";
    CheckRun r = check(all);
    EXPECT_EQ(r.exitCode, 0) << r.output;

    // One entry fewer: that one object fails the check, the others do not show.
    const std::string missing = "svc/inner/state.cpp plantedSeen -- kept for the test\n";
    std::string fewer = all;
    fewer.erase(fewer.find(missing), missing.size());
    r = check(fewer);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("svc/inner/state.cpp:14: plantedSeen ("), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(": plantedName ("), std::string::npos) << r.output;

    // An entry without its reason is refused, whatever it names.
    r = check(all + "svc/inner/state.cpp plantedSeen\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("an entry is: FILE NAME -- REASON"), std::string::npos) << r.output;
}

// A process-wide instance fails the check wherever its accessor is named in
// code; a comment that names one does not.
TEST_F(StateCheck, ProcessWideInstanceAccessorsAreRefused) {
    write("svc/inner/note.cpp", "// Widget::instance() is gone: the run object owns its widget.\n");
    CheckRun r = check("");
    EXPECT_EQ(r.exitCode, 0) << r.output;

    write("svc/inner/uses.cpp",
          "struct Widget { static Widget& getInstance(); };\nvoid use() { Widget::getInstance(); }\n");
    r = check("");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("svc/inner/uses.cpp:2:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("note.cpp"), std::string::npos) << r.output;
}

}  // namespace
