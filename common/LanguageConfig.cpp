/*
 * Holds a fixed table of language codes and Windows language ids and a built-in JSON text of
 * translations, which init() turns into a parsed json object and two lookup maps. getText reads
 * the parsed translations under the code returned by getCurrentLanguage, so init() has to run
 * before the first getText call. The two id conversions fall back to the English pair rather than
 * fail. Only the current language is guarded by the mutex; translations_ and both maps are written
 * here by init() alone and only read by the other methods.
 */
#include "common/LanguageConfig.h"

#include <stdexcept>
#include <utility>

namespace {

// Pairs of language code and language id as hex text, such as en_US with 0x0409. A code that is
// not also a top-level key of kTranslations makes getText return keys unchanged. Ids are compared
// as exact text, so "0x0C0A" would not match "0x0c0a".
const std::pair<const char*, const char*> kLanguageTable[] = {
    {"en_US", "0x0409"}, {"ar_AR", "0x1401"}, {"pt_BR", "0x0416"}, {"fr_FR", "0x040c"}, {"de_DE", "0x0c07"},
    {"it_IT", "0x0410"}, {"ja_JP", "0x0411"}, {"ko_KR", "0x0412"}, {"es_MX", "0x080a"}, {"pt_PT", "0x0816"},
    {"ru_RU", "0x0419"}, {"es_ES", "0x0c0a"}, {"th_TH", "0x041e"}, {"zh_TW", "0x0c04"}, {"tr_TR", "0x041f"},
    {"vi_VN", "0x042a"}, {"uk_UA", "0x0422"}, {"hu_HU", "0x040e"}, {"sk_SK", "0x041b"}, {"bg_BG", "0x0402"},
    {"cs_CZ", "0x0405"}, {"pl_PL", "0x0415"}, {"sr_SR", "0x081a"}, {"ro_RO", "0x0418"},
};

const char* const kTranslations = R"JSON(
{
"en_US":{"settings":"Settings","exit":"Exit","vpn_disconnected":"VPN Disconnected","vpn_terminated":"VPN connection has been terminated","vpn_connected":"VPN Connected","vpn_established":"VPN connection established successfully"},
"ar_AR":{"settings":"\u0627\u0644\u0625\u0639\u062f\u0627\u062f\u0627\u062a","exit":"\u062e\u0631\u0648\u062c","vpn_disconnected":"\u062a\u0645 \u0642\u0637\u0639 \u0627\u062a\u0635\u0627\u0644 VPN","vpn_terminated":"\u062a\u0645 \u0625\u0646\u0647\u0627\u0621 \u0627\u062a\u0635\u0627\u0644 VPN","vpn_connected":"\u0627\u062a\u0635\u0627\u0644 VPN \u0646\u0634\u0637","vpn_established":"\u062a\u0645 \u0625\u0646\u0634\u0627\u0621 \u0627\u062a\u0635\u0627\u0644 VPN \u0628\u0646\u062c\u0627\u062d"},
"pt_BR":{"settings":"Configura\u00e7\u00f5es","exit":"Sair","vpn_disconnected":"VPN desconectado","vpn_terminated":"A conex\u00e3o VPN foi encerrada","vpn_connected":"VPN conectado","vpn_established":"Conex\u00e3o VPN estabelecida com sucesso"},
"fr_FR":{"settings":"Param\u00e8tres","exit":"Quitter","vpn_disconnected":"VPN d\u00e9connect\u00e9","vpn_terminated":"La connexion VPN a \u00e9t\u00e9 interrompue","vpn_connected":"VPN connect\u00e9","vpn_established":"Connexion VPN \u00e9tablie avec succ\u00e8s"},
"de_DE":{"settings":"Einstellungen","exit":"Beenden","vpn_disconnected":"VPN getrennt","vpn_terminated":"VPN-Verbindung wurde beendet","vpn_connected":"VPN verbunden","vpn_established":"VPN-Verbindung erfolgreich hergestellt"},
"it_IT":{"settings":"Impostazioni","exit":"Esci","vpn_disconnected":"VPN disconnesso","vpn_terminated":"Connessione VPN terminata","vpn_connected":"VPN connesso","vpn_established":"Connessione VPN stabilita con successo"},
"ja_JP":{"settings":"\u8a2d\u5b9a","exit":"\u7d42\u4e86","vpn_disconnected":"VPN \u5207\u65ad","vpn_terminated":"VPN \u63a5\u7d9a\u304c\u7d42\u4e86\u3057\u307e\u3057\u305f","vpn_connected":"VPN \u63a5\u7d9a\u6e08\u307f","vpn_established":"VPN \u63a5\u7d9a\u304c\u6b63\u5e38\u306b\u78ba\u7acb\u3055\u308c\u307e\u3057\u305f"},
"ko_KR":{"settings":"\uc124\uc815","exit":"\uc885\ub8cc","vpn_disconnected":"VPN \uc5f0\uacb0 \ub04a\uc784","vpn_terminated":"VPN \uc5f0\uacb0\uc774 \uc885\ub8cc\ub418\uc5c8\uc2b5\ub2c8\ub2e4","vpn_connected":"VPN \uc5f0\uacb0\ub428","vpn_established":"VPN \uc5f0\uacb0\uc774 \uc131\uacf5\uc801\uc73c\ub85c \uc124\uc815\ub418\uc5c8\uc2b5\ub2c8\ub2e4"},
"es_MX":{"settings":"Configuraci\u00f3n","exit":"Salir","vpn_disconnected":"VPN desconectado","vpn_terminated":"La conexi\u00f3n VPN ha sido terminada","vpn_connected":"VPN conectado","vpn_established":"Conexi\u00f3n VPN establecida con \u00e9xito"},
"pt_PT":{"settings":"Configura\u00e7\u00f5es","exit":"Sair","vpn_disconnected":"VPN desconectado","vpn_terminated":"A liga\u00e7\u00e3o VPN foi terminada","vpn_connected":"VPN conectado","vpn_established":"Liga\u00e7\u00e3o VPN estabelecida com sucesso"},
"ru_RU":{"settings":"\u041d\u0430\u0441\u0442\u0440\u043e\u0439\u043a\u0438","exit":"\u0412\u044b\u0445\u043e\u0434","vpn_disconnected":"VPN \u043e\u0442\u043a\u043b\u044e\u0447\u0435\u043d","vpn_terminated":"\u041f\u043e\u0434\u043a\u043b\u044e\u0447\u0435\u043d\u0438\u0435 VPN \u0431\u044b\u043b\u043e \u0440\u0430\u0437\u043e\u0440\u0432\u0430\u043d\u043e","vpn_connected":"VPN \u043f\u043e\u0434\u043a\u043b\u044e\u0447\u0435\u043d","vpn_established":"\u041f\u043e\u0434\u043a\u043b\u044e\u0447\u0435\u043d\u0438\u0435 VPN \u0443\u0441\u043f\u0435\u0448\u043d\u043e \u0443\u0441\u0442\u0430\u043d\u043e\u0432\u043b\u0435\u043d\u043e"},
"es_ES":{"settings":"Configuraci\u00f3n","exit":"Salir","vpn_disconnected":"VPN desconectado","vpn_terminated":"La conexi\u00f3n VPN ha sido terminada","vpn_connected":"VPN conectado","vpn_established":"Conexi\u00f3n VPN establecida con \u00e9xito"},
"th_TH":{"settings":"\u0e01\u0e32\u0e23\u0e15\u0e31\u0e07\u0e04\u0e48\u0e32","exit":"\u0e2d\u0e2d\u0e01","vpn_disconnected":"VPN \u0e16\u0e39\u0e01\u0e15\u0e31\u0e14\u0e01\u0e32\u0e23\u0e40\u0e0a\u0e37\u0e48\u0e2d\u0e21\u0e15\u0e48\u0e2d","vpn_terminated":"\u0e01\u0e32\u0e23\u0e40\u0e0a\u0e37\u0e48\u0e2d\u0e21\u0e15\u0e48\u0e2d VPN \u0e16\u0e39\u0e01\u0e22\u0e01\u0e40\u0e25\u0e34\u0e01","vpn_connected":"VPN \u0e40\u0e0a\u0e37\u0e48\u0e2d\u0e21\u0e15\u0e48\u0e2d\u0e41\u0e25\u0e49\u0e27","vpn_established":"\u0e01\u0e32\u0e23\u0e40\u0e0a\u0e37\u0e48\u0e2d\u0e21\u0e15\u0e48\u0e2d VPN \u0e2a\u0e33\u0e40\u0e23\u0e47\u0e08\u0e41\u0e25\u0e49\u0e27"},
"zh_TW":{"settings":"\u8a2d\u5b9a","exit":"\u9000\u51fa","vpn_disconnected":"VPN \u5df2\u65b7\u958b","vpn_terminated":"VPN \u9023\u7dda\u5df2\u7d42\u6b62","vpn_connected":"VPN \u5df2\u9023\u63a5","vpn_established":"VPN \u9023\u7dda\u5df2\u6210\u529f\u5efa\u7acb"},
"tr_TR":{"settings":"Ayarlar","exit":"\u00c7\u0131k\u0131\u015f","vpn_disconnected":"VPN ba\u011flant\u0131s\u0131 kesildi","vpn_terminated":"VPN ba\u011flant\u0131s\u0131 sonland\u0131r\u0131ld\u0131","vpn_connected":"VPN ba\u011fland\u0131","vpn_established":"VPN ba\u011flant\u0131s\u0131 ba\u015far\u0131yla kuruldu"},
"vi_VN":{"settings":"C\u00e0i \u0111\u1eb7t","exit":"Tho\u00e1t","vpn_disconnected":"VPN \u0111\u00e3 ng\u1eaft k\u1ebft n\u1ed1i","vpn_terminated":"K\u1ebft n\u1ed1i VPN \u0111\u00e3 b\u1ecb ch\u1ea5m d\u1ee9t","vpn_connected":"VPN \u0111\u00e3 k\u1ebft n\u1ed1i","vpn_established":"K\u1ebft n\u1ed1i VPN \u0111\u00e3 \u0111\u01b0\u1ee3c thi\u1ebft l\u1eadp th\u00e0nh c\u00f4ng"},
"uk_UA":{"settings":"\u041d\u0430\u043b\u0430\u0448\u0442\u0443\u0432\u0430\u043d\u043d\u044f","exit":"\u0412\u0438\u0445\u0456\u0434","vpn_disconnected":"VPN \u0432\u0456\u0434\u043a\u043b\u044e\u0447\u0435\u043d\u043e","vpn_terminated":"\u0417\u2019\u0454\u0434\u043d\u0430\u043d\u043d\u044f VPN \u0431\u0443\u043b\u043e \u043f\u0435\u0440\u0435\u0440\u0432\u0430\u043d\u043e","vpn_connected":"VPN \u043f\u0456\u0434\u043a\u043b\u044e\u0447\u0435\u043d\u043e","vpn_established":"\u0417\u2019\u0454\u0434\u043d\u0430\u043d\u043d\u044f VPN \u0443\u0441\u043f\u0456\u0448\u043d\u043e \u0432\u0441\u0442\u0430\u043d\u043e\u0432\u043b\u0435\u043d\u043e"},
"hu_HU":{"settings":"Be\u00e1ll\u00edt\u00e1sok","exit":"Kil\u00e9p\u00e9s","vpn_disconnected":"VPN kapcsolat bontva","vpn_terminated":"VPN kapcsolat megszakadt","vpn_connected":"VPN kapcsolat akt\u00edv","vpn_established":"VPN kapcsolat sikeresen l\u00e9trej\u00f6tt"},
"sk_SK":{"settings":"Nastavenia","exit":"Ukon\u010di\u0165","vpn_disconnected":"VPN odpojen\u00e9","vpn_terminated":"VPN pripojenie bolo ukon\u010den\u00e9","vpn_connected":"VPN pripojen\u00e9","vpn_established":"VPN pripojenie bolo \u00faspe\u0161ne nadviazan\u00e9"},
"bg_BG":{"settings":"\u041d\u0430\u0441\u0442\u0440\u043e\u0439\u043a\u0438","exit":"\u0418\u0437\u0445\u043e\u0434","vpn_disconnected":"VPN \u0432\u044a\u0440\u044a\u0437\u043a\u0430\u0442\u0430 \u0435 \u043f\u0440\u0435\u043a\u044a\u0441\u043d\u0430\u0442\u0430","vpn_terminated":"VPN \u0432\u044a\u0440\u044a\u0437\u043a\u0430\u0442\u0430 \u0435 \u043f\u0440\u0435\u043a\u0440\u0430\u0442\u0435\u043d\u0430","vpn_connected":"VPN \u0435 \u0441\u0432\u044a\u0440\u0437\u0430\u043d","vpn_established":"VPN \u0432\u044a\u0440\u044a\u0437\u043a\u0430\u0442\u0430 \u0435 \u0443\u0441\u0442\u0430\u043d\u043e\u0432\u0435\u043d\u0430 \u0443\u0441\u043f\u0435\u0448\u043d\u043e"},
"cs_CZ":{"settings":"Nastaven\u00ed","exit":"Ukon\u010dit","vpn_disconnected":"VPN odpojeno","vpn_terminated":"VPN p\u0159ipojen\u00ed bylo ukon\u010deno","vpn_connected":"VPN p\u0159ipojeno","vpn_established":"VPN p\u0159ipojen\u00ed bylo \u00fasp\u011b\u0161n\u011b nav\u00e1z\u00e1no"},
"pl_PL":{"settings":"Ustawienia","exit":"Wyjd\u017a","vpn_disconnected":"VPN roz\u0142\u0105czony","vpn_terminated":"Po\u0142\u0105czenie VPN zosta\u0142o zako\u0144czone","vpn_connected":"VPN po\u0142\u0105czony","vpn_established":"Po\u0142\u0105czenie VPN zosta\u0142o pomy\u015blnie nawi\u0105zane"},
"sr_SR":{"settings":"\u041f\u043e\u0434\u0435\u0448\u0430\u0432\u0430\u045a\u0430","exit":"\u0418\u0437\u0430\u0452\u0438","vpn_disconnected":"VPN \u0458\u0435 \u0438\u0441\u043a\u0459\u0443\u0447\u0435\u043d","vpn_terminated":"VPN \u0432\u0435\u0437\u0430 \u0458\u0435 \u043f\u0440\u0435\u043a\u0438\u043d\u0443\u0442\u0430","vpn_connected":"VPN \u0458\u0435 \u043f\u043e\u0432\u0435\u0437\u0430\u043d","vpn_established":"VPN \u0432\u0435\u0437\u0430 \u0458\u0435 \u0443\u0441\u043f\u0435\u0448\u043d\u043e \u0443\u0441\u043f\u043e\u0441\u0442\u0430\u0432\u0459\u0435\u043d\u0430"},
"ro_RO":{"settings":"Set\u0103ri","exit":"Ie\u015fire","vpn_disconnected":"VPN deconectat","vpn_terminated":"Conexiunea VPN a fost \u00eentrerupt\u0103","vpn_connected":"VPN conectat","vpn_established":"Conexiunea VPN a fost stabilit\u0103 cu succes"}
})JSON";

}  // namespace

