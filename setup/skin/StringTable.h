#pragma once
// String tables of the setup programs: texts keyed by string id and Windows
// language id. A lookup tries the exact language, then the language's neutral
// table (its primary language), then English; a text found nowhere is empty.
// A program's table is constant, made once from its texts; a page finds its
// texts in the table it was given (CArdDialogBase::SetStrings).
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

using LANGID = unsigned short;

inline constexpr LANGID kArdLangEnglish = 0x0409;

namespace skin {

// The primary language of a Windows language id (the low ten bits).
inline constexpr LANGID PrimaryLanguage(LANGID lang) { return static_cast<LANGID>(lang & 0x3FF); }

}  // namespace skin

// Ids of the shared pages' texts; the message page's two buttons are in the
// tables of every language of the setup programs.
inline constexpr int IDS_UPGRADE = 166;
inline constexpr int IDS_MSG_OK = 186;
inline constexpr int IDS_MSG_CANCEL = 187;

struct StringEntry {
    int id;
    LANGID lang;  // a full id (0x0C07) or a neutral table (0x07)
    const char* text;
};

class StringTable {
public:
    StringTable() = default;
    StringTable(std::initializer_list<StringEntry> entries) { Add(entries); }

    // Adds texts (an existing id and language is replaced).
    void Add(std::initializer_list<StringEntry> entries);
    void Add(const StringEntry& entry);

    // The text of `id` in `lang` with the fallback above; empty when none.
    std::string Load(int id, LANGID lang) const;
    // The same for the thread's user-interface language.
    std::string Load(int id) const;
    // True when `lang` or its neutral table holds a non-empty text for `id`
    // (the English fallback does not count).
    bool HasOwn(int id, LANGID lang) const;

private:
    std::map<std::pair<int, LANGID>, std::string> texts_;
};

// The texts of the shared pages (the message page's buttons, "Upgrade"); a
// program's table starts as a copy of it.
const StringTable& SkinStrings();

namespace skin {

// The thread's user-interface language (English until set). Only its low
// 16 bits count.
void SetThreadUILanguage(unsigned lang);
LANGID GetThreadUILanguage();

}  // namespace skin
