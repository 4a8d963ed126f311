#pragma once
// Mapping of a decoded request path onto a file inside the static folder. The
// resolved file must lie inside the folder after every symlink is followed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// What tells one version of a file from another.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// Reads a regular file without following a final symlink; false when it
// cannot. `stamp`, when given, gets the stamp of what was read.
bool readRegularFile(const std::filesystem::path& file, std::string& out, FileStamp* stamp = nullptr);

// Static answers by request path. A hit costs one lstat of the resolved file:
// the file is read and resolved afresh when its stamp changed or it went.
// Files above kMaxFile are read on each request; what is cached is bounded by
// the folder's own files, and by kMaxEntries.
class StaticCache {
public:
    struct File {
        std::string body;
        std::string contentType;
        std::filesystem::path path;  // canonical
    };
    struct Result {
        StaticLookup status = StaticLookup::NotFound;
        std::shared_ptr<const File> file;  // set when Found
    };
    static constexpr std::size_t kMaxFile = 1u << 20;
    static constexpr std::size_t kMaxEntries = 1024;

    // root must be canonical.
    Result lookup(const std::filesystem::path& root, const std::string& decodedPath);
    void clear();

private:
    struct Entry {
        FileStamp stamp;
        std::shared_ptr<const File> file;
    };
    std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// Content type by the extension of the path (case-insensitive);
// "application/octet-stream" when unknown.
std::string_view contentTypeFor(std::string_view path);

}  // namespace web