void LanguageConfig::init() {
    // Parsed with nlohmann::json::parse, not parseJsonText, so no nesting bound applies; the
    // built-in text is only two levels deep.
    translations_ = nlohmann::json::parse(kTranslations);
    codeToLcid_.clear();
    // emplace leaves an existing key untouched, which is what keeps the first id of a repeated
    // code.
    for (const auto& [code, lcid] : kLanguageTable) codeToLcid_.emplace(code, lcid);  // first one wins
    // Built from the map rather than the table, so repeated codes are already dropped. The map
    // iterates codes in ascending order and operator[] overwrites, so if two codes shared an id,
    // the code sorting last would win. Every id in the current table is distinct, so this is an
    // exact inverse.
    for (const auto& [code, lcid] : codeToLcid_) lcidToCode_[lcid] = code;
}

// Two-level lookup: first the current language's object, then the key inside it. Example: with
// language "xx_XX", or with key "unknown" in any language, the key itself comes back.
std::string LanguageConfig::getText(const std::string& key) const {
    // A default-constructed json is null, so this catches a call before init().
    if (translations_.is_null() || translations_.empty())
        throw std::runtime_error("Language config is not initialized.");
    // Copied once under the mutex, so a concurrent setCurrentLanguage cannot change the language
    // used by the lookups below.
    std::string lang = getCurrentLanguage();
    auto langIt = translations_.find(lang);
    // A language member that is not an object is treated like a missing one.
    if (langIt != translations_.end() && langIt->is_object()) {
        auto textIt = langIt->find(key);
        // get<std::string> throws nlohmann::json::type_error if a translation is not a string.
        if (textIt != langIt->end()) return textIt->get<std::string>();
    }
    return key;
}

