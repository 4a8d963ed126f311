// The payload the built Install carries: its resource section is the bundle
// the build made, and released and unpacked it gives the staged tree, the
// programs with their execute bits and wireGuard/wg as its link.
#include <sys/stat.h>

#include "PayloadFixture.h"
#include "platform/Process.h"
#include "setup/install/SetupFonts.h"
#include "setup/payload/GResourceModule.h"

using namespace payload_test;

namespace {

// "<path> <kind and mode> <bytes or link target>" for every entry below `top`.
std::vector<std::string> listing(const fs::path& top) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string line = it->path().lexically_relative(top).string() + " " + std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode))
            line += fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode))
            line += std::to_string(std::hash<std::string>{}(readWholeFile(it->path())));
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class PayloadBuilt : public PayloadRoot {};

TEST_F(PayloadBuilt, InstallCarriesAPayloadThatUnpacksToTheStagedTree) {
    // The section of the program, taken out with objcopy, is the bundle.
    const fs::path section = root / "section.gresource";
    auto r = platform::runProcess({"objcopy", "--dump-section", ".quon_payload=" + section.string(), INSTALL_PROGRAM,
                                   (root / "install.copy").string()},
                                  std::chrono::seconds(60));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(readWholeFile(section), readWholeFile(PAYLOAD_BUNDLE));

    auto resources = LoadResourceBundle(section.string());
    ASSERT_NE(resources, nullptr);
    ctx.Resources = resources;
    const fs::path release = makeReleaseFolder();
    ASSERT_TRUE(ReleaseResources(ctx.Resources, ctx.Folders, 5121));
    // No Arabic version yet: the neutral page under the Arabic name.
    EXPECT_NE(readWholeFile(release / "ArabPrivacy.html").find("privacy"), std::string::npos);
    EXPECT_NE(readWholeFile(release / "softwareLicense.htm").find("licence"), std::string::npos);

    std::vector<std::string> reports;
    ctx.Signals.Status.Watch([&](const std::string& text) { reports.push_back(text); });
    ASSERT_TRUE(ExtractPayload(ctx));
    ctx.Signals.Status.Watch({});
    const fs::path app = release / "SetupFiles" / "App";
    EXPECT_EQ(listing(release / "SetupFiles"), listing(PAYLOAD_STAGE));
    EXPECT_NE(std::find(reports.begin(), reports.end(), "SetupFiles/App/QuonService"), reports.end());

    for (const char* program : {"QuonService", "PeerAgent", "QuonSupervisor", "wireGuard/wireguard"}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(::access((app / program).c_str(), X_OK), 0);
    }
    EXPECT_TRUE(fs::is_symlink(app / "wireGuard" / "wg"));
    EXPECT_TRUE(fs::is_regular_file(app / "QuonService.properties"));
    EXPECT_TRUE(fs::is_directory(app / "static"));
    EXPECT_TRUE(fs::is_directory(release / "SetupFiles" / "Uninst"));
    // Nothing a run leaves behind, and no demo settings.
    for (const char* runTimeFile : {"logs", "backup", "vpn_client.db", "service.port", "QuonService.crt",
                                    "QuonService.key", "QuonVPNService.service", "Install"}) {
        SCOPED_TRACE(runTimeFile);
        EXPECT_FALSE(fs::exists(fs::symlink_status(app / runTimeFile)));
    }
    EXPECT_EQ(readWholeFile(app / "QuonService.properties"),
              readWholeFile(fs::path(QUON_SOURCE_DIR) / "service" / "core" / "settings" / "QuonService.properties"));

    // The font archive holds the seven fonts of the table.
    FontInstaller fonts;
    fonts.fonts = ManropeFontTable();
    ASSERT_TRUE(ReleaseFontArchive(ctx.Resources, ctx.Folders, fonts));
    ASSERT_TRUE(ExtractFontArchive(ctx));
    for (const auto& f : fonts.fonts) EXPECT_TRUE(fs::is_regular_file(release / "Fonts" / f.fileName)) << f.fileName;
}

}  // namespace
