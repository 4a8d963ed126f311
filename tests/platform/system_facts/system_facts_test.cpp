// Machine facts read from a fake file tree and a fake environment: each fact's
// source, its fallbacks, and "no fact" for what is missing or unusable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/SystemFacts.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;
using platform::SystemFactSources;

namespace {

// Writes the text as raw bytes, creating any missing parent folders first, so a test can place a
// file deep in the fake tree in one call; the temporary stream is flushed and closed when the
// statement ends.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Gives each test its own temporary tree, a fake environment map and a fake display text;
// sources() points every folder of SystemFactSources into that tree, so no fact comes from the
// real machine's files or environment.
class SystemFactsTest : public ::testing::Test {
protected:
    SystemFactSources sources() {
        SystemFactSources s;
        s.procFolder = dir_.path() / "proc";
        s.dmiFolder = dir_.path() / "dmi";
        s.etcFolder = dir_.path() / "etc";
        s.diskRoot = dir_.path();
        // Both lambdas capture this, so values put into env_ or display_ after sources() is called
        // are still seen when a fact is read; the returned sources must not outlive the fixture.
        s.environment = [this](const std::string& name) -> std::optional<std::string> {
            auto it = env_.find(name);
            if (it == env_.end()) return std::nullopt;
            return it->second;
        };
        // Stands in for running xdpyinfo: it returns whatever display_ holds at call time.
        s.displayInfo = [this] { return display_; };
        return s;
    }
    TempDir dir_;
    std::map<std::string, std::string> env_;
    // Empty by default, so screen facts come out empty unless a test fills it.
    std::optional<std::string> display_;
};

// Two screens with different sizes and resolutions, so a test can tell that only screen #0 is
// taken: 1920x1080 at 96 dpi, not 800x600 at 72.
const char* const kXdpyinfo =
    "name of display:    :99\n"
    "version number:    11.0\n"
    "screen #0:\n"
    "  dimensions:    1920x1080 pixels (508x285 millimeters)\n"
    "  resolution:    96x96 dots per inch\n"
    "  depths (7):    24, 1, 4, 8, 15, 16, 32\n"
    "screen #1:\n"
    "  dimensions:    800x600 pixels (211x158 millimeters)\n"
    "  resolution:    72x72 dots per inch\n";

TEST_F(SystemFactsTest, ReadsEveryFactFromItsSource) {
    // Only the MemTotal line should count: 16314540 kB is expected as 16314540 × 1024 bytes, and
    // MemFree is ignored.
    write(dir_.path() / "proc/meminfo", "MemTotal:       16314540 kB\nMemFree:         1000 kB\n");
    // Two processors with different model names; only the first one's name is expected.
    write(dir_.path() / "proc/cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n\n"
          "processor\t: 1\nmodel name\t: Other\n");
    write(dir_.path() / "dmi/board_name", "20L8S02D00\n");
    write(dir_.path() / "etc/timezone", "Europe/Berlin\n");
    // The country is the part between the underscore and the dot, here "DE".
    env_["LANG"] = "de_DE.UTF-8";
    display_ = kXdpyinfo;

    auto s = sources();
    EXPECT_EQ(platform::totalMemoryBytes(s), uint64_t{16314540} * 1024);
    EXPECT_EQ(platform::processorName(s), "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");
    EXPECT_EQ(platform::boardName(s), "20L8S02D00");
    EXPECT_EQ(platform::timeZoneName(s), "Europe/Berlin");
    EXPECT_EQ(platform::localeCountry(s), "DE");
    // diskRoot is the real temporary folder, so only a positive size can be expected, not a fixed
    // number.
    auto disk = platform::diskSizeBytes(s);
    ASSERT_TRUE(disk);
    EXPECT_GT(*disk, 0u);
    auto screen = platform::screenFacts(s);
    ASSERT_TRUE(screen.size && screen.dpi);
    EXPECT_EQ(screen.size->x, 1920);
    EXPECT_EQ(screen.size->y, 1080);
    EXPECT_EQ(screen.dpi->x, 96);
    EXPECT_EQ(screen.dpi->y, 96);
}

TEST_F(SystemFactsTest, NothingToReadGivesNoFacts) {
    auto s = sources();
    // Every other source is an empty folder or an empty map, and diskRoot is pointed at a folder
    // that does not exist.
    s.diskRoot = dir_.path() / "missing";
    EXPECT_FALSE(platform::totalMemoryBytes(s));
    EXPECT_FALSE(platform::processorName(s));
    EXPECT_FALSE(platform::boardName(s));
    EXPECT_FALSE(platform::timeZoneName(s));
    EXPECT_FALSE(platform::localeCountry(s));
    EXPECT_FALSE(platform::diskSizeBytes(s));
    auto screen = platform::screenFacts(s);
    EXPECT_FALSE(screen.size);
    EXPECT_FALSE(screen.dpi);

    // Without DISPLAY nothing is run: no screen.
    s.displayInfo = nullptr;
    screen = platform::screenFacts(s);
    EXPECT_FALSE(screen.size);
}

TEST_F(SystemFactsTest, UnusableTextsGiveNoFacts) {
    // A board name that is not UTF-8, a blank processor name, an empty time
    // zone file with no link to fall back on, a meminfo without its unit.
    write(dir_.path() / "dmi/board_name", "Board\xff\xfe\n");
    write(dir_.path() / "proc/cpuinfo", "model name\t:   \n");
    write(dir_.path() / "etc/timezone", "\n");
    write(dir_.path() / "proc/meminfo", "MemTotal: 1234\n");
    // A dimensions line with no WxH value yields no size.
    display_ = "dimensions: none\n";
    auto s = sources();
    EXPECT_FALSE(platform::boardName(s));
    EXPECT_FALSE(platform::processorName(s));
    EXPECT_FALSE(platform::timeZoneName(s));
    EXPECT_FALSE(platform::totalMemoryBytes(s));
    EXPECT_FALSE(platform::screenFacts(s).size);
}

TEST_F(SystemFactsTest, TimeZoneFromTheLocaltimeLink) {
    fs::create_directories(dir_.path() / "etc");
    // The link's target need not exist; the expected name is the part of the target path after the
    // zoneinfo folder.
    fs::create_symlink("/usr/share/zoneinfo/America/New_York", dir_.path() / "etc/localtime");
    EXPECT_EQ(platform::timeZoneName(sources()), "America/New_York");
}

// The cases expect LC_ALL before LC_CTYPE before LANG, a lowercase country upper-cased, no country
// for C, POSIX or digits, a set variable without a country winning over the default locale file,
// and an empty LC_ALL falling through to that file, whose LANG value may be quoted.
TEST_F(SystemFactsTest, LocaleCountryByPrecedence) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string defaultLocaleFile;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{{"LANG", "en_US.UTF-8"}}, "", "US"},
        {{{"LC_ALL", "fr_CA.UTF-8"}, {"LC_CTYPE", "de_DE"}, {"LANG", "en_US"}}, "", "CA"},
        {{{"LC_CTYPE", "de_AT@euro"}, {"LANG", "en_US"}}, "", "AT"},
        {{{"LANG", "sr_rs"}}, "", "RS"},
        {{{"LANG", "C.UTF-8"}}, "LANG=en_GB.UTF-8\n", std::nullopt},  // the variable decides
        {{{"LANG", "POSIX"}}, "", std::nullopt},
        {{{"LC_ALL", ""}}, "# set by the installer\nLANG=\"pt_BR.UTF-8\"\n", "BR"},
        {{}, "", std::nullopt},
        {{{"LANG", "en_1234"}}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        env_ = c.env;
        // The etc folder is wiped before each case so a locale file written for an earlier case
        // cannot leak into the next one.
        fs::remove_all(dir_.path() / "etc");
        if (!c.defaultLocaleFile.empty()) write(dir_.path() / "etc/default/locale", c.defaultLocaleFile);
        // Labels a failure with the file text and the first variable's value.
        SCOPED_TRACE(c.defaultLocaleFile + (c.env.empty() ? "" : c.env.begin()->second));
        EXPECT_EQ(platform::localeCountry(sources()), c.expected);
    }
}

TEST(DisplayInfo, FirstScreenOnly) {
    // The text parser alone, without sources; the same two-screen output must again give only
    // screen #0.
    auto facts = platform::parseDisplayInfo(kXdpyinfo);
    ASSERT_TRUE(facts.size && facts.dpi);
    EXPECT_EQ(facts.size->x, 1920);
    EXPECT_EQ(facts.dpi->y, 96);
    EXPECT_FALSE(platform::parseDisplayInfo("").size);
}

}  // namespace
