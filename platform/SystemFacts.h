#pragma once
// Descriptive facts about this machine for usage reports: locale country,
// screen, memory, disk, time zone, board and processor. Each reader answers
// nullopt when its fact cannot be had; none of them fails otherwise.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform {

struct SystemFactSources {
    std::filesystem::path procFolder = "/proc";             // meminfo, cpuinfo
    std::filesystem::path dmiFolder = "/sys/class/dmi/id";  // board_name
    std::filesystem::path etcFolder = "/etc";               // timezone, localtime, default/locale
    std::filesystem::path diskRoot = "/";
    // Environment lookup; empty: getenv.
    std::function<std::optional<std::string>(const std::string&)> environment;
    // The text of "xdpyinfo" for the display of $DISPLAY; empty: run it when
    // DISPLAY is set and the program is installed.
    std::function<std::optional<std::string>()> displayInfo;
};

struct PixelPair {
    int32_t x = 0;
    int32_t y = 0;
};

struct ScreenFacts {
    std::optional<PixelPair> size;  // pixels
    std::optional<PixelPair> dpi;   // dots per inch
};

// Upper-case country of the locale (LC_ALL, LC_CTYPE, LANG, then the LANG of
// <etc>/default/locale): the letters after '_' in "ll_CC[.codeset][@modifier]",
// two or three of them. nullopt for "C", "POSIX" and locales without a country.
std::optional<std::string> localeCountry(const SystemFactSources& sources = {});

// The locale of messages as a language tag (LC_ALL, LC_MESSAGES, LANG, then
// the LANG of <etc>/default/locale; the first non-empty one decides):
// "en_US.UTF-8" gives "en-US", "de" gives "de". nullopt for "C", "POSIX", no
// locale, or a name that is not "ll[_CC][.codeset][@modifier]" with two or
// three letters in each part.
std::optional<std::string> localeLanguageTag(const SystemFactSources& sources = {});

// Size and resolution of the first screen of the reachable X display.
ScreenFacts screenFacts(const SystemFactSources& sources = {});
// The "dimensions:" and "resolution:" lines of the first screen in xdpyinfo's text.
ScreenFacts parseDisplayInfo(const std::string& text);

// MemTotal of <proc>/meminfo in bytes.
std::optional<uint64_t> totalMemoryBytes(const SystemFactSources& sources = {});
// Total size in bytes of the file system holding the disk root.
std::optional<uint64_t> diskSizeBytes(const SystemFactSources& sources = {});
// Bytes free to an unprivileged writer on the file system holding `folder`.
std::optional<uint64_t> freeBytes(const std::filesystem::path& folder);
// IANA name: <etc>/timezone, else the zoneinfo path the <etc>/localtime link names.
std::optional<std::string> timeZoneName(const SystemFactSources& sources = {});
// <dmi>/board_name.
std::optional<std::string> boardName(const SystemFactSources& sources = {});
// The first "model name" of <proc>/cpuinfo.
std::optional<std::string> processorName(const SystemFactSources& sources = {});

}  // namespace platform
