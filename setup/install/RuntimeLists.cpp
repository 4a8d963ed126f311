/*
 * Turns the installer's lists and the output of dpkg-query, ldconfig and apt's status channel into
 * plain values, line by line. Lines that fail the form checks below (IsDebianPackageName,
 * IsPlainItemName, IsDebianVersion) are dropped without any error. The parsers share two helpers
 * from the unnamed namespace: trimmedLine strips a trailing carriage return and blanks, and
 * packageAndRest splits a dpkg-query line and drops its architecture suffix. AptDpkgWatch is the
 * one stateful piece: it keeps its match position between Feed calls.
 */
#include "setup/install/RuntimeLists.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace {

// The casts to unsigned char keep bytes above 127 from reaching the <cctype> functions as negative
// values, which those functions do not accept.
bool lower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Only the end is trimmed, so a line with a leading blank keeps it and then fails the name checks.
std::string trimmedLine(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// A whole field that is a number.
bool number(const std::string& field, double& value) {
    if (field.empty()) return false;
    char* end = nullptr;
    // strtod stops at the first character it cannot use, so requiring end to sit on the terminator
    // rejects partly numeric fields such as "42%".
    value = std::strtod(field.c_str(), &end);
    return end && *end == '\0';
}

// "<package>[:<arch>] <rest>": the package and the rest; nullopt when the
// line has no blank or the name is not a package name.
std::optional<std::pair<std::string, std::string>> packageAndRest(const std::string& line) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    std::string name = line.substr(0, blank);
    name = name.substr(0, name.find(':'));  // "libfoo:amd64"
    if (!IsDebianPackageName(name)) return std::nullopt;
    return std::make_pair(name, line.substr(blank + 1));
}

}  // namespace

// Lower-case letters, digits, '+', '-', '.'; at least two characters,
// beginning with a letter or digit.
bool IsDebianPackageName(const std::string& name) {
    // This check has no upper length limit, unlike the two checks below, which stop at 128
    // characters.
    if (name.size() < 2 || !(lower(name[0]) || digit(name[0]))) return false;
    for (char c : name)
        if (!(lower(c) || digit(c) || c == '+' || c == '-' || c == '.')) return false;
    return true;
}

bool IsPlainItemName(const std::string& name) {
    if (name.empty() || name.size() > 128 || name[0] == '-' || name[0] == '.') return false;
    for (char c : name)
        if (!(alnum(c) || c == '.' || c == '_' || c == '+' || c == '-')) return false;
    return true;
}

// Digits, letters and ".+~:-", beginning with a digit or letter.
bool IsDebianVersion(const std::string& v) {
    if (v.empty() || v.size() > 128 || !alnum(v[0])) return false;
    for (char c : v)
        if (!(alnum(c) || c == '.' || c == '+' || c == '~' || c == ':' || c == '-')) return false;
    return true;
}

std::vector<std::string> ParsePackageList(const std::string& text) {
    std::vector<std::string> packages;
    std::set<std::string> seen;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trimmedLine(line);
        // seen.insert(...).second is false for a name met before, so a repeated name keeps only
        // its first position.
        if (IsDebianPackageName(line) && seen.insert(line).second) packages.push_back(line);
    }
    return packages;
}

std::vector<std::pair<std::string, std::string>> ParseRuntimeItems(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> items;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trimmedLine(line);
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        // The item is everything after the first blank, so "pkg a b" gives "a b", which fails
        // IsPlainItemName; repeated lines are all kept.
        std::string package = line.substr(0, blank), item = line.substr(blank + 1);
        if (IsDebianPackageName(package) && IsPlainItemName(item)) items.emplace_back(std::move(package), std::move(item));
    }
    return items;
}

std::set<std::string> ParseInstalledPackages(const std::string& text) {
    std::set<std::string> installed;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (auto p = packageAndRest(line); p && p->second == "installed") installed.insert(p->first);
    return installed;
}

std::map<std::string, std::string> ParsePackageVersions(const std::string& text) {
    std::map<std::string, std::string> versions;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (auto p = packageAndRest(line); p && IsDebianVersion(p->second)) versions[p->first] = p->second;
    return versions;
}

std::vector<std::pair<std::string, std::string>> ParseLibraryCache(const std::string& text) {
    // "\tlibfoo.so.1 (libc6,x86-64) => /usr/lib/x86_64-linux-gnu/libfoo.so.1": the
    // kind of program in parentheses is the one of this machine's C library.
    struct Entry {
        std::string soname, kind, file;
    };
    std::vector<Entry> all;
    std::string own;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        const size_t open = line.find(" (", start);
        if (open == std::string::npos) continue;
        const size_t close = line.find(") => ", open);
        if (close == std::string::npos) continue;
        Entry e{line.substr(start, open - start), line.substr(open + 2, close - open - 2), line.substr(close + 5)};
        // "libc6,x86-64, OS ABI: Linux 3.2.0": what follows ", " is no kind of program.
        e.kind = e.kind.substr(0, e.kind.find(", "));
        // Entries whose file is not an absolute path are skipped before they can set the C
        // library's kind.
        if (e.soname.empty() || e.file.empty() || e.file[0] != '/') continue;
        // Only the first libc.so.6 line sets the kind. All entries are collected first because
        // that line may come after the others.
        if (e.soname == "libc.so.6" && own.empty()) own = e.kind;
        all.push_back(std::move(e));
    }
    std::vector<std::pair<std::string, std::string>> cache;
    for (const Entry& e : all)
        if (own.empty() || e.kind == own) cache.emplace_back(e.soname, e.file);
    return cache;
}

std::optional<std::pair<double, std::string>> ParseAptStatus(const std::string& kind, const std::string& line) {
    const std::string prefix = kind + ":";
    if (line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    // Worked example: for "pmstatus:libfoo:amd64:42.5:Unpacking", at starts on the colon after
    // libfoo. The first field, "amd64", is not a number, so at moves on; the second field, "42.5",
    // is, giving (42.5, "Unpacking"). Without an architecture the first field is the percentage.
    size_t at = line.find(':', prefix.size());  // after the item
    double value = 0;
    for (int field = 0; field < 2 && at != std::string::npos; ++field) {
        const size_t next = line.find(':', at + 1);
        if (next == std::string::npos) return std::nullopt;
        if (number(line.substr(at + 1, next - at - 1), value)) {
            // The negated range test also rejects NaN, which strtod accepts, because every
            // comparison with NaN is false; infinities fall outside 0 to 100 as well.
            if (!(value >= 0 && value <= 100)) return std::nullopt;
            return std::make_pair(value, line.substr(next + 1));
        }
        at = next;  // the package's architecture
    }
    return std::nullopt;
}

void AptDpkgWatch::Feed(const char* data, size_t size) {
    static constexpr char kMark[] = "pmstatus:";
    // The loop ends as soon as the mark is found and later Feed calls do nothing, so DpkgStarted
    // never turns back to false.
    for (size_t i = 0; i < size && !started_; ++i) {
        const char c = data[i];
        if (c == '\n') {
            atLineStart_ = true;
            matched_ = 0;
        } else if (atLineStart_ && c == kMark[matched_]) {
            if (++matched_ == sizeof kMark - 1) started_ = true;
        } else {
            atLineStart_ = false;
        }
    }
}
