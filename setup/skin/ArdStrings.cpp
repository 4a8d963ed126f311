/*
 * Keeps every page text in one map keyed by string id and language, filled by ArdAddStrings and
 * read under a mutex. ArdLoadString falls back from the asked language to its primary language,
 * then to English. A per-thread language picks the texts of the one-argument lookup.
 */
#include "setup/skin/ArdStrings.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

struct Tables {
    std::mutex mutex;
    std::map<std::pair<int, LANGID>, std::string> texts;
};

Tables& tables() {
    // Created once on first use and never freed, so lookups stay valid while the program exits.
    static Tables* t = [] {
        auto* created = new Tables;
        // Texts of the shared pages.
        created->texts[{IDS_UPGRADE, kArdLangEnglish}] = "Upgrade";
        return created;
    }();
    return *t;
}

thread_local LANGID threadLanguage = kArdLangEnglish;

}  // namespace

void ArdAddStrings(std::initializer_list<ArdStringEntry> entries) {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A null text is stored as an empty string; a repeated id and language pair overwrites the
    // earlier text.
    for (const ArdStringEntry& e : entries) t.texts[{e.id, e.lang}] = e.text ? e.text : "";
}

std::string ArdLoadString(int id, LANGID lang) {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    const LANGID order[] = {lang, ArdPrimaryLanguage(lang), kArdLangEnglish, ArdPrimaryLanguage(kArdLangEnglish)};
    for (LANGID l : order) {
        auto it = t.texts.find({id, l});
        if (it != t.texts.end()) return it->second;
    }
    return {};
}

std::string ArdLoadString(int id) { return ArdLoadString(id, threadLanguage); }

bool ArdHasOwnString(int id, LANGID lang) {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Unlike ArdLoadString, no English fallback, and an empty text does not count as the
    // language's own.
    for (LANGID l : {lang, ArdPrimaryLanguage(lang)}) {
        auto it = t.texts.find({id, l});
        if (it != t.texts.end() && !it->second.empty()) return true;
    }
    return false;
}

// Only the low 16 bits are kept as the language.
void ArdSetThreadUILanguage(unsigned lang) { threadLanguage = static_cast<LANGID>(lang & 0xFFFF); }

LANGID ArdGetThreadUILanguage() { return threadLanguage; }
