#include <gtest/gtest.h>

#include "common/LanguageConfig.h"

TEST(LanguageConfig, GetTextBeforeInitThrows) {
    try {
        LanguageConfig().getText("exit");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Language config is not initialized.");
    }
}

TEST(LanguageConfig, LookupsTable) {
    LanguageConfig lc;
    lc.init();
    struct Case {
        const char* language;
        const char* key;
        const char* text;
    } cases[] = {
        {"en_US", "vpn_connected", "VPN Connected"},
        {"de_DE", "vpn_connected", "VPN verbunden"},
        {"fr_FR", "settings", "Param\xC3\xA8tres"},
        {"ja_JP", "exit", "\xE7\xB5\x82\xE4\xBA\x86"},
        {"ro_RO", "vpn_established", "Conexiunea VPN a fost stabilit\xC4\x83 cu succes"},
        {"xx_XX", "vpn_connected", "vpn_connected"},  // unknown language: the key, no fall-back
        {"de_DE", "about", "about"},                  // unknown key
    };
    for (const auto& c : cases) {
        lc.setCurrentLanguage(c.language);
        EXPECT_EQ(lc.getText(c.key), c.text) << c.language << "/" << c.key;
    }
    lc.setCurrentLanguage("en_US");
}

TEST(LanguageConfig, EveryLanguageHasEveryKey) {
    LanguageConfig lc;
    lc.init();
    ASSERT_EQ(lc.codeToLcid().size(), 24u);
    ASSERT_EQ(lc.lcidToCode().size(), 24u);
    for (const auto& [code, lcid] : lc.codeToLcid()) {
        lc.setCurrentLanguage(code);
        for (const char* key : {"settings", "exit", "vpn_disconnected", "vpn_terminated", "vpn_connected", "vpn_established"})
            EXPECT_NE(lc.getText(key), key) << code << "/" << key;
    }
}

TEST(LanguageConfig, IdentifierTable) {
    LanguageConfig lc;
    lc.init();
    EXPECT_EQ(lc.codeForLcid("0x0c0a"), "es_ES");
    EXPECT_EQ(lc.codeForLcid("0x080a"), "es_MX");
    EXPECT_EQ(lc.codeForLcid("0x040c"), "fr_FR");
    EXPECT_EQ(lc.codeForLcid("0x0407"), "en_US");  // German (Germany) is not in the table
    EXPECT_EQ(lc.codeForLcid("1036"), "en_US");
    EXPECT_EQ(lc.lcidForCode("de_DE"), "0x0c07");
    EXPECT_EQ(lc.lcidForCode("xx_XX"), "0x0409");
}
