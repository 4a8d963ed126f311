#pragma once
// The texts the runtime step reads, each turned into plain values by a pure
// function that takes any bytes: the installer's two lists, and the output of
// dpkg-query, ldconfig and apt's status channel. Whatever is not in the
// expected form is left out.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One Debian package name a line, blank and "#" lines skipped, each name
// once, in order; names that are no Debian package name are dropped.
std::vector<std::string> ParsePackageList(const std::string& text);
// "<package> <item>" a line: a package name and a soname or program name
// (letters, digits, ".", "_", "+", "-", not beginning with "-" or ".").
std::vector<std::pair<std::string, std::string>> ParseRuntimeItems(const std::string& text);
// dpkg-query's "<package>[:<arch>] <state>" lines: the packages "installed".
std::set<std::string> ParseInstalledPackages(const std::string& text);
// dpkg-query's "<package>[:<arch>] <version>" lines: versions in Debian's form.
std::map<std::string, std::string> ParsePackageVersions(const std::string& text);
// `ldconfig -p`: "\t<soname> (<kind>) => <file>" lines, as (soname, file) of
// the kind that libc.so.6 has (all of them when it is not listed).
std::vector<std::pair<std::string, std::string>> ParseLibraryCache(const std::string& text);
// A line of apt's status channel of `kind` ("dlstatus" or "pmstatus"):
// "<kind>:<item>[:<arch>]:<percent>:<text>" as the percentage (0 to 100)
// and the text; nullopt for any other line.
std::optional<std::pair<double, std::string>> ParseAptStatus(const std::string& kind, const std::string& line);

// Watches apt's standard output, handed over in pieces of any size, for a
// line of its status channel beginning with "pmstatus:": apt writes one
// before it starts dpkg, so from then on dpkg may be changing the system.
class AptDpkgWatch {
public:
    void Feed(const char* data, size_t size);
    [[nodiscard]] bool DpkgStarted() const { return started_; }

private:
    bool atLineStart_ = true;
    size_t matched_ = 0;  // characters of "pmstatus:" matched at the line's start
    bool started_ = false;
};

// The forms themselves.
[[nodiscard]] bool IsDebianPackageName(const std::string& name);
[[nodiscard]] bool IsPlainItemName(const std::string& name);
[[nodiscard]] bool IsDebianVersion(const std::string& version);
