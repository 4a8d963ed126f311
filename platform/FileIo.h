#pragma once
// Small POSIX file helpers shared by the platform layer and its users.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Writes every byte, going on after EINTR and short writes; false on any other error.
[[nodiscard]] bool writeAll(int fd, const void* data, std::size_t size);
[[nodiscard]] inline bool writeAll(int fd, std::string_view data) { return writeAll(fd, data.data(), data.size()); }

// The whole content of `file`; nothing when it cannot be opened or read (a
// folder included).
std::optional<std::string> readFile(const std::filesystem::path& file);

// The content of `file` when it is a regular file of this process's user
// (owner = effective uid) of at most `maxBytes`, opened without following a
// link at its last component unless `followLink`; nothing otherwise.
std::optional<std::string> readOwnFile(const std::filesystem::path& file, std::size_t maxBytes,
                                       bool followLink = false);

// Replaces `file` with `data` so that a reader sees the old or the new content,
// never a part, and a crash leaves no half file: a temporary file in the same
// folder, given `mode` whatever the umask, written, synced, renamed over `file`.
// False on any failure (the temporary file is then removed, `file` untouched).
// `beforeRename`, when given, runs on the finished temporary file (to hand it to
// its owner, say) and fails the write when it answers false.
[[nodiscard]] bool writeFileAtomic(const std::filesystem::path& file, std::string_view data, mode_t mode,
                     const std::function<bool(const std::filesystem::path&)>& beforeRename = {});

// The same for a file that need not outlast a crash (it is written anew before
// each use): readers still see the old or the new content, never a part, but
// nothing waits for the disk.
[[nodiscard]] bool replaceFile(const std::filesystem::path& file, std::string_view data, mode_t mode);

// Creates `dir` and its missing parents as 0755 whatever the umask, so that
// other local users reach what is inside; true when `dir` is a folder.
bool makeFolders(const std::filesystem::path& dir);

}  // namespace platform
