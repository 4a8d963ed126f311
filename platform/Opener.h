#pragma once
// Opening web addresses and folders with the desktop's default handler
// ("xdg-open"), in place of the shell's "open" verb. Only http and https
// addresses and existing folders given by an absolute path are opened; the
// handler starts from an argument vector, never through a shell.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Starts `program` with `args` without waiting; true when it started. Tests
// put a recorder in place of the real starter.
using OpenRunner = std::function<bool(const std::string& program, const std::vector<std::string>& args)>;

// True for "http://..." and "https://..." (scheme in any case) without
// blanks or control characters.
bool isOpenableAddress(const std::string& address);

// False (nothing started) for any other address, or when the handler cannot be started.
[[nodiscard]] bool openAddress(const std::string& address, const OpenRunner& runner = {});
// False (nothing started) unless `folder` is absolute and an existing folder.
[[nodiscard]] bool openFolder(const std::filesystem::path& folder, const OpenRunner& runner = {});

// The folder that the relative `text` names inside `base`: the real path of
// base/text when that is an existing folder below base's real path (a link
// may lead there, never out). nullopt for an empty or absolute text, one with
// a ".." part or a control character, and anything else.
std::optional<std::filesystem::path> folderInside(const std::filesystem::path& base, const std::string& text);

// "xdg-open" along PATH; nullopt when it is not installed.
std::optional<std::string> findOpenHandler();

}  // namespace platform
