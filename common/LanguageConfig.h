#pragma once
// Built-in translations of the texts shown outside the web application (tray
// entries, toasts), the current language, and the language code <-> Windows
// language id table ("en_US" <-> "0x0409").
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

class LanguageConfig {
public:
    // Each program owns its table (the service's runtime, the desktop
    // program's DesktopRuntime, the setup programs' run objects).
    LanguageConfig() = default;

    // Parses the built-in translations and fills both maps.
    void init();
    // Translation of `key` in the current language; the key itself when there is
    // none. Throws std::runtime_error before init().
    std::string getText(const std::string& key) const;

    // Any text is accepted; it is not checked against the table.
    std::string getCurrentLanguage() const;
    void setCurrentLanguage(const std::string& code);

    // "0x0c0a" -> "es_ES"; an unknown id gives "en_US".
    std::string codeForLcid(const std::string& lcid) const;
    // "es_ES" -> "0x0c0a"; an unknown code gives "0x0409".
    std::string lcidForCode(const std::string& code) const;

private:
    nlohmann::json translations_;
    std::string currentLanguage_ = "en_US";
    std::map<std::string, std::string> codeToLcid_;
    std::map<std::string, std::string> lcidToCode_;
    mutable std::mutex languageMutex_;
};
