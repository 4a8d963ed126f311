/*
 * Implements HeldFiles with two kinds of holder. For Sleep, posix_spawn opens each file at
 * descriptor 10+i in the child, and the constructor then polls /proc until the child runs sleep.
 * For Fork, the child opens the files, optionally drops to the given user, reports one status byte
 * on the ready pipe, then blocks on the release pipe. The destructor closes the release pipe and
 * reaps the fork, or kills the holder.
 */
#include "test_support/HeldFiles.h"

#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "test_support/WaitUntil.h"

// Passed to posix_spawn so sleep inherits the test's environment.
extern char** environ;

namespace {

// Three files land on descriptors 10, 11 and 12.
constexpr int kFirstFd = 10;  // where the held files go in the holder

// Joins paths as "a, b, c" for error messages; no files gives an empty string.
std::string fileList(const std::vector<std::filesystem::path>& files) {
    std::string all;
    for (const auto& f : files) all += (all.empty() ? "" : ", ") + f.string();
    return all;
}

}  // namespace

HeldFiles::HeldFiles(Holder holder, const std::vector<std::filesystem::path>& files, int flags, uid_t uid) {
    if (holder == Sleep) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (size_t i = 0; i < files.size(); ++i)
            posix_spawn_file_actions_addopen(&actions, kFirstFd + static_cast<int>(i), files[i].c_str(), flags, 0600);
        char sleepPath[] = "/bin/sleep";
        char seconds[] = "300";
        char* argv[] = {sleepPath, seconds, nullptr};
        // rc carries the error number itself; posix_spawn does not set errno.
        int rc = posix_spawn(&pid_, sleepPath, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            error_ = std::string("cannot start /bin/sleep: ") + std::strerror(rc);
            return;
        }
        // Held once the program runs: its descriptors are in place by then.
        const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
        // Before exec, exe still points at the test program; it names sleep only after exec, when
        // the file actions have run. On time-out pid_ stays set, so the destructor still kills the
        // child.
        if (!waitUntil([&] {
                std::error_code ec;
                return std::filesystem::read_symlink(exe, ec).filename() == "sleep";
            }, std::chrono::seconds(10)))
            error_ = "sleep did not start with " + fileList(files);
        return;
    }
    // Everything the child needs is made before the fork.
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.string());
    int ready[2], release[2];
    // Close-on-exec keeps programs started later from inheriting the release end; a copy held
    // elsewhere would keep the fork from ever seeing end-of-file.
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        close(release[1]);
        // Status byte: 'y' means every file opened and the user was taken, 'o' means an open
        // failed, 'u' means the change of user failed. The opened descriptors are deliberately
        // left open.
        char status = 'y';
        for (const auto& p : paths)
            if (open(p.c_str(), flags | O_CLOEXEC, 0600) < 0) status = 'o';
        const bool becomes = uid != static_cast<uid_t>(-1);
        // Order matters: setgroups and setgid need root, which setuid gives up. The group id is
        // set to the numeric user id.
        if (status == 'y' && becomes && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            status = 'u';
        if (write(ready[1], &status, 1) != 1) _exit(1);
        char byte;
        // Blocks until the parent closes release_; end-of-file returns 0 and ends the loop, and
        // EINTR retries.
        while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // _exit skips the atexit handlers and static destructors of this copy of the test program.
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    if (pid_ < 0) {
        close(ready[0]);
        error_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    char status = 0;
    ssize_t n;
    // Returns 0 bytes when the child ended before writing its status.
    while ((n = read(ready[0], &status, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (n != 1) error_ = "the holder ended before it held " + fileList(files);
    else if (status == 'o') error_ = "the holder cannot open " + fileList(files);
    else if (status == 'u') error_ = "the holder cannot become user " + std::to_string(uid);
}

HeldFiles::~HeldFiles() {
    // pid_ is not positive when no holder was started.
    if (pid_ <= 0) return;
    // The fork ends once its pipe closes; sleep is ended.
    if (release_ >= 0) {
        close(release_);
        // The fork exits on end-of-file and is reaped within two seconds; otherwise it falls
        // through to the kill. Sleep has no release_, so it is always killed.
        if (waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(2))) return;
    }
    kill(pid_, SIGKILL);
    // The blocking wait reaps the holder so no zombie stays behind.
    waitpid(pid_, nullptr, 0);
}
