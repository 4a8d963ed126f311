/*
 * Keeps localised texts keyed by string id and language, and looks them up with fallback to the
 * primary language and then English. Each thread has its own current language for the one-argument
 * Load; SkinStrings builds the shared table once, on first use.
 */
#include "setup/skin/StringTable.h"

namespace {

// Each thread starts in English until it sets its own language.
thread_local LANGID threadLanguage = kArdLangEnglish;

StringTable makeSkinStrings() {
    StringTable table{{IDS_UPGRADE, kArdLangEnglish, "Upgrade"}};
    // The message page's buttons: neutral tables, and the variants the setup
    // programs name by their full id.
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
    // Entries under a primary id serve every sublanguage through Load's fallback; a full id
    // matches at its first step.
    for (const auto& b : kButtons) table.Add({{IDS_MSG_OK, b.lang, b.ok}, {IDS_MSG_CANCEL, b.lang, b.cancel}});
    return table;
}

}  // namespace

void StringTable::Add(std::initializer_list<StringEntry> entries) {
    for (const StringEntry& e : entries) Add(e);
}

// A repeated id and language replaces the earlier text; a null text is stored as an empty string.
void StringTable::Add(const StringEntry& e) { texts_[{e.id, e.lang}] = e.text ? e.text : ""; }

std::string StringTable::Load(int id, LANGID lang) const {
    // The first entry found wins even when its text is empty; with none in any of the four, Load
    // answers an empty string.
    const LANGID order[] = {lang, skin::PrimaryLanguage(lang), kArdLangEnglish, skin::PrimaryLanguage(kArdLangEnglish)};
    for (LANGID l : order) {
        auto it = texts_.find({id, l});
        if (it != texts_.end()) return it->second;
    }
    return {};
}

std::string StringTable::Load(int id) const { return Load(id, threadLanguage); }

bool StringTable::HasOwn(int id, LANGID lang) const {
    // Unlike Load, there is no English fallback, and an empty text counts as missing.
    for (LANGID l : {lang, skin::PrimaryLanguage(lang)}) {
        auto it = texts_.find({id, l});
        if (it != texts_.end() && !it->second.empty()) return true;
    }
    return false;
}

const StringTable& SkinStrings() {
    static const StringTable table = makeSkinStrings();
    return table;
}

// Only the low 16 bits are kept, and only for the calling thread.
void skin::SetThreadUILanguage(unsigned lang) { threadLanguage = static_cast<LANGID>(lang & 0xFFFF); }

LANGID skin::GetThreadUILanguage() { return threadLanguage; }
