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
    void SetUp() override {
        platform::setMachineKeyFile(dir.path() / "machine.key");
        ProgramSettings::instance().useFile(kShippedSettings);
    }
    void TearDown() override { platform::setMachineKeyFile(platform::kDefaultMachineKeyFile); }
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
    auto base = storageBaseKey();
    EXPECT_TRUE(std::regex_match(base, std::regex("[a-z0-9]{32}")));
    EXPECT_EQ(crypto::hex(deriveStorageKey(base)), "560203d903c62a532d5719512f53c1c22953d9d9c71f2f012dc7c3062e010428");
}

TEST_F(ProtectedValueTest, ProtectWithTheStorageKey) {
    std::vector<uint8_t> out{9, 9};
    ASSERT_EQ(protectLocalMachine("client-id", deriveStorageKey(storageBaseKey()), out), 0);
    EXPECT_GT(out.size(), 9u);
    EXPECT_EQ(unprotectWithStorageKey(out), "client-id");
    EXPECT_EQ(unprotectLocalMachine(out, deriveStorageKey(storageBaseKey())), "client-id");
    EXPECT_FALSE(unprotectLocalMachine(out, deriveStorageKey(std::string(32, 'z'))));

    std::vector<uint8_t> blob;
    ASSERT_EQ(protectWithStorageKey("", blob), 0);
    EXPECT_EQ(unprotectWithStorageKey(blob), "");

    // Failures leave the output alone: a machine key that cannot be read, a missing setting.
    fs::remove(dir.path() / "machine.key");
    fs::create_directories(dir.path() / "machine.key");
    std::vector<uint8_t> untouched{1, 2, 3};
    EXPECT_EQ(protectLocalMachine("v", deriveStorageKey(storageBaseKey()), untouched), -1);
    EXPECT_EQ(protectWithStorageKey("v", untouched), -1);
    EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));

    fs::remove(dir.path() / "machine.key");
    std::ofstream(dir.path() / "empty.properties") << "other=1\n";
    ProgramSettings::instance().useFile(dir.path() / "empty.properties");
    EXPECT_EQ(protectWithStorageKey("v", untouched), -1);
    EXPECT_FALSE(unprotectWithStorageKey(out));
    EXPECT_FALSE(fs::exists(dir.path() / "machine.key"));  // nothing protected, no key made
}
