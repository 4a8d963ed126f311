// libFuzzer target for the key=value settings reader (built by
// scripts/checks.d/properties-fuzz.sh): the text, the same text read from a
// file, and the settings object over that file. Beyond "no crash": every
// reading agrees with the rule (a line split at its first '=', one carriage
// return before the line feed dropped, lines without '=' ignored, the last of
// a repeated key kept), and what it read, written out again, reads back the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/Properties.h"

#include "tests/test_support/FuzzCheck.h"

namespace {

PropertyMap byTheRule(const std::string& text) {
    PropertyMap map;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        if (eq != std::string::npos) map[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const PropertyMap map = parseProperties(text);
    check(map == byTheRule(text));

    std::string again;
    for (const auto& [key, value] : map) {
        check(key.find_first_of("=\n") == std::string::npos && value.find('\n') == std::string::npos);
        again += key + "=" + value + "\r\n";
    }
    check(parseProperties(again) == map);

    // From a file (in memory: nothing lands on disk), and through the settings.
    int fd = memfd_create("properties", MFD_CLOEXEC);
    check(fd >= 0);
    check(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    check(readPropertiesFile(path) == map);
    ProgramSettings settings{std::filesystem::path(path)};
    for (const auto& [key, value] : map) check(settings.get(key) == value);
    check(!settings.get("\n").has_value());
    close(fd);
    return 0;
}
