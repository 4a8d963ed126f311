// The uninstaller's machine, the part that belongs to its pages.
#include "setup/skin/Skin.h"
#include "setup/skin/StringTable.h"
#include "setup/uninstall/UninstallHost.h"

bool UninstallMachine::CanShowPages() { return SkinInitGtk(); }

int UninstallMachine::DesktopDpi() { return skin::DesktopDpi(); }

void UninstallMachine::SetUiLanguage(int langId) { skin::SetThreadUILanguage(static_cast<unsigned>(langId) & 0xFFFF); }
