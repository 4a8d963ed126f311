/*
 * Checks the string, digest and base64 helpers against fixed vectors, and that the host name has
 * no blank or control bytes. It also checks that setAutoStart writes and removes both a registry
 * value and an autostart entry file. The registry is a platform::Registry over folders in a
 * temporary directory, and putting a plain file where a folder is expected makes a write fail.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "service/core/util/SystemUtils.h"
#include "service/core/util/Utils.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

TEST(Utils, EqualsIgnoreCase) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"900150983CD24FB0D6963F7D28E17F72", "900150983cd24fb0d6963f7d28e17f72", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"a1-", "A1-", true},
        {"a1", "A2", false},
        {std::string("a\0b", 3), std::string("A\0B", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // Each case is checked both ways round, so the comparison must be symmetric.
        EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal);
    }
}

TEST(Utils, DigestsAndBase64) {
    EXPECT_EQ(md5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(md5Base64("abc"), "kAFQmDzST7DWlj99KOF/cg==");
    // Any input gives 24 characters, because a 16-byte digest in base64 is six groups, the last
    // padded with two equals signs.
    EXPECT_EQ(md5Base64(std::string(100000, 'x')).size(), 24u);
    EXPECT_EQ(hmacSha1Hex("Jefe", "what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    EXPECT_EQ(hmacSha1Hex("", "").size(), 40u);

    const std::pair<std::string, std::string> b64[] = {
        {"", ""}, {"\x01", "AQ=="}, {"\x01\x02", "AQI="}, {"\x01\x02\x03", "AQID"}, {"\xfb\xff\xbf", "+/+/"}};
    for (const auto& [in, out] : b64) {
        EXPECT_EQ(base64Encode(in), out);
        EXPECT_EQ(base64Encode(std::vector<uint8_t>(in.begin(), in.end())), out);
    }
}

TEST(Utils, ComputerFqdnIsNeverEmpty) {
    auto name = getComputerFqdn();
    EXPECT_FALSE(name.empty());
    // Every byte is at or above 0x21, so no space, newline or control character can appear.
    for (unsigned char c : name) EXPECT_GE(c, 0x21);
}

TEST(Utils, AutoStartValueAndEntry) {
    TempDir dir;
    platform::RegistryLocations loc{dir.path() / "hklm", dir.path() / "hkcu", dir.path() / "autostart",
                                    dir.path() / "user-autostart"};
    const platform::Registry registry(loc);
    auto entry = platform::autostartEntryFile(loc.machineAutostart, kAutoStartValueName);
    auto read = [&] {
        auto key = registry.open(platform::Hive::LocalMachine, kAutoStartKeyPath, platform::RegistryKey::Access::Read);
        return key ? key->getString(kAutoStartValueName) : std::nullopt;
    };

    // Disabling before anything exists still returns 0, and enabling twice must leave exactly one
    // file in the autostart folder.
    EXPECT_EQ(setAutoStart(registry, false), 0);  // nothing to delete yet
    EXPECT_EQ(setAutoStart(registry, true), 0);
    EXPECT_EQ(setAutoStart(registry, true), 0);
    EXPECT_EQ(read(), (getExeDirectory() / "Quon").string());
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(std::distance(fs::directory_iterator(loc.machineAutostart), fs::directory_iterator()), 1);
    std::string text = readWholeFile(entry);
    EXPECT_NE(text.find("Exec=\"" + (getExeDirectory() / "Quon").string() + "\"\n"), std::string::npos);
    EXPECT_NE(text.find("Name=Quon\n"), std::string::npos);

    EXPECT_EQ(setAutoStart(registry, false), 0);
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_FALSE(fs::exists(entry));

    // A key store that cannot be written: -1, the caller's "Auto Boot failed".
    std::ofstream(dir.path() / "blocked") << "not a folder";
    // The local-machine store is a plain file, so the key cannot be written, the result is -1 and
    // no entry file is made.
    EXPECT_EQ(setAutoStart(platform::Registry({dir.path() / "blocked", loc.currentUser, loc.machineAutostart,
                                               loc.userAutostart}),
                           true),
              -1);
    EXPECT_FALSE(fs::exists(entry));

    // The key opens, but the write does not happen: its outcome is the answer.
    const fs::path blocked = dir.path() / "autostart-blocked";
    std::ofstream(blocked) << "not a folder";
    const platform::Registry noAutostart({loc.localMachine, loc.currentUser, blocked, loc.userAutostart});
    // The key can be written, but the entry folder is a file; the result is -1 and the value reads
    // back as absent.
    EXPECT_EQ(setAutoStart(noAutostart, true), -1);  // the autostart entry cannot be made
    EXPECT_EQ(read(), std::nullopt);
    ASSERT_EQ(setAutoStart(registry, true), 0);
    fs::remove(entry);
    // A directory in place of the entry file makes removal fail, which setAutoStart reports as -1.
    fs::create_directories(entry / "inside");  // an entry that cannot be removed
    EXPECT_EQ(setAutoStart(registry, false), -1);
}
