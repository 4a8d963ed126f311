// libFuzzer entry: any bytes as each text the runtime step reads (the
// installer's lists, dpkg-query's, ldconfig's and apt's output).
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>

#include "setup/install/RuntimeLists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Every value read is a whole piece of the input, in the form its reader promises.
    for (const std::string& p : ParsePackageList(text))
        if (!IsDebianPackageName(p) || text.find(p) == std::string::npos) __builtin_trap();
    for (const auto& [package, item] : ParseRuntimeItems(text))
        if (!IsDebianPackageName(package) || !IsPlainItemName(item)) __builtin_trap();
    for (const std::string& p : ParseInstalledPackages(text))
        if (!IsDebianPackageName(p)) __builtin_trap();
    for (const auto& [package, version] : ParsePackageVersions(text))
        if (!IsDebianPackageName(package) || !IsDebianVersion(version)) __builtin_trap();
    for (const auto& [soname, file] : ParseLibraryCache(text))
        if (soname.empty() || file.empty() || file[0] != '/' || text.find(file) == std::string::npos) __builtin_trap();
    const size_t end = text.find('\n');
    const std::string line = text.substr(0, end);
    for (const char* kind : {"dlstatus", "pmstatus"})
        if (auto status = ParseAptStatus(kind, line); status && !(status->first >= 0 && status->first <= 100))
            __builtin_trap();
    // Watched in pieces (cut where the first byte says) or whole: the same
    // answer, and it is whether a line begins with "pmstatus:".
    const bool expected = text.rfind("pmstatus:", 0) == 0 || text.find("\npmstatus:") != std::string::npos;
    AptDpkgWatch whole, pieces;
    whole.Feed(text.data(), text.size());
    const size_t step = size > 0 ? 1 + data[0] % 7 : 1;
    for (size_t at = 0; at < size; at += step) pieces.Feed(text.data() + at, std::min(step, size - at));
    if (whole.DpkgStarted() != expected || pieces.DpkgStarted() != expected) __builtin_trap();
    return 0;
}
