/*
 * Checks that the opener passes only well-formed web addresses and existing absolute folders to
 * xdg-open. A recording runner stands in for starting processes. Each case gets a fresh Recorder.
 * A refused input must leave its list of started calls empty. An accepted one must produce exactly
 * one call of xdg-open with the input, unchanged, as its only argument.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Opener.h"
#include "test_support/TempDir.h"

namespace {

// Records each requested start as one list, the program followed by its arguments, and reports
// success without running anything.
struct Recorder {
    std::vector<std::vector<std::string>> started;
    platform::OpenRunner runner() {
        // The lambda captures this, so the Recorder must outlive the runner it hands out.
        return [this](const std::string& program, const std::vector<std::string>& args) {
            std::vector<std::string> call{program};
            call.insert(call.end(), args.begin(), args.end());
            started.push_back(call);
            return true;
        };
    }
};

}  // namespace

TEST(PlatformOpener, OpensOnlyWebAddressesAndExistingFolders) {
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    const std::pair<std::string, bool> addresses[] = {
        {"https://example.com/help?a=1", true},
        {"HTTP://example.com", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"JavaScript://%0aalert(1)", false},
        {"http:/missing-slash", false},
        {"https://", false},
        {"https://a b", false},
        {" https://a", false},
        {"https://a\n--help", false},
        {"--version", false},
        {"mailto:someone@example.com", false},
        {"", false},
    };
    for (const auto& [address, opens] : addresses) {
        Recorder r;
        EXPECT_EQ(platform::openAddress(address, r.runner()), opens) << address;
        if (opens) EXPECT_EQ(r.started, (std::vector<std::vector<std::string>>{{"xdg-open", address}})) << address;
        else EXPECT_TRUE(r.started.empty()) << address;
    }
    // Only the test folder itself opens. A missing path, a regular file, a relative path, "." and
    // "" are all refused.
    const std::pair<std::string, bool> folders[] = {
        {dir.path().string(), true},
        {dir.path().string() + "/missing", false},
        {(dir.path() / "file").string(), false},
        {"relative/folder", false},
        {".", false},
        {"", false},
    };
    for (const auto& [folder, opens] : folders) {
        Recorder r;
        EXPECT_EQ(platform::openFolder(folder, r.runner()), opens) << folder;
        if (opens) EXPECT_EQ(r.started, (std::vector<std::vector<std::string>>{{"xdg-open", folder}})) << folder;
        else EXPECT_TRUE(r.started.empty()) << folder;
    }
}
