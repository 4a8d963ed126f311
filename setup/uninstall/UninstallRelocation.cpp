/*
 * Moves the uninstaller out of its own folder. It finds its program file through /proc/self/exe
 * and copies it into a per-user private folder under the setup working folder. It then starts the
 * copy with the original program folder as the only argument. When the copy or the start fails,
 * the folder made for it is removed again. At its end the copy can remove its own folder with
 * RemoveRelocatedCopy. That function accepts only the copy's file name inside a folder named as
 * copyFolderIn builds it, either under the temp folder or, for root, under the system setup state
 * folder.
 */
#include "setup/uninstall/UninstallRelocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/SafeFiles.h"
#include "setup/common/InstallFlow.h"
#include "setup/common/SetupFolders.h"

namespace fs = std::filesystem;

namespace {

// The fixed prefix is followed by the effective uid, so each user, root included, gets a separate
// folder under the same base.
fs::path copyFolderIn(const fs::path& base) { return base / ("quon-uninstall-" + std::to_string(::geteuid())); }

}  // namespace

std::optional<fs::path> UninstallCopyFolder() {
    const std::string base = SetupWorkFolder();
    // An empty working folder leaves no base for the copy.
    if (base.empty()) return std::nullopt;
    const fs::path folder = copyFolderIn(base);
    if (!platform::makePrivateFolder(folder)) return std::nullopt;
    return folder;
}

bool RemoveRelocatedCopy(const fs::path& self) {
    // Found by path only: the working folder is not made again at the end.
    const fs::path folder = self.parent_path();
    // Only a file with the copy's name qualifies, so a program under any other name is not removed
    // here.
    if (self.filename() != kUninstallCopyName) return false;
    std::string temp = platform::knownFolder(platform::KnownFolder::Temp).string();
    StripTrailingBackslash(temp);
    // The paths are compared exactly, which is why the temp path loses its trailing separator
    // first.
    bool known = !temp.empty() && folder == copyFolderIn(temp);
    // Root may also have its copy under the system setup state folder.
    if (::geteuid() == 0) known = known || folder == copyFolderIn(platform::systemPath(kSetupStateFolder));
    return known && platform::removeTree(folder, folder) == platform::RemoveResult::Removed;
}

namespace {

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // Partial writes advance the buffer; if 65536 bytes are asked and 4096 written, the next
        // call writes 61440 from offset 4096.
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, so the loop cannot spin forever.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool CopySelfTo(const fs::path& self, const fs::path& copy) {
    ::unlink(copy.c_str());
    int in = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    bool ok = out >= 0;
    char buffer[65536];
    while (ok) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // A read error ends the loop with failure; a read of 0 is the end of the file.
        if (got < 0) ok = false;
        if (got <= 0) break;
        ok = writeAll(out, buffer, static_cast<size_t>(got));
    }
    ::close(in);
    if (out >= 0) {
        // The umask must not take the execute bit away.
        ok = ::fchmod(out, 0700) == 0 && ok;
        // A failing close counts as a failed copy, since write errors can surface only then.
        ok = ::close(out) == 0 && ok;
    }
    // A partial or broken copy is removed, so no half-written program remains.
    if (!ok && out >= 0) ::unlink(copy.c_str());
    return ok;
}

std::string ProgramFolderArgument(const fs::path& self) {
    std::string folder = self.parent_path().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::optional<fs::path> OwnProgramFile() {
    std::error_code error;
    // The link names the running program's own file, whatever path it was started by.
    auto self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        std::fprintf(stderr, "Uninst: its own program file cannot be found\n");
        return std::nullopt;
    }
    return self;
}

bool RelocateUninstaller(const fs::path& self, const fs::path& folder, const std::function<void()>& releaseLock,
                         const RelocationSpawner& spawn) {
    const fs::path copy = folder / kUninstallCopyName;
    if (!CopySelfTo(self, copy)) {
        std::fprintf(stderr, "Uninst: cannot copy itself to %s\n", copy.c_str());
        // The private folder is removed again when the copy failed.
        platform::removeTree(folder, folder);
        return false;
    }
    // The only argument is the original program folder; any argument marks the started program as
    // the relocated copy.
    const std::vector<std::string> args{ProgramFolderArgument(self)};
    // The lock is released only after the copy exists, right before the spawn; an empty callback
    // is skipped.
    if (releaseLock) releaseLock();
    const bool started = spawn(copy.string(), args);
    if (!started) {
        std::fprintf(stderr, "Uninst: cannot start its copy %s\n", copy.c_str());
        platform::removeTree(folder, folder);
    }
    return started;
}
