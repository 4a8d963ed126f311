#include "setup/skin/StringTable.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

struct Tables {
    std::mutex mutex;
    std::map<std::pair<int, LANGID>, std::string> texts;
};

Tables& tables() {
    static Tables* t = [] {
        auto* created = new Tables;
        // Texts of the shared pages.
        created->texts[{IDS_UPGRADE, kArdLangEnglish}] = "Upgrade";
        // The message page's buttons: neutral tables, and the variants the
        // setup programs name by their full id.
        static constexpr struct {
            LANGID lang;
            const char* ok;
            const char* cancel;
        } kButtons[] = {
            {0x09, "OK", "Cancel"},          {0x01, "موافق", "إلغاء"},
            {0x02, "ОК", "Отказ"},           {0x04, "確定", "取消"},
            {0x05, "OK", "Zrušit"},          {0x07, "OK", "Abbrechen"},
            {0x0A, "Aceptar", "Cancelar"},   {0x0C, "OK", "Annuler"},
            {0x0E, "OK", "Mégse"},           {0x10, "OK", "Annulla"},
            {0x11, "OK", "キャンセル"},      {0x12, "확인", "취소"},
            {0x15, "OK", "Anuluj"},          {0x16, "OK", "Cancelar"},
            {0x18, "OK", "Anulare"},         {0x19, "ОК", "Отмена"},
            {0x1B, "OK", "Zrušiť"},          {0x1E, "ตกลง", "ยกเลิก"},
            {0x1F, "Tamam", "İptal"},        {0x22, "OK", "Скасувати"},
            {0x2A, "OK", "Hủy"},             {2074, "U redu", "Otkaži"},
        };
        for (const auto& b : kButtons) {
            created->texts[{IDS_MSG_OK, b.lang}] = b.ok;
            created->texts[{IDS_MSG_CANCEL, b.lang}] = b.cancel;
        }
        return created;
    }();
    return *t;
}

thread_local LANGID threadLanguage = kArdLangEnglish;

}  // namespace

void ArdAddStrings(std::initializer_list<ArdStringEntry> entries) {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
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
    for (LANGID l : {lang, ArdPrimaryLanguage(lang)}) {
        auto it = t.texts.find({id, l});
        if (it != t.texts.end() && !it->second.empty()) return true;
    }
    return false;
}

void ArdSetThreadUILanguage(unsigned lang) { threadLanguage = static_cast<LANGID>(lang & 0xFFFF); }

LANGID ArdGetThreadUILanguage() { return threadLanguage; }
