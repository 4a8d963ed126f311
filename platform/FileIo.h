#pragma once
// Small POSIX file helpers shared by the platform layer and its users.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace platform {

// Writes every byte, going on after EINTR and short writes; false on any other error.
bool writeAll(int fd, const void* data, std::size_t size);
inline bool writeAll(int fd, std::string_view data) { return writeAll(fd, data.data(), data.size()); }

// Creates `dir` and its missing parents as 0755 whatever the umask, so that
// other local users reach what is inside; true when `dir` is a folder.
bool makeFolders(const std::filesystem::path& dir);

}  // namespace platform
