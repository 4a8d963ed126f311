#pragma once
// Another program's hold on apt's lock, for the runtime step's tests.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "setup/common/SetupContext.h"
#include "setup/install/DesktopRuntimePackages.h"
#include "test_support/WaitUntil.h"

// A process holding an fcntl write lock on `file` as another program's apt
// would: started through a second fork, so it is no descendant of this
// process. Ended (SIGKILL to its own pid) by release() or the destructor,
// which waits until the run `ctx` sees the lock free.
class ForeignLockHolder {
public:
    ForeignLockHolder(const SetupContext& ctx, const std::filesystem::path& file) : ctx_(ctx) {
        const std::string path = file.string();
        int ready[2];
        if (::pipe(ready) != 0) return;
        const pid_t first = ::fork();
        if (first == 0) {
            if (::fork() == 0) {
                pid_t self = ::getpid();
                struct flock lock {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) self = -1;
                (void)!::write(ready[1], &self, sizeof self);
                for (;;) ::pause();
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        int status = 0;
        if (first > 0) ::waitpid(first, &status, 0);
        if (::read(ready[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
        ::close(ready[0]);
    }
    ~ForeignLockHolder() { release(); }
    bool holds() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Ends it; its lock is free once it is gone.
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitUntil([&] { return !ForeignPackageLockHolder(ctx_.Host()); }, std::chrono::seconds(10));
        pid_ = -1;
    }

private:
    const SetupContext& ctx_;
    pid_t pid_ = -1;
};

