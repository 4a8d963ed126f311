#pragma once
// String tables of the setup programs: texts keyed by string id and Windows
// language id. A lookup tries the exact language, then the language's neutral
// table (its primary language), then English; a text found nowhere is empty.
#include <initializer_list>
#include <string>

using LANGID = unsigned short;

inline constexpr LANGID kArdLangEnglish = 0x0409;

// The primary language of a Windows language id (the low ten bits).
inline constexpr LANGID ArdPrimaryLanguage(LANGID lang) { return static_cast<LANGID>(lang & 0x3FF); }

// Ids of the shared pages' texts; the message page's two buttons are in the
// tables of every language of the setup programs.
inline constexpr int IDS_UPGRADE = 166;
inline constexpr int IDS_MSG_OK = 186;
inline constexpr int IDS_MSG_CANCEL = 187;

struct ArdStringEntry {
    int id;
    LANGID lang;  // a full id (0x0C07) or a neutral table (0x07)
    const char* text;
};

// Adds texts to the process-wide tables (an existing id and language is
// replaced). Later pages add their own ids at start-up.
void ArdAddStrings(std::initializer_list<ArdStringEntry> entries);

// The text of `id` in `lang` with the fallback above; empty when none.
std::string ArdLoadString(int id, LANGID lang);
// The same for the thread's user-interface language.
std::string ArdLoadString(int id);
// True when `lang` or its neutral table holds a non-empty text for `id`
// (the English fallback does not count).
bool ArdHasOwnString(int id, LANGID lang);

// The thread's user-interface language (English until set). Only its low
// 16 bits count.
void ArdSetThreadUILanguage(unsigned lang);
LANGID ArdGetThreadUILanguage();
