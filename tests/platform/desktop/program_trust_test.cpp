// Whether a program may be started without another local user choosing what
// runs: every folder on its way, every link of a chain and the file itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/SafeFiles.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Folders of every kind beside each other: safe/ holds the real program;
// open/ (0777), sticky/ (01777) and start/ (0755) hold the links of a case.
class ProgramTrust : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"safe", "open", "sticky", "start"}) fs::create_directories(dir.path() / name);
        std::ofstream(program()) << "#!/bin/sh\n";
        fs::permissions(program(), fs::perms(0755));
        fs::permissions(dir.path() / "open", fs::perms(0777));
        fs::permissions(dir.path() / "sticky", fs::perms(01777));
    }
    void TearDown() override {
        fs::permissions(dir.path() / "open", fs::perms(0755));
        fs::permissions(dir.path() / "sticky", fs::perms(0755));
    }
    fs::path at(const std::string& name) const { return dir.path() / name; }
    fs::path program() const { return at("safe/prog"); }
    // A link at `name` (relative to the test folder) pointing at `target`, owned by `uid` (-1: ours).
    void link(const std::string& name, const fs::path& target, uid_t uid = static_cast<uid_t>(-1)) {
        fs::create_symlink(target, at(name));
        if (uid != static_cast<uid_t>(-1)) {
            ASSERT_EQ(lchown(at(name).c_str(), uid, uid), 0) << std::strerror(errno);
        }
    }
    TempDir dir;
};

}  // namespace

// Each hop of a link chain is held to the rule of the end path: its folder
// (another user could replace the link there) and, in a sticky folder, its
// owner; the folder ".." leads to after a link is the real one.
TEST_F(ProgramTrust, EveryHopOfALinkChainMeetsTheRule) {
    const uid_t other = 65534;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* start;    // the path checked, relative to the test folder
        std::string problem;  // "" when trusted; else a text the problem holds
        bool needsRoot;       // gives a link away
    };
    const Case cases[] = {
        {"a chain of links in safe folders",
         [&] {
             link("start/hop", program());
             link("start/prog", "hop");
         },
         "start/prog", "", false},
        {"a middle hop in a folder all may write",
         [&] {
             link("open/hop", program());
             link("start/prog", at("open/hop"));
         },
         "start/prog", at("open").string() + " may be written by its group or others", false},
        {"a middle hop reached by a relative link",
         [&] {
             link("open/hop", "../safe/prog");
             link("start/prog", "../open/hop");
         },
         "start/prog", at("open").string() + " may be written by its group or others", false},
        {"a folder on the way that is a link through an open folder",
         [&] {
             link("open/dir", at("safe"));
             link("start/dir", at("open/dir"));
         },
         "start/dir/prog", at("open").string() + " may be written by its group or others", false},
        {"a hop of ours in a sticky folder",
         [&] {
             link("sticky/hop", program());
             link("start/prog", at("sticky/hop"));
         },
         "start/prog", "", false},
        {"a hop of another user in a sticky folder",
         [&] {
             link("sticky/hop", program(), other);
             link("start/prog", at("sticky/hop"));
         },
         "start/prog", at("sticky/hop").string() + " belongs to user 65534", true},
        {"a link of another user in a safe folder", [&] { link("start/prog", program(), other); }, "start/prog",
         at("start/prog").string() + " belongs to user 65534", true},
        {"a loop of links",
         [&] {
             link("start/prog", "loop");
             link("start/loop", "prog");
         },
         "start/prog", "Too many levels of symbolic links", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;
        for (const char* folder : {"start", "open", "sticky"})
            for (const auto& e : fs::directory_iterator(at(folder))) fs::remove_all(e.path());
        c.arrange();
        const platform::ProgramTrust trust = platform::checkProgramTrust(at(c.start));
        if (c.problem.empty()) {
            EXPECT_TRUE(trust.trusted()) << trust.problem;
            EXPECT_EQ(trust.resolved, fs::canonical(program()));
        } else {
            EXPECT_FALSE(trust.trusted());
            EXPECT_FALSE(trust.missing);
            EXPECT_NE(trust.problem.find(c.problem), std::string::npos) << trust.problem;
        }
    }
}

// What is no program: a missing file (also behind a link), a folder.
TEST_F(ProgramTrust, MissingProgramsAndFoldersAreNoPrograms) {
    link("start/dangling", at("safe/none"));
    for (const char* missing : {"safe/none", "start/dangling", "none/prog"}) {
        const platform::ProgramTrust trust = platform::checkProgramTrust(at(missing));
        EXPECT_TRUE(trust.missing) << missing;
        EXPECT_FALSE(trust.trusted()) << missing;
    }
    for (const char* folder : {"safe", "safe/.", "start/.."}) {
        const platform::ProgramTrust trust = platform::checkProgramTrust(at(folder));
        EXPECT_FALSE(trust.missing) << folder;
        EXPECT_NE(trust.problem.find("is not a regular file"), std::string::npos) << folder << ": " << trust.problem;
    }
}
