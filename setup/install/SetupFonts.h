#pragma once
// The Manrope fonts the desktop program's pages use: found missing in the
// system fonts folder, released and unpacked from the installer's font
// archive, copied there, recorded in the machine registry's font table and
// made known to fontconfig (fc-cache).
#include <string>
#include <vector>

#include "setup/install/SetupResources.h"

struct RunFolders;
struct SetupContext;

struct FontEntry {
    std::string fontName;  // e.g. "Manrope-Bold"
    std::string fileName;  // e.g. "Manrope-Bold.ttf"
};

// A resource list with the font table. Copies are independent (the font wait
// page works on its own copy).
class FontInstaller : public ReleaseResourceList {
public:
    std::vector<FontEntry> fonts;
};

// The seven Manrope fonts, in the order they are installed.
std::vector<FontEntry> ManropeFontTable();

inline constexpr const char* kFontsRegistryKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";

// FontsFolder = the system fonts folder (/usr/local/share/fonts).
void InitFontsFolder(RunFolders& folders);

// True when every file of the table exists in FontsFolder (an empty table: true).
[[nodiscard]] bool AreFontsInstalled(const RunFolders& folders, const FontInstaller& installer);

// Writes Fonts.7z into TempReleaseFolder from the installer's module
// (`resources` when it has none). When it cannot, the installer
// process ends at once with exit code 1 (after one line on standard error);
// otherwise true.
bool ReleaseFontArchive(const std::shared_ptr<const ResourceModule>& resources, const RunFolders& folders,
                        FontInstaller& installer);

// For each font whose unpacked file "<TempReleaseFolder>/Fonts/<file>" exists
// and which FontsFolder lacks: copies it there (the folder is made when
// missing) and sets the registry value "<font name>" = "<file name>"; then,
// when any was copied, refreshes the font cache of the folder
// (FontCacheCommand). Failures are skipped (a failed refresh is told on
// standard error); always true.
bool InstallMissingFonts(SetupContext& ctx, const FontInstaller& installer);

// The command that refreshes the font cache of `fontsFolder`: fc-cache with
// the machine's fontconfig set-up. Below a test root fontconfig gets a set-up
// of the root's own instead ("<root>/etc/fonts/fonts.conf", written here), so
// the cache lands in "<root>/var/cache/fontconfig" and the machine's cache
// stays untouched.
std::vector<std::string> FontCacheCommand(const std::string& fontsFolder);
