#pragma once
// Texts of the uninstaller's pages. The pages pick their own texts by the
// program's language id (English for any id not listed); the window title of
// the progress page is string 135 of the string tables, chosen by the
// thread's user-interface language like every resource string.
#include <string>

#include "setup/skin/StringTable.h"

inline constexpr int IDS_UNINSTALL_TITLE = 135;

struct UninstallEnquireTexts {
    std::string question;   // 1005
    std::string uninstall;  // 1002
    std::string cancel;     // 1001
};

struct UninstallFinishTexts {
    std::string completion;  // status line
    std::string close;       // 1011
};

UninstallEnquireTexts EnquireTextsFor(LANGID language);
UninstallFinishTexts FinishTextsFor(LANGID language);

// String 135 in its resource languages, with the shared pages' texts.
const StringTable& UninstallStrings();

// The program's language id, which the pages read when they open (the flow
// sets it from the language file or the user's language). 0 until set.
void SetUninstallLanguageId(LANGID language);
LANGID UninstallLanguageId();
