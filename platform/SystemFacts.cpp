/*
 * Collects descriptive machine facts from /proc, the DMI folder, /etc, statvfs, the environment
 * and xdpyinfo. Each reader returns nullopt, or empty ScreenFacts, when its source is missing or
 * its text does not fit. SystemFactSources supplies the folders plus optional environment and
 * display hooks, so the readers can be pointed at prepared files. The time zone, board and
 * processor texts pass through cleanFact. The locale readers take the first non-empty variable and
 * fall back to the LANG of default/locale.
 */
#include "platform/SystemFacts.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Process.h"
#include "platform/TextChecks.h"

namespace platform {

namespace {

constexpr size_t kMaxFactLength = 255;

// Reads at most `limit` bytes (1 MiB unless given), so a longer file is silently cut to its head.
// The buffer is allocated at full size and then shrunk to the count read. nullopt only when
// opening fails; an empty file gives an empty string.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t limit = 1 << 20) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// Strict UTF-8 check. The lead byte gives the count n of continuation bytes and the payload bits;
// each continuation byte must match 10xxxxxx. Leads C0, C1 and F5..FF fail at once, which rules
// out overlong two-byte forms.
bool validUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // Bytes i+1..i+n must exist. For example, E2 82 at offsets 3 and 4 of a 5-byte string
        // gives 3+2 >= 5, an incomplete three-byte sequence.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // E0 80 80 decodes to 0 with n == 2 and is refused as overlong. ED A0 80 decodes to 0xD800
        // and is refused as a surrogate.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Trimmed text of a fact, or nullopt when it is empty, too long, holds control
// characters or is not UTF-8: such a value would break the report's JSON.
std::optional<std::string> cleanFact(std::string text) {
    auto notBlank = [](unsigned char c) { return !std::isspace(c); };
    size_t b = 0;
    while (b < text.size() && !notBlank(static_cast<unsigned char>(text[b]))) ++b;
    size_t e = text.size();
    while (e > b && !notBlank(static_cast<unsigned char>(text[e - 1]))) --e;
    // Trimming runs before the checks. A trailing newline from a file is therefore dropped, while
    // a tab or newline inside the value still fails hasControlCharacter.
    text = text.substr(b, e - b);
    if (text.empty() || text.size() > kMaxFactLength) return std::nullopt;
    if (hasControlCharacter(text)) return std::nullopt;
    if (!validUtf8(text)) return std::nullopt;
    return text;
}

// An injected environment function replaces getenv entirely, so a variable it lacks counts as
// unset.
std::optional<std::string> envValue(const SystemFactSources& sources, const std::string& name) {
    if (sources.environment) return sources.environment(name);
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

// "ll_CC.codeset@mod" -> "CC"; nullopt without a country part.
std::optional<std::string> countryOfLocale(const std::string& locale) {
    // The country runs from after the first '_' to the first '.' or '@'. "sr_RS@latin" gives "RS"
    // and "en_us.UTF-8" gives "US"; "C" and "de" have no '_' and give nullopt.
    auto us = locale.find('_');
    if (us == std::string::npos) return std::nullopt;
    std::string country;
    for (size_t i = us + 1; i < locale.size() && locale[i] != '.' && locale[i] != '@'; ++i) country += locale[i];
    if (country.size() < 2 || country.size() > 3) return std::nullopt;
    for (char& c : country) {
        if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return country;
}

// The value of `key` in a shell-style assignment file ("KEY=value" or KEY="value").
std::optional<std::string> assignmentValue(const std::string& text, const std::string& key) {
    // Only lines beginning exactly with "key=" count, so a LANGUAGE= line never matches LANG, and
    // the last matching line wins. Quotes are removed only when both ends carry the same one:
    // LANG="de_DE.UTF-8" gives de_DE.UTF-8.
    std::istringstream in(text);
    std::string line;
    std::optional<std::string> found;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        found = v;
    }
    return found;
}

std::optional<PixelPair> parsePair(const std::string& text) {
    // "<x>x<y>" at the start of text
    PixelPair p;
    char sep = 0;
    std::istringstream in(text);
    // The text must begin, after blanks, with two positive integers joined by 'x'. " 1920x1080
    // pixels" gives 1920 and 1080, while "0x0" gives nullopt.
    if (!(in >> p.x >> sep >> p.y) || sep != 'x' || p.x <= 0 || p.y <= 0) return std::nullopt;
    return p;
}

}  // namespace

// The first non-empty variable returns at once even when it names no country, so LC_ALL=C gives
// nullopt without looking at LANG. The file is read only when all three variables are unset or
// empty.
std::optional<std::string> localeCountry(const SystemFactSources& sources) {
    // The first non-empty variable decides, as for setlocale(LC_CTYPE, "").
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        auto v = envValue(sources, name);
        if (v && !v->empty()) return countryOfLocale(*v);
    }
    // A service started by the init system may have no locale variables.
    auto file = readSmallFile(sources.etcFolder / "default/locale", 64 * 1024);
    if (!file) return std::nullopt;
    auto lang = assignmentValue(*file, "LANG");
    if (!lang) return std::nullopt;
    return countryOfLocale(*lang);
}

namespace {

bool lettersOnly(const std::string& text) {
    if (text.size() < 2 || text.size() > 3) return false;
    for (unsigned char c : text)
        if (!std::isalpha(c)) return false;
    return true;
}

// "ll_CC.codeset@mod" -> "ll-CC", "ll" -> "ll".
std::optional<std::string> tagOfLocale(const std::string& locale) {
    // The codeset and modifier are cut first; each part must then be 2 or 3 letters. "en_US.UTF-8"
    // gives "en-US", while "C", "POSIX" and "zh_Hans" give nullopt.
    std::string name = locale.substr(0, locale.find_first_of(".@"));
    auto us = name.find('_');
    std::string language = name.substr(0, us);
    if (!lettersOnly(language)) return std::nullopt;
    for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (us == std::string::npos) return language;
    std::string country = name.substr(us + 1);
    if (!lettersOnly(country)) return std::nullopt;
    for (char& c : country) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return language + "-" + country;
}

}  // namespace

std::optional<std::string> localeLanguageTag(const SystemFactSources& sources) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto v = envValue(sources, name);
        if (v && !v->empty()) return tagOfLocale(*v);
    }
    auto file = readSmallFile(sources.etcFolder / "default/locale", 64 * 1024);
    if (!file) return std::nullopt;
    auto lang = assignmentValue(*file, "LANG");
    // An empty LANG in the file stops here. Otherwise the order and fallback match localeCountry,
    // with LC_MESSAGES in place of LC_CTYPE.
    if (!lang || lang->empty()) return std::nullopt;
    return tagOfLocale(*lang);
}

