/*
 * Installs the Manrope fonts in steps. It finds which files are missing from FontsFolder and
 * releases the font archive from the installer's resources. It copies unpacked font files into
 * FontsFolder, records each copied font in the machine registry's font table and refreshes
 * fontconfig's cache with a single fc-cache run. FontCacheCommand decides whether that run uses
 * the machine's fontconfig set-up or one written below a test root.
 */
#include "setup/install/SetupFonts.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "platform/Registry.h"
#include "platform/SafeFiles.h"
#include "setup/common/SetupContext.h"
#include "setup/install/SetupCommands.h"

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    // The function uses lstat rather than stat, so a link that points nowhere still counts as
    // present and a font is never copied over it.
    return ::lstat(path.c_str(), &st) == 0;
}

// Text for an XML element of fontconfig's set-up.
std::string xmlText(const std::string& text) {
    // Only &, < and > are escaped, which is enough for element text; the text is only ever placed
    // between tags here.
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

}  // namespace

std::vector<std::string> FontCacheCommand(const std::string& fontsFolder) {
    auto root = platform::testRoot();
    if (!root) return {"fc-cache", fontsFolder};
    const fs::path config = platform::systemPath("/etc/fonts/fonts.conf");
    const fs::path cache = platform::systemPath("/var/cache/fontconfig");
    platform::makeFolders(config.parent_path());
    platform::makeFolders(cache);
    const std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n  <dir>" +
                             xmlText(fontsFolder) + "</dir>\n  <cachedir>" + xmlText(cache.string()) +
                             "</cachedir>\n</fontconfig>\n";
    // Unwritten, fc-cache would read the system's own set-up: nothing is run.
    if (!platform::writeFileAtomic(config, text, 0644)) return {};
    return {"env", "FONTCONFIG_FILE=" + config.string(), "fc-cache", fontsFolder};
}

std::vector<FontEntry> ManropeFontTable() {
    return {
        {"Manrope-Bold", "Manrope-Bold.ttf"},         {"Manrope-ExtraBold", "Manrope-ExtraBold.ttf"},
        {"Manrope-ExtraLight", "Manrope-ExtraLight.ttf"}, {"Manrope-Light", "Manrope-Light.ttf"},
        {"Manrope-Medium", "Manrope-Medium.ttf"},     {"Manrope-Regular", "Manrope-Regular.ttf"},
        {"Manrope-SemiBold", "Manrope-SemiBold.ttf"},
    };
}

void InitFontsFolder(SetupContext& ctx) {
    ctx.FontsFolder = platform::knownFolder(platform::KnownFolder::SystemFonts).string();
}

bool AreFontsInstalled(const SetupContext& ctx, const FontInstaller& installer) {
    const std::string folder = ctx.FontsFolder;
    for (const FontEntry& font : installer.fonts)
        if (folder.empty() || !exists(folder + "/" + font.fileName)) return false;
    return true;
}

bool ReleaseFontArchive(const SetupContext& ctx, FontInstaller& installer) {
    const std::string folder = ctx.TempReleaseFolder;
    installer.Clear();
    if (!installer.Module()) installer.SetModule(ctx.Resources);
    installer.SetTargetFolder(folder);
    bool ok = installer.Module() && installer.PrepareFolder() &&
              installer.AddEntry(kFontArchiveId, ResourceType::SetupFiles, folder + "/" + kFontArchive) &&
              installer.ReleaseAll();
    if (!ok) {
        std::fprintf(stderr, "Install: the font archive cannot be written into \"%s\"\n", folder.c_str());
        std::fflush(stderr);
        // std::_Exit ends the process without destructors or atexit handlers, so standard error is
        // flushed by hand just before it.
        std::_Exit(1);
    }
    return true;
}

bool InstallMissingFonts(SetupContext& ctx, const FontInstaller& installer) {
    if (ctx.FontsFolder.empty()) return true;
    bool copied = false;
    for (const FontEntry& font : installer.fonts) {
        const std::string source = ctx.TempReleaseFolder + "/Fonts/" + font.fileName;
        const std::string destination = ctx.FontsFolder + "/" + font.fileName;
        // A font already in FontsFolder is never overwritten, and a font the archive did not
        // supply is skipped without failing.
        if (!exists(source) || exists(destination)) continue;
        platform::makeFolders(ctx.FontsFolder);
        if (!platform::copyFile(source, destination)) continue;
        ::chmod(destination.c_str(), 0644);
        copied = true;
        // The registry value is written only for a font that was actually copied, and a key that
        // cannot be opened just skips the value.
        if (auto key = ctx.Host().Registry().open(platform::Hive::LocalMachine, kFontsRegistryKey, platform::RegistryKey::Access::ReadWrite))
            key->setString(font.fontName, font.fileName);
    }
    // One cache refresh covers every font copied in this call. Its result is ignored, and the
    // function answers true in every case.
    if (copied) RunSetupCommand(ctx, FontCacheCommand(ctx.FontsFolder), std::chrono::minutes(2));
    return true;
}
