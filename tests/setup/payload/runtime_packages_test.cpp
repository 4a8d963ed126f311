// The runtime step's package list against what the built programs really
// need: every library any program of the payload links is in a listed
// package or in one every Debian system has, and the setup programs start
// with the standard packages and GTK 3 alone. Libraries are traced to their
// packages here by their own path search, not by the build's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace fs = std::filesystem;

namespace {

// Reads a file into the set of its non-empty lines, so duplicates collapse and order is lost; a
// file that cannot be opened gives an empty set, which the tests below catch with ASSERT_FALSE
// where it matters.
std::set<std::string> lines(const fs::path& file) {
    std::ifstream in(file);
    std::set<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.insert(line);
    return out;
}

// True only when the first four bytes are the ELF magic; a file shorter than four bytes fails the
// read and answers false.
bool isElf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, 4) && std::string(magic, 4) == "\x7f" "ELF";
}

// Keeps the bracketed name of each NEEDED entry of `readelf -d`, e.g. "0x1 (NEEDED) Shared
// library: [libc.so.6]" gives "libc.so.6"; a failing readelf is recorded, and its output is still
// parsed.
std::vector<std::string> neededOf(const fs::path& file) {
    auto r = platform::runProcess({"readelf", "-d", file.string()}, std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << file << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        auto a = line.find('['), b = line.find(']');
        if (a != std::string::npos && b > a) out.push_back(line.substr(a + 1, b - a - 1));
    }
    return out;
}

// soname -> package, through the dynamic loader's cache and dpkg's file lists.
class Packages {
public:
    explicit Packages(const std::set<std::string>& sonames) {
        auto cache = platform::runProcess({"/sbin/ldconfig", "-p"}, std::chrono::seconds(60));
        std::map<std::string, fs::path> files;
        std::istringstream in(cache.out);
        std::string line;
        while (std::getline(in, line)) {
            auto at = line.find_first_not_of(" \t");
            auto blank = line.find(' ', at);
            auto arrow = line.find(" => ");
            // Lines without a name or an arrow, such as the cache's header line, are skipped.
            if (at == std::string::npos || blank == std::string::npos || arrow == std::string::npos) continue;
            const std::string name = line.substr(at, blank - at);
            // Only x86-64 entries, and the first one found for a name wins.
            if (sonames.count(name) && line.find("x86-64") != std::string::npos && !files.count(name))
                files[name] = fs::canonical(line.substr(arrow + 4));
        }
        std::vector<std::string> argv = {"dpkg", "-S"};
        for (const auto& [name, file] : files) argv.push_back("*/" + name);
        auto owners = platform::runProcess(argv, std::chrono::minutes(2));
        std::istringstream out(owners.out);
        while (std::getline(out, line)) {
            auto sep = line.find(": /");
            if (sep == std::string::npos) continue;
            std::error_code ec;
            // Both sides are made canonical, so a path that dpkg lists under a symlinked folder
            // still matches the loader's file; an unresolvable path sets `ec` and matches nothing.
            const fs::path path = fs::canonical(line.substr(sep + 2), ec);
            // The package is the text up to the first ':' or ',', so "libfoo1:amd64, libfoo-dev:
            // /usr/lib/x" gives "libfoo1".
            std::string package = line.substr(0, line.find_first_of(":,"));
            for (const auto& [name, file] : files)
                if (!ec && path == file && !package_.count(name)) package_[name] = package;
        }
    }
    // Empty when the cache had no x86-64 file for the soname or no package owned it; the tests
    // treat empty as a failure.
    std::string of(const std::string& soname) const {
        auto it = package_.find(soname);
        return it == package_.end() ? "" : it->second;
    }

private:
    std::map<std::string, std::string> package_;
};

// Per program its needed sonames, plus their union, so the package lookup runs once for all
// programs.
struct Needs {
    std::map<fs::path, std::vector<std::string>> byFile;
    std::set<std::string> all;
    void add(const fs::path& f) {
        byFile[f] = neededOf(f);
        all.insert(byFile[f].begin(), byFile[f].end());
    }
};

