#pragma once
// Texts of the uninstaller's pages. The pages pick their own texts by the
// run's language id (the user-interface thread's language, StringTable.h;
// English for any id not listed); the window title of the progress page is
// string 135 of the string tables, chosen by the same language like every
// resource string.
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
