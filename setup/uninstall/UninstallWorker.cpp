/*
 * Carries out the uninstall's removal work. UninstallRun::RunSteps performs the removal steps in a
 * fixed order, setting a progress mark before each one and a final status at the end; Start runs
 * those steps on a thread, and Wait joins it. Recorder cleanup reads the index as fixed-size
 * records and deletes each record's named files by walking down from an open folder descriptor
 * without following links. The user's folders are removed in a process running as the invoking
 * user. RemoveProductState reads what the install recorded before deleting the state key, then
 * undoes the group, the keys and the folders that were created.
 */
#include "setup/uninstall/UninstallWorker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/AsUser.h"
#include "platform/KnownFolders.h"
#include "platform/ProductGroup.h"
#include "platform/Protect.h"
#include "platform/SafeFiles.h"
#include "platform/ServiceManager.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupFolders.h"
#include "setup/common/SetupProcesses.h"
#include "setup/uninstall/UninstallHost.h"
#include "setup/common/SetupRegistry.h"
#include "setup/common/SetupShortcuts.h"
#include "setup/common/SetupVersion.h"

namespace fs = std::filesystem;

namespace {

// Little-endian: the bytes 01 02 00 00 give 513.
int32_t readInt32(const unsigned char* p) {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return static_cast<int32_t>(v);
}

// Reads exactly `size` bytes unless the file ends first.
bool readWhole(int fd, unsigned char* buffer, std::size_t size) {
    // Interrupted reads are retried. An error or end of file before `size` bytes returns false, so
    // a partial record is dropped.
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Deletes `name` when it is a regular file inside the recorder folder (open
// as `folderFd`, spelled `folder`), walking there without following links.
void deleteRecorderFile(int folderFd, const fs::path& folder, const std::string& name) {
    if (name.empty() || name.size() > kRecorderMaxName) return;
    const fs::path path = fs::path(name).lexically_normal();
    // Only absolute names inside `folder` are accepted. With folder /h/nvr, the name
    // /h/nvr/a/b.dat gives parts [a, b.dat]; /h/x.dat gives ../x.dat and is refused, and the
    // folder itself gives "." and is refused too.
    if (!path.is_absolute()) return;
    const fs::path rel = path.lexically_relative(folder);
    if (rel.empty() || !rel.has_filename() || *rel.begin() == ".." || *rel.begin() == ".") return;
    std::vector<std::string> parts;
    for (const auto& part : rel) parts.push_back(part.string());
    // Duplicated so the caller's descriptor stays open. Each step closes the previous folder, and
    // O_NOFOLLOW with O_DIRECTORY makes a link or a non-folder end the walk.
    int dir = ::dup(folderFd);
    for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    if (dir < 0) return;
    struct stat st{};
    // The last part is deleted only when it is itself a regular file; a link is not followed or
    // removed.
    if (::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::unlinkat(dir, parts.back().c_str(), 0);
    ::close(dir);
}

void deleteRecord(int folderFd, const fs::path& folder, const unsigned char* record) {
    // A record whose first four bytes read zero is skipped.
    if (readInt32(record) == 0) return;
    const int32_t total = readInt32(record + 16);
    const int32_t chunk = readInt32(record + 20);
    const char* text = reinterpret_cast<const char*>(record + kRecorderBasePathOffset);
    // The name must end with a NUL inside its field; otherwise the record is ignored.
    const void* end = std::memchr(text, 0, kRecorderBasePathSize);
    if (!end) return;  // no terminator: no usable name
    const std::string base(text, static_cast<const char*>(end));
    if (base.empty()) return;
    deleteRecorderFile(folderFd, folder, base + ".inf");
    if (chunk <= 0) return;
    // The chunk count is rounded up and computed in long long so the sum cannot overflow. For
    // example, total 10 and chunk 4 give 3, deleting base0.dat to base2.dat. A negative total
    // gives zero or fewer, so no chunk files are deleted.
    long long count = (static_cast<long long>(total) + chunk - 1) / chunk;
    if (count > kRecorderMaxChunks) count = kRecorderMaxChunks;
    for (long long i = 0; i < count; ++i) deleteRecorderFile(folderFd, folder, base + std::to_string(i) + ".dat");
}

// lstat means a dangling link still counts as present, so it gets removed.
bool present(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

UninstallRun::UninstallRun(SetupContext& context, UninstallHost& host) : context_(context), host_(host) {}

UninstallRun::~UninstallRun() {
    if (worker_.joinable()) worker_.join();
}

// Replaces the progress, keeping the text.
void UninstallRun::setProgress(int progress) {
    InstallStatus& s = context_.Signals.Status;
    s.Set(progress, s.Status());
}

void UninstallRun::RunSteps(const std::function<void()>& finished) {
    UninstallHost& host = host_;
    SetupContext& ctx = context_;
    // Each progress mark is set before its step: 1 kill, 5 shortcuts, 20 recorder, 25 registry, 30
    // install folder, 60 user data and state.
    ctx.Signals.Status.Set(0, kUninstallRunningText);

    setProgress(1);
    host.KillGuiProcessTree(ctx);
    setProgress(5);
    host.DeleteShortcuts(ctx);
    setProgress(20);
    // The helper returns a negative errno on failure; it is printed as a positive number.
    if (const int recorder = host.RemoveRecorderFiles(); recorder < 0)
        std::fprintf(stderr, "Uninst: the recorder's index cannot be read (error %d)\n", -recorder);
    setProgress(25);
    host.DeleteProductRegistry();
    setProgress(30);
    // Taken from the uninstall entry: deleted only when it holds the product.
    host.DeleteFolderTree(ctx, ctx.Folders.InstallFolder, true);
    setProgress(60);
    // Folders recorded as present before the install are passed on to be kept.
    if (!host.RemoveUserDataFolders(ReadMade(host.Registry()).userFoldersBefore))
        std::fprintf(stderr, "Uninst: the user's data folders cannot all be removed\n");
    host.RemoveProductState(ctx);
    std::error_code ec;
    // symlink_status counts a link left in the folder's place. `ec` keeps errors from throwing,
    // and an empty install folder counts as gone.
    const bool folderLeft = !ctx.Folders.InstallFolder.empty() && fs::exists(fs::symlink_status(ctx.Folders.InstallFolder, ec));
    // The run counts as removed only when the folder is gone and the product no longer reads as
    // installed.
    removed_ = !folderLeft && !IsProductInstalled(ctx.Host().Registry(), ctx.Choices);

    auto pause = [&host](std::chrono::milliseconds d) { host.Pause(d); };
    setProgress(90);
    // The two half-second pauses go through the host, around the switch to the completion text at
    // 100.
    pause(std::chrono::milliseconds(500));
    ctx.Signals.Status.Set(100, kUninstallCompleteText);
    pause(std::chrono::milliseconds(500));
    setProgress(100);
    // `finished` is called on whichever thread ran the steps.
    if (finished) finished();
}

void UninstallRun::Start(std::function<void()> finished) {
    // Joining first is required: assigning to a std::thread that is still joinable calls
    // std::terminate.
    Wait();  // a finished earlier run's
    worker_ = std::thread([this, finished = std::move(finished)] { RunSteps(finished); });
}

void UninstallRun::Wait() {
    // The join is skipped when called from the steps' own thread, such as inside `finished`, since
    // joining itself would throw.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

int RemoveRecorderFiles() {
    const fs::path config = platform::knownFolder(platform::KnownFolder::RoamingAppData);
    if (config.empty()) return -ENOENT;
    // The user's files, removed as the user; the answer comes back as text.
    auto r = platform::runAsInvokingUser([&config](std::string& reply) {
        reply = std::to_string(RemoveRecorderFilesIn(config / kUserDataFolderName / "nvr"));
        return 0;
    });
    if (r.code != 0) return -ECHILD;
    try {
        return std::stoi(r.reply);
    } catch (const std::exception&) {
        return -ECHILD;
    }
}

int RemoveRecorderFilesIn(const fs::path& folderPath) {
    const fs::path folder = folderPath.lexically_normal();
    // Refuses with -ENAMETOOLONG when the index's full path would exceed the per-name limit.
    if ((folder / kRecorderIndexName).string().size() > kRecorderMaxName) return -ENAMETOOLONG;
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A missing folder or index means there is nothing to remove and returns 0. Other errors
    // return -errno. After a pass, the result is 1 when the index was deleted and 0 otherwise.
    if (folderFd < 0) return errno == ENOENT ? 0 : -errno;
    int index = ::openat(folderFd, kRecorderIndexName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (index < 0) {
        int err = errno;
        ::close(folderFd);
        return err == ENOENT ? 0 : -err;
    }
    unsigned char record[kRecorderRecordSize];
    // At most kRecorderMaxRecords records are read; the first short read ends the pass.
    for (int i = 0; i < kRecorderMaxRecords && readWhole(index, record, sizeof record); ++i)
        deleteRecord(folderFd, folder, record);
    ::close(index);
    // The index is removed even when some listed files could not be.
    const bool deleted = ::unlinkat(folderFd, kRecorderIndexName, 0) == 0;
    ::close(folderFd);
    return deleted ? 1 : 0;
}

bool RemoveUserDataFolders(const std::vector<std::string>& keep) {
    const fs::path data = platform::knownFolder(platform::KnownFolder::LocalAppData);
    const fs::path config = platform::knownFolder(platform::KnownFolder::RoamingAppData);
    if (data.empty() || config.empty()) return false;
    // All of it in the user's home: walked and removed by the user.
    return platform::runAsInvokingUser([&](std::string&) {
               bool allGone = true;
               // Reached from the data root without following a link below it;
               // a link in the product's place goes as a link.
               auto remove = [&allGone](const fs::path& folder, const fs::path& top) {
                   // removeTree is evaluated before `&& allGone`, so every folder is still tried
                   // after an earlier failure.
                   if (present(folder))
                       allGone = platform::removeTree(folder, top) == platform::RemoveResult::Removed && allGone;
               };
               // Both data roots may be one folder; the recorder's folder then stays.
               const fs::path webData = data / kUserDataFolderName;
               std::error_code ec;
               // When the check fails, `ec` makes it read as not equivalent, so webData is
               // removed.
               if (!fs::equivalent(webData, config / kUserDataFolderName, ec)) remove(webData, data);
               remove(config / "Ardenta" / "Quon", config);
               remove(data / "Ardenta" / "Quon", data);
               remove(config / "ardenta", config);
               // The maker's folders, when the product's was all they held and
               // the user did not have them before.
               for (const fs::path& maker : {config / "Ardenta", data / "Ardenta"})
                   if (std::find(keep.begin(), keep.end(), maker.string()) == keep.end())
                       (void)RemoveEmptyFolder(maker.string());  // one that holds anything stays
               // The inner process's exit code, 0 or 1, becomes this function's result.
               return allGone ? 0 : 1;
           }).code == 0;
}

void RemoveProductState(SetupHost& host, const RunFolders& folders) {
    // Read before the key goes.
    const std::string createdGroup = ReadProductState(host.Registry(), kCreatedGroupValue).value_or("");
    const auto createdFolder = ReadProductState(host.Registry(), kCreatedFolderValue);
    const MadeRecord made = ReadMade(host.Registry());
    // Without the database nothing it protected is left to read.
    const fs::path key = platform::defaultMachineKeyFile();
    struct stat st {};
    // Removed unless it is a folder; lstat means a link is unlinked itself rather than its target.
    if (::lstat(key.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(key.c_str());
    DeleteProductStateKey(host.Registry());
    // After the product's own files that carry the group are gone.
    const std::string kept = TakeBackGroup(createdGroup, made);
    // TakeBackGroup answers with text when something was kept; that text is printed.
    if (!kept.empty()) std::fprintf(stderr, "Uninst: %s\n", kept.c_str());
    RemoveMadeKeys(host.Registry(), made);
    RemoveMadeMenuCache(host.Registry(), made);
    // Only when a created folder was recorded and the install folder is known: empty folders are
    // removed from the install folder's parent up to the recorded one.
    if (createdFolder && !folders.InstallFolder.empty())
        RemoveEmptyFoldersUpTo(fs::path(folders.InstallFolder).parent_path().string(), *createdFolder);
    (void)RemoveEmptyFolder(platform::systemPath(platform::kLocalServiceRegistry).string());  // when empty
}
