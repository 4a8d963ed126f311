#pragma once
// Files beside the program: the download folder, the installer's removal and
// digest, the log bundle for support, and URL decoding.
#include <chrono>
#include <filesystem>
#include <string>

// The download folder relative to the program folder: "files".
std::string makeFilesPath();

// Removes the regular file at `relativePath` inside the download folder of
// `programFolder`. True when nothing is left to remove (empty path, missing
// file, or something that is not a regular file, which stays); false when the
// removal failed.
[[nodiscard]] bool removeUpgradeFile(const std::filesystem::path& programFolder, const std::string& relativePath);

// MD5 of the file's bytes as 32 lower-case hex digits, read block by block;
// "" on any failure, after one log line.
[[nodiscard]] std::string calculateFileMD5(const std::filesystem::path& path);

// Copies the newest "client_" log, the newest "PeerAgent_" log and "tools.log"
// of <programFolder>/logs into a new folder logs/Quon_Desktop_log_<local time>
// and answers its path relative to the program folder, or "" when the logs
// folder is missing or anything fails. Only regular files directly in logs are
// copied (never what a symbolic link points at). Earlier bundles are removed:
// one exists at a time.
[[nodiscard]] std::string createLogBundle(const std::filesystem::path& programFolder,
                                          std::chrono::system_clock::time_point now);

// "+" becomes a blank and "%XY" the byte 16*X+Y (digits 0-9, letters count
// from 10 by their place in the alphabet, anything else 0). A "%" without two
// characters after it is kept as it is.
std::string urlDecode(const std::string& text);