// Hands out a copy made under the lock, never a reference to the shared string.
std::string LanguageConfig::getCurrentLanguage() const {
    std::lock_guard<std::mutex> lock(languageMutex_);
    return currentLanguage_;
}

// Stored verbatim. An unknown code only makes getText return keys; the id conversions do not read
// the current language.
void LanguageConfig::setCurrentLanguage(const std::string& code) {
    std::lock_guard<std::mutex> lock(languageMutex_);
    currentLanguage_ = code;
}

// Exact, case-sensitive match, for example "0x0816" gives "pt_PT".
std::string LanguageConfig::codeForLcid(const std::string& lcid) const {
    auto it = lcidToCode_.find(lcid);
    if (it != lcidToCode_.end()) return it->second;
    // The fallback goes through the map, so it yields the table's English code. The literal is
    // reached only while the map is empty, that is, before init().
    auto en = lcidToCode_.find("0x0409");
    return en != lcidToCode_.end() ? en->second : "en_US";
}

// Same pattern in the other direction. For example, "pt-PT" with a hyphen is unknown and gives
// "0x0409".
std::string LanguageConfig::lcidForCode(const std::string& code) const {
    auto it = codeToLcid_.find(code);
    if (it != codeToLcid_.end()) return it->second;
    auto en = codeToLcid_.find("en_US");
    return en != codeToLcid_.end() ? en->second : "0x0409";
}