TEST(RuntimePackages, EveryLibraryOfTheInstalledProgramsIsListedOrOnEverySystem) {
    const auto listed = lines(RUNTIME_PACKAGES);
    const auto base = lines(BASE_PACKAGES);
    ASSERT_FALSE(base.empty());
    for (const char* known : {"libwebkit2gtk-4.1-0", "libnotify4", "libcjson1", "libevent-2.1-7"})
        EXPECT_TRUE(listed.count(known)) << known;

    Needs needs;
    for (const auto& e : fs::recursive_directory_iterator(PAYLOAD_STAGE))
        if (e.is_regular_file() && !e.is_symlink() && isElf(e.path())) needs.add(e.path());
    // The extraction library lies outside the stage and is added by hand.
    needs.add(SEVEN_ZDEC_LIBRARY);
    EXPECT_GE(needs.byFile.size(), 6u) << "the programs of the payload";
    Packages packages(needs.all);
    for (const auto& [file, sonames] : needs.byFile)
        for (const auto& so : sonames) {
            const std::string p = packages.of(so);
            EXPECT_FALSE(p.empty()) << file << " needs " << so << ", which no package holds";
            EXPECT_TRUE(listed.count(p) || base.count(p)) << file << " needs " << so << " of " << p
                                                          << ": neither listed nor on every system";
        }
    // A program of the system that the payload links to (wireGuard/wg).
    for (const auto& e : fs::recursive_directory_iterator(PAYLOAD_STAGE)) {
        // Only absolute links point out of the payload into the system; relative ones stay inside
        // the stage and were checked above.
        if (!e.is_symlink() || !fs::read_symlink(e.path()).is_absolute()) continue;
        auto owner = platform::runProcess({"dpkg", "-S", fs::read_symlink(e.path()).string()}, std::chrono::minutes(1));
        const std::string p = owner.out.substr(0, owner.out.find_first_of(":,"));
        EXPECT_TRUE(owner.exitCode == 0 && (listed.count(p) || base.count(p))) << e.path() << " -> " << owner.out;
    }
}

// Each listed package names what the installer checks of it (the libraries
// the programs need, the programs they start), and only listed packages do.
TEST(RuntimePackages, EveryListedPackageHasWhatItProvidesListed) {
    const auto listed = lines(RUNTIME_PACKAGES);
    std::set<std::string> withItems;
    // Each line is "package item", split at the first blank.
    for (const std::string& line : lines(RUNTIME_ITEMS)) {
        const auto blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        const std::string package = line.substr(0, blank), item = line.substr(blank + 1);
        EXPECT_TRUE(listed.count(package)) << line;
        withItems.insert(package);
    }
    // Every listed package must have at least one item, and no other package may have any.
    EXPECT_EQ(withItems, listed);
    EXPECT_TRUE(lines(RUNTIME_ITEMS).count("libwebkit2gtk-4.1-0 libwebkit2gtk-4.1.so.0"));
}

TEST(RuntimePackages, TheSetupProgramsStartWithTheStandardPackagesAndGtk) {
    const auto setupBase = lines(SETUP_BASE_PACKAGES);
    const auto base = lines(BASE_PACKAGES);
    ASSERT_FALSE(setupBase.empty());
    Needs needs;
    needs.add(INSTALL_PROGRAM);
    needs.add(fs::path(PAYLOAD_STAGE) / "Uninst" / "Uninst");
    needs.add(SEVEN_ZDEC_LIBRARY);
    Packages packages(needs.all);
    for (const auto& [file, sonames] : needs.byFile)
        for (const auto& so : sonames) {
            // Substring matches on the soname, e.g. "libsoup-3.0.so.0" contains "soup": these
            // libraries come only through the runtime step, after the setup programs start.
            for (const char* later : {"webkit", "javascriptcore", "soup", "archive", "httplib"})
                EXPECT_EQ(so.find(later), std::string::npos) << file << " links " << so;
            const std::string p = packages.of(so);
            // The extraction library runs before the runtime step: every system's packages only.
            const auto& allowed = file == fs::path(SEVEN_ZDEC_LIBRARY) ? base : setupBase;
            EXPECT_TRUE(allowed.count(p)) << file << " needs " << so << " of " << p;
        }
}

}  // namespace
