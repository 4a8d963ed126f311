#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "common/Crypto.h"
#include "common/Properties.h"
#include "common/ProtectedValue.h"
#include "platform/Protect.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kShippedSettings = fs::path(QUON_SOURCE_DIR) / "service/core/settings/QuonService.properties";

class ProtectedValueTest : public ::testing::Test {
protected:
    // The shipped settings' protection with the machine key in the test's folder.
    StorageProtection shipped() const {
        ProgramSettings settings(kShippedSettings);
        StorageProtection protection = StorageProtection::fromSettings(settings);
        protection.machineKeyFile = dir.path() / "machine.key";
        return protection;
    }
    TempDir dir;
};

}  // namespace

TEST(DeriveStorageKey, ScramblesEachOfTheFirst32BytesInPlace) {
    try {
        deriveStorageKey(std::string(31, 'a'));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Base key must be at least 32 bytes.");
    }
    EXPECT_THROW(deriveStorageKey(""), std::runtime_error);

    const std::string base = "0123456789abcdefghijklmnopqrstuv";
    auto key = deriveStorageKey(base);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(deriveStorageKey(base), key);
    EXPECT_EQ(deriveStorageKey(base + "wxyz01234"), key);  // bytes after the 32nd are ignored
    for (size_t i = 0; i < 32; ++i) {
        auto changed = base;
        changed[i] = '#';
        auto other = deriveStorageKey(changed);
        for (size_t j = 0; j < 32; ++j) EXPECT_EQ(other[j] == key[j], i != j) << i << "," << j;
    }
    // The same scrambling at every position, and no two bytes map to one.
    std::set<char> outputs;
    for (int b = 0; b < 256; ++b) {
        auto k = deriveStorageKey(std::string(32, static_cast<char>(b)));
        EXPECT_EQ(k, std::string(32, k[0]));
        outputs.insert(k[0]);
    }
    EXPECT_EQ(outputs.size(), 256u);
}

TEST_F(ProtectedValueTest, ShippedBaseKeyAndItsStorageKeyStayFixed) {
    // The desktop program must derive the very same key from the same setting;
    // a change here makes every stored protected value unreadable.
    auto base = shipped().baseKey.value_or("");
    EXPECT_TRUE(std::regex_match(base, std::regex("[a-z0-9]{32}")));
    EXPECT_EQ(crypto::hex(deriveStorageKey(base)), "560203d903c62a532d5719512f53c1c22953d9d9c71f2f012dc7c3062e010428");
}

TEST_F(ProtectedValueTest, ProtectWithTheStorageKey) {
    const StorageProtection protection = shipped();
    std::vector<uint8_t> out{9, 9};
    ASSERT_EQ(protection.protect("client-id", out), 0);
    EXPECT_GT(out.size(), 9u);
    EXPECT_EQ(protection.unprotect(out), "client-id");
    StorageProtection otherBase = protection;
    otherBase.baseKey = std::string(32, 'z');
    EXPECT_FALSE(otherBase.unprotect(out));

    std::vector<uint8_t> blob;
    ASSERT_EQ(protection.protect("", blob), 0);
    EXPECT_EQ(protection.unprotect(blob), "");

    // Failures leave the output alone: a machine key that cannot be read, a missing setting.
    fs::remove(dir.path() / "machine.key");
    fs::create_directories(dir.path() / "machine.key");
    std::vector<uint8_t> untouched{1, 2, 3};
    EXPECT_EQ(protection.protect("v", untouched), -1);
    EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));

    fs::remove(dir.path() / "machine.key");
    std::ofstream(dir.path() / "QuonService.properties") << "other=1\n";
    StorageProtection missing = StorageProtection::inFolder(dir.path());
    missing.machineKeyFile = dir.path() / "machine.key";
    EXPECT_EQ(missing.protect("v", untouched), -1);
    EXPECT_FALSE(missing.unprotect(out));
    EXPECT_FALSE(fs::exists(dir.path() / "machine.key"));  // nothing protected, no key made
}

// The three settings, their defaults, and what a missing or short base key says.
TEST_F(ProtectedValueTest, ProtectionFromTheSettingsOfAProgramFolder) {
    const std::string key32(32, 'k');
    struct Case {
        const char* settings;  // nullptr: no settings file
        std::optional<std::string> baseKey;
        fs::path keyFile;
        std::string group;
        std::string problem;  // "" or a text it starts with
    };
    const fs::path file = dir.path() / "QuonService.properties";
    const std::string missing = "missing setting \"storage.baseKey\" in " + file.string();
    const Case cases[] = {
        {nullptr, std::nullopt, platform::kDefaultMachineKeyFile, "quon", missing},
        {"other=1\n", std::nullopt, platform::kDefaultMachineKeyFile, "quon", missing},
        {"storage.baseKey=short\n", "short", platform::kDefaultMachineKeyFile, "quon", "Base key must be at least 32 bytes."},
        {"storage.baseKey=kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\nprotect.machineKeyFile=\nfiles.group=\n", key32,
         platform::kDefaultMachineKeyFile, "quon", ""},
        {"storage.baseKey=kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\nprotect.machineKeyFile=/k/m.key\nfiles.group=staff\n", key32,
         "/k/m.key", "staff", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "(no file)");
        fs::remove(file);
        if (c.settings) std::ofstream(file) << c.settings;
        StorageProtection p = StorageProtection::inFolder(dir.path());
        EXPECT_EQ(p.baseKey, c.baseKey);
        EXPECT_EQ(p.settingsFile, file);
        EXPECT_EQ(p.machineKeyFile, c.keyFile);
        EXPECT_EQ(p.group, c.group);
        EXPECT_EQ(p.problem(), c.problem);
    }
}

// Two installations in one process: each protects with its own machine key,
// and neither opens what the other protected.
TEST_F(ProtectedValueTest, TwoProgramFoldersKeepTheirOwnKeyFiles) {
    StorageProtection a, b;
    for (auto [name, p] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
        fs::create_directories(dir.path() / name);
        std::ofstream(dir.path() / name / "QuonService.properties")
            << "storage.baseKey=" << std::string(32, 'k') << "\nprotect.machineKeyFile=" << (dir.path() / name / "machine.key").string()
            << "\n";
        *p = StorageProtection::inFolder(dir.path() / name);
    }
    std::vector<uint8_t> fromA, fromB;
    ASSERT_EQ(a.protect("of a", fromA), 0);
    ASSERT_EQ(b.protect("of b", fromB), 0);
    EXPECT_TRUE(fs::exists(dir.path() / "a" / "machine.key"));
    EXPECT_TRUE(fs::exists(dir.path() / "b" / "machine.key"));
    EXPECT_EQ(a.unprotect(fromA), "of a");
    EXPECT_EQ(b.unprotect(fromB), "of b");
    EXPECT_FALSE(a.unprotect(fromB));
    EXPECT_FALSE(b.unprotect(fromA));
}