ScreenFacts parseDisplayInfo(const std::string& text) {
    ScreenFacts facts;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Keys are compared after leading blanks are cut, and only the first value of each key is
        // kept. With several screens, the first screen's numbers win.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        size_t b = key.find_first_not_of(" \t");
        key = b == std::string::npos ? "" : key.substr(b);
        std::string rest = line.substr(colon + 1);
        if (key == "dimensions" && !facts.size) facts.size = parsePair(rest);
        if (key == "resolution" && !facts.dpi) facts.dpi = parsePair(rest);
    }
    return facts;
}

ScreenFacts screenFacts(const SystemFactSources& sources) {
    std::optional<std::string> text;
    if (sources.displayInfo) {
        text = sources.displayInfo();
    } else {
        auto display = envValue(sources, "DISPLAY");
        if (!display || display->empty()) return {};
        SpawnOptions options;
        options.extraEnv = {"DISPLAY=" + *display};  // the display the sources name
        // xdpyinfo gets three seconds. A failed start, a timeout or a non-zero exit gives empty
        // facts, and its output is not parsed.
        auto run = runProcess({"xdpyinfo"}, std::chrono::seconds(3), options);
        if (!run.started || run.timedOut || run.exitCode != 0) return {};
        text = run.out;
    }
    if (!text) return {};
    return parseDisplayInfo(*text);
}

std::optional<uint64_t> totalMemoryBytes(const SystemFactSources& sources) {
    auto text = readSmallFile(sources.procFolder / "meminfo");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first MemTotal line counts; it must carry the unit kB and be non-zero.
        // "MemTotal:  16318412 kB" gives 16318412 × 1024 = 16710053888 bytes.
        if (line.rfind("MemTotal:", 0) != 0) continue;
        std::istringstream fields(line.substr(9));
        uint64_t kib = 0;
        std::string unit;
        if (!(fields >> kib >> unit) || unit != "kB" || kib == 0) return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

std::optional<uint64_t> diskSizeBytes(const SystemFactSources& sources) {
    struct statvfs st {};
    if (::statvfs(sources.diskRoot.c_str(), &st) != 0 || st.f_blocks == 0) return std::nullopt;
    // f_blocks is counted in f_frsize units, with f_bsize used when f_frsize is zero. For example,
    // 1000000 blocks of 4096 bytes give 4096000000.
    uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    return static_cast<uint64_t>(st.f_blocks) * unit;
}

std::optional<uint64_t> freeBytes(const std::filesystem::path& folder) {
    struct statvfs st {};
    if (folder.empty() || ::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    // f_bavail leaves out the blocks reserved for the privileged user, so this can be smaller than
    // f_bfree times the unit.
    return static_cast<uint64_t>(st.f_bavail) * unit;
}

std::optional<std::string> timeZoneName(const SystemFactSources& sources) {
    if (auto text = readSmallFile(sources.etcFolder / "timezone", 4096)) {
        std::string first = text->substr(0, text->find('\n'));
        if (auto name = cleanFact(first)) return name;
    }
    std::error_code ec;
    // Only the link's own target is read, one level deep, so a regular or missing localtime gives
    // nullopt. "../usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
    auto target = std::filesystem::read_symlink(sources.etcFolder / "localtime", ec);
    if (ec) return std::nullopt;
    std::string path = target.string();
    const std::string marker = "zoneinfo/";
    auto at = path.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    return cleanFact(path.substr(at + marker.size()));
}

std::optional<std::string> boardName(const SystemFactSources& sources) {
    auto text = readSmallFile(sources.dmiFolder / "board_name", 4096);
    if (!text) return std::nullopt;
    return cleanFact(*text);
}

std::optional<std::string> processorName(const SystemFactSources& sources) {
    // The first "model name" line is taken. The 4 MiB limit keeps that line within what is read.
    auto text = readSmallFile(sources.procFolder / "cpuinfo", 4 << 20);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // A first model name that fails cleanFact ends the search with nullopt; later lines are
        // not tried.
        return cleanFact(line.substr(colon + 1));
    }
    return std::nullopt;
}

}  // namespace platform
