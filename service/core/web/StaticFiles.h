#pragma once
// Mapping of a decoded request path onto a file inside the static folder. The
// resolved file must lie inside the folder after every symlink is followed.
#include <filesystem>
#include <string>
#include <string_view>

namespace web {

enum class StaticLookup {
    Found,
    BadPath,   // "..", ".", backslash, NUL or a path not starting with "/"
    Outside,   // resolves (through a symlink) to a place outside the folder
    NotFound,  // absent, a folder, or not a regular file
};

struct StaticResult {
    StaticLookup status = StaticLookup::NotFound;
    std::filesystem::path file;  // canonical path when Found
};

// root must be canonical. "/" stands for "/index.html".
StaticResult resolveStaticFile(const std::filesystem::path& root, std::string_view decodedPath);

// Reads a regular file without following a final symlink; false when it cannot.
bool readRegularFile(const std::filesystem::path& file, std::string& out);

// Content type by the extension of the path (case-insensitive);
// "application/octet-stream" when unknown.
std::string_view contentTypeFor(std::string_view path);

}  // namespace web
