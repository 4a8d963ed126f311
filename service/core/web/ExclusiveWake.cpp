/*
 * Makes a descriptor wake only one epoll waiter. It finds which epoll set of this process holds
 * the descriptor and registers it there again with EPOLLEXCLUSIVE. To find the set, it walks
 * /proc/self/fd for eventpoll instances and lets findIn read each one's fdinfo for this
 * descriptor's line. The first match found then has its registration deleted and added again,
 * keeping the recorded events and data.
 */
#include "service/core/web/ExclusiveWake.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace web::detail {

namespace {

struct Registration {
    int set = -1;
    std::uint32_t events = 0;
    std::uint64_t data = 0;
};

// The line of an epoll set's fdinfo for one watched descriptor:
// "tfd: <fd> events: <hex> data: <hex>  pos:<n> ino:<hex> sdev:<hex>".
bool findIn(int set, int fd, ino_t ino, Registration& out) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(set);
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        int tfd = -1;
        unsigned events = 0;
        unsigned long long data = 0, pos = 0;
        unsigned long inode = 0;
        // A line counts only when all five fields parse and both the descriptor number and the
        // inode match, so another file reusing the same number is not taken.
        if (std::sscanf(line, "tfd: %d events: %x data: %llx pos:%llu ino:%lx", &tfd, &events, &data, &pos, &inode) ==
                5 &&
            tfd == fd && inode == ino) {
            out = {set, events, data};
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

}  // namespace

bool wakeOneWaiterOnly(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return false;
    Registration reg;
    bool found = false;
    while (!found) {
        const dirent* e = ::readdir(dir);
        if (!e) break;
        // Skips "." and ".." and any other entry that does not begin with a digit.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char target[64];
        // Reads one byte less than the buffer holds, leaving room for the NUL written below.
        const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strcmp(target, "anon_inode:[eventpoll]") != 0) continue;
        found = findIn(std::atoi(e->d_name), fd, st.st_ino, reg);
    }
    ::closedir(dir);
    if (!found) return false;

    constexpr std::uint32_t allowed = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLET;
    epoll_event ev{};
    ev.events = (reg.events & allowed) | EPOLLEXCLUSIVE;
    ev.data.u64 = reg.data;
    // The kernel accepts EPOLLEXCLUSIVE only when adding a registration, so the old one is removed
    // first.
    if (::epoll_ctl(reg.set, EPOLL_CTL_DEL, fd, nullptr) != 0) return false;
    if (::epoll_ctl(reg.set, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
    // If the exclusive add is refused, the original events and data are put back.
    ev.events = reg.events;
    ::epoll_ctl(reg.set, EPOLL_CTL_ADD, fd, &ev);
    return false;
}

}  // namespace web::detail
