#pragma once
// The installer's own message texts in the string tables: the run flow's
// messages (140, 141, 150, 151), the install page's folder checks (148, 149,
// 152-155, 157), the progress page's error kinds (143-147, 282-286), its
// cancel question (180, 181) and the package step's status texts (287, 288).
// Each exists in English and in every language the install page offers (a
// full language id or its neutral table), and in Arabic, so a message never
// falls back to English where the page does not.
#include <vector>

#include "setup/skin/StringTable.h"

// The table of the texts, with the shared pages' own.
const StringTable& InstallMessageStrings();

// The string ids above.
const std::vector<int>& InstallMessageStringIds();

// The tables the texts are kept in: a full language id (1042) or a neutral
// table (0x07), English as 1033.
const std::vector<LANGID>& InstallMessageLanguages();
