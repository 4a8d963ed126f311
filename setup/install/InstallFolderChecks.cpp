/*
 * Validates the install folder typed on the install page and prepares it on disk.
 * CheckInstallFolder trims the text and rejects empty, relative and "//" input. It then normalises
 * the path and asks IsOnNetworkFileSystem, IsFileSystemRoot and IsFolderTrusted in turn; each of
 * these reads /proc/self/mountinfo or stats the path's levels afresh on every call. An existing
 * folder must be an empty directory, while a missing one is created and its topmost new level
 * stored in the run's record. The free-space check comes last, after the folder exists.
 */
#include "setup/install/InstallFolderChecks.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupHost.h"

namespace fs = std::filesystem;

namespace {

// Only spaces and tabs are stripped from both ends, so "  \t" becomes empty and is reported as
// empty input.
std::string trimBlanks(const std::string& s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a blank).
std::string unescapeMount(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash followed by a digit starts a three-digit octal escape; "\040" becomes one
        // blank and i skips past the three digits.
        if (s[i] == '\\' && i + 3 < s.size() + 1 && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct Mount {
    std::string point;
    std::string type;
};

std::vector<Mount> readMounts() {
    std::vector<Mount> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    // Each line holds id, parent id, device, root and mount point, then options and optional
    // fields up to a lone "-", then the file-system type. Lines with fewer than five leading
    // fields are skipped.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, word;
        if (!(fields >> id >> parent >> dev >> root >> point)) continue;
        while (fields >> word && word != "-") {
        }
        std::string type;
        fields >> type;
        mounts.push_back({unescapeMount(point), type});
    }
    return mounts;
}

bool under(const std::string& path, const std::string& point) {
    // Apart from "/", the character after the prefix must be '/', so "/optx" is not under "/opt".
    if (point == "/") return true;
    return path == point || (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
                             path[point.size()] == '/');
}

// The mount that holds `path`: the longest mount point above or at it.
Mount mountOf(const std::string& path) {
    // Starts from "/" with an empty type, which matches no network type. Because of >=, a later
    // line for the same mount point replaces an earlier one, so the mount stacked last on a point
    // wins.
    Mount best{"/", ""};
    size_t bestLength = 0;
    for (const Mount& m : readMounts())
        if (under(path, m.point) && m.point.size() >= bestLength) {
            best = m;
            bestLength = m.point.size();
        }
    return best;
}

std::string qualify(const std::string& path) {
    // Example: "/opt//a/../b/" normalises to "/opt/b/" and then loses its trailing slash, while
    // "/" stays "/". Mount points are compared as exact text, so this form matters to the later
    // checks.
    std::string out = fs::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool isEmptyDirectory(const std::string& path) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(path, ec))) return false;
    fs::directory_iterator it(path, ec);
    return !ec && it == fs::directory_iterator();
}

}  // namespace

bool IsOnNetworkFileSystem(const std::string& path) {
    static const char* const kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs"};
    // Where the files would really land: links along the way resolved.
    std::error_code ec;
    // weakly_canonical resolves the existing leading part and keeps the rest; on error the typed
    // path is looked up as it is.
    const fs::path real = fs::weakly_canonical(path, ec);
    const std::string type = mountOf(ec ? path : real.string()).type;
    return std::any_of(std::begin(kNetwork), std::end(kNetwork), [&](const char* t) { return type == t; });
}

bool IsFileSystemRoot(const std::string& path) {
    if (path == "/") return true;
    // Exact text match against the unescaped mount points, so the path must already be qualified.
    for (const Mount& m : readMounts())
        if (m.point == path) return true;
    return false;
}

bool IsFolderTrusted(const std::string& path) {
    // The real folders: links along the way are resolved, so that what is
    // checked is what the files land in.
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const uid_t self = geteuid();
    fs::path at;
    // Walks down from "/" one level at a time, so every existing ancestor is examined; stat
    // follows links at each level.
    for (const fs::path& part : real) {
        at /= part;
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) break;  // made later by this process
            return false;
        }
        if (!S_ISDIR(st.st_mode)) return at != real ? false : true;  // a file is refused later (149)
        // Each existing level must be owned by root or by the effective user.
        if (st.st_uid != 0 && st.st_uid != self) return false;
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // A sticky folder above: others may add names but not replace ours.
        if (othersWrite && !((st.st_mode & S_ISVTX) && at != real)) return false;
    }
    return true;
}

int CheckInstallFolder(SetupHost& host, RunMade& made, const std::string& typed, std::string& installFolder) {
    const std::string text = trimBlanks(typed);
    if (text.empty()) return IDS_FOLDER_EMPTY_INPUT;
    if (text[0] != '/') return IDS_FOLDER_RELATIVE;
    if (text.compare(0, 2, "//") == 0) return IDS_FOLDER_REMOTE;
    const std::string folder = qualify(text);
    if (IsOnNetworkFileSystem(folder)) return IDS_FOLDER_REMOTE;
    installFolder = folder;
    if (IsFileSystemRoot(folder)) return IDS_FOLDER_IS_ROOT;
    if (!IsFolderTrusted(folder)) return IDS_PATH_INCORRECT;
    std::error_code ec;
    // What this run makes for the folder is removed again with it.
    std::string& created = made.FolderTop;
    // Cleared first, so a record exists only when this call made the folder.
    created.clear();
    if (fs::exists(fs::symlink_status(folder, ec))) {
        if (!isEmptyDirectory(folder)) return IDS_FOLDER_NOT_EMPTY;
    } else {
        // Read before creating, because afterwards no level is missing.
        const std::string top = FirstMissingLevel(folder);
        if (!CreateFolderShell(folder)) return IDS_PATH_INCORRECT;
        created = top;
    }
    // Runs after creation, so a failure here leaves the new folder on disk and still recorded in
    // made.
    if (!HasEnoughFreeSpace(host, folder)) return IDS_DISK_TOO_SMALL;
    return 0;
}

bool WriteLanguageSetupIni(const std::string& folder, unsigned langId) {
    // Mode 0644: only the owner may write, everyone may read.
    return platform::writeFileAtomic(fs::path(folder) / kLanguageSetupIni, std::to_string(langId), 0644);
}

// The page

