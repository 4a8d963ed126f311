/*
 * Tests LanguageConfig. Lookups throw before init(). After init(), getText resolves a key for the
 * current language, and two maps convert between language codes and hexadecimal identifier strings
 * in both directions. Each test builds its own instance. Only the first test skips init(), and it
 * checks the exact exception message.
 */
#include <iterator>

#include <gtest/gtest.h>

#include "common/LanguageConfig.h"

// A default-constructed object is not initialised, so getText must throw runtime_error. FAIL()
// runs only if the call returns normally.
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
    // All cases share one object, so each row sets its own language before the lookup. The
    // streamed language/key pair names the failing row.
    for (const auto& c : cases) {
        lc.setCurrentLanguage(c.language);
        EXPECT_EQ(lc.getText(c.key), c.text) << c.language << "/" << c.key;
    }
    // Leaves the shared object on en_US, the same language the identifier maps below fall back to.
    lc.setCurrentLanguage("en_US");
}

// The 24 languages, each with its identifier both ways and every text.
TEST(LanguageConfig, EveryLanguageHasItsIdentifierAndEveryKey) {
    LanguageConfig lc;
    lc.init();
    struct Language {
        const char* code;
        const char* lcid;
    } languages[] = {
        {"en_US", "0x0409"}, {"ar_AR", "0x1401"}, {"pt_BR", "0x0416"}, {"fr_FR", "0x040c"}, {"de_DE", "0x0c07"},
        {"it_IT", "0x0410"}, {"ja_JP", "0x0411"}, {"ko_KR", "0x0412"}, {"es_MX", "0x080a"}, {"pt_PT", "0x0816"},
        {"ru_RU", "0x0419"}, {"es_ES", "0x0c0a"}, {"th_TH", "0x041e"}, {"zh_TW", "0x0c04"}, {"tr_TR", "0x041f"},
        {"vi_VN", "0x042a"}, {"uk_UA", "0x0422"}, {"hu_HU", "0x040e"}, {"sk_SK", "0x041b"}, {"bg_BG", "0x0402"},
        {"cs_CZ", "0x0405"}, {"pl_PL", "0x0415"}, {"sr_SR", "0x081a"}, {"ro_RO", "0x0418"},
    };
    // Pins the count so that a row dropped from the table fails here instead of quietly shrinking
    // coverage.
    ASSERT_EQ(std::size(languages), 24u);
    for (const Language& l : languages) {
        EXPECT_EQ(lc.lcidForCode(l.code), l.lcid) << l.code;
        EXPECT_EQ(lc.codeForLcid(l.lcid), l.code) << l.lcid;
        lc.setCurrentLanguage(l.code);
        // getText returns the key itself when no text exists, so comparing against the key accepts
        // any translation and fails only a missing entry.
        for (const char* key : {"settings", "exit", "vpn_disconnected", "vpn_terminated", "vpn_connected", "vpn_established"})
            EXPECT_NE(lc.getText(key), key) << l.code << "/" << key;
    }
}

TEST(LanguageConfig, IdentifierTable) {
    LanguageConfig lc;
    lc.init();
    EXPECT_EQ(lc.codeForLcid("0x0c0a"), "es_ES");
    EXPECT_EQ(lc.codeForLcid("0x080a"), "es_MX");
    EXPECT_EQ(lc.codeForLcid("0x040c"), "fr_FR");
    EXPECT_EQ(lc.codeForLcid("0x0407"), "en_US");  // German (Germany) is not in the table
    // Any unknown identifier falls back to en_US, including a decimal string without the 0x
    // prefix. Likewise lcidForCode falls back to 0x0409 for an unknown code.
    EXPECT_EQ(lc.codeForLcid("1036"), "en_US");
    EXPECT_EQ(lc.lcidForCode("de_DE"), "0x0c07");
    EXPECT_EQ(lc.lcidForCode("xx_XX"), "0x0409");
}
