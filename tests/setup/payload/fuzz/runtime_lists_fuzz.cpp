// libFuzzer entry: any bytes as each text the runtime step reads (the
// installer's lists, dpkg-query's, ldconfig's and apt's output).
#include <cstddef>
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
    return 0;
}
