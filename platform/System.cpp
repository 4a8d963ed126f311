/*
 * Linux helpers that read the running system: the program's own path, whether a loopback TCP port
 * could be bound, which product processes hold files of a folder open for writing, the kernel
 * release and the number in a pid file. filesOpenIn walks /proc using the local helpers Fd,
 * readLinkAt, readSmallAt and fieldOf, and makes every look through a process's own directory
 * descriptors.
 */
#include "platform/System.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

namespace platform {

// readlink adds no NUL, so the returned length bounds the string, and an error gives an empty
// path.
std::string executablePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// The mask folds an out-of-range port into 0–65535, so 65537 probes port 1. Closing the probe
// frees the port again, and a socket that cannot be created counts as free.
bool isTcpPortTaken(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With the option, bind alone succeeds beside a socket that is bound
    // with the option and not listening; listen then fails as the server's would.
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0;
    close(fd);
    return taken;
}

namespace {

// Owns one descriptor and closes it once on scope exit. Setting fd to -1 hands it to another
// owner, as fdopendir does below.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// A result that fills the whole buffer may be truncated, so it counts as unreadable, like an error
// or an empty link.
std::optional<std::string> readLinkAt(int dirFd, const char* name) {
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(dirFd, name, buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

// A small file of /proc below `dirFd`, whole (up to 8 KiB).
std::string readSmallAt(int dirFd, const char* name) {
    // A /proc file may arrive over several reads. EINTR is retried, and a read error ends with
    // whatever arrived so far.
    Fd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return {};
    std::string text(8192, '\0');
    size_t size = 0;
    for (;;) {
        ssize_t n = ::read(fd.fd, text.data() + size, text.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<size_t>(n);
        if (size == text.size()) break;
    }
    text.resize(size);
    return text;
}

// The numbers after "<key>:" on their line of a /proc text; empty when absent.
std::vector<unsigned long long> fieldOf(const std::string& text, std::string_view key, int base) {
    // For the line "Uid: 1000 1001" with key Uid and base 10, the result is {1000, 1001}. With
    // base 8, fdinfo's "flags: 0100002" gives 0100002, whose access bits are O_RDWR. Only the
    // first line with the key counts, and reading stops at the first non-number.
    std::vector<unsigned long long> values;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + begin, end - begin);
        begin = end + 1;
        // The key must be followed directly by ':', so the key "Uid" does not match a line
        // starting "Uids:".
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') continue;
        const char* p = line.data() + key.size() + 1;
        const char* stop = line.data() + line.size();
        for (;;) {
            while (p < stop && (*p == ' ' || *p == '\t')) ++p;
            unsigned long long v = 0;
            auto [next, error] = std::from_chars(p, stop, v, base);
            if (error != std::errc() || next == p) break;
            values.push_back(v);
            p = next;
        }
        break;
    }
    return values;
}

}  // namespace

std::map<std::filesystem::path, std::filesystem::path> filesOpenIn(const std::filesystem::path& folder,
                                                                   const WritingPrograms& writers) {
    namespace fs = std::filesystem;
    std::map<fs::path, fs::path> open;
    std::error_code ec;
    // The folder is made canonical so it can be compared with the real paths that the fd links
    // show. An unresolvable folder or an empty program set gives an empty map.
    const fs::path dir = fs::canonical(folder, ec);
    if (ec || writers.programs.empty()) return open;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Every look goes through one descriptor of the process's folder, so a
        // process that ends meanwhile fails the look instead of lending its
        // number to another. A process that forbids the look is passed over.
        Fd procFd(::open(proc->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (procFd.fd < 0) continue;
        auto exe = readLinkAt(procFd.fd, "exe");
        if (!exe || !writers.programs.count(fs::path(*exe))) continue;
        auto uids = fieldOf(readSmallAt(procFd.fd, "status"), "Uid", 10);
        // The first two Uid fields of status are the real and the effective user, and both must
        // equal the owner.
        if (uids.size() < 2 || uids[0] != writers.owner || uids[1] != writers.owner) continue;
        Fd fdFolder(::openat(procFd.fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fdFolder.fd < 0) continue;
        Fd infoFolder(::openat(procFd.fd, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (infoFolder.fd < 0) continue;
        DIR* fds = ::fdopendir(fdFolder.fd);
        if (!fds) continue;
        fdFolder.fd = -1;  // closed with `fds`
        while (dirent* e = ::readdir(fds)) {
            if (e->d_name[0] == '.') continue;
            auto target = readLinkAt(::dirfd(fds), e->d_name);
            // Only files directly in the folder count, not files in its subfolders.
            if (!target || fs::path(*target).parent_path() != dir) continue;
            auto flags = fieldOf(readSmallAt(infoFolder.fd, e->d_name), "flags", 8);
            // fdinfo's flags are octal. An access mode of O_WRONLY or O_RDWR counts as writing, so
            // read-only descriptors are skipped.
            if (flags.empty() || (flags[0] & O_ACCMODE) == O_RDONLY) continue;
            // emplace keeps the first program found for a file that several processes hold.
            open.emplace(*target, *exe);
        }
        ::closedir(fds);
    }
    return open;
}

std::optional<std::string> kernelRelease() {
    utsname u{};
    if (uname(&u) != 0) return std::nullopt;
    return std::string(u.release);
}

std::optional<long> readPidFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // Only the first line counts, and space, tab and CR are trimmed, so " 1234\r" gives 1234.
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    size_t b = 0, e = line.size();
    while (b < e && isBlank(line[b])) ++b;
    while (e > b && isBlank(line[e - 1])) --e;
    // At most nine digits are taken, so pid*10 never overflows even a 32-bit long. An empty line
    // gives nullopt, and so does "12a" at the digit check.
    if (b == e || e - b > 9) return std::nullopt;
    long pid = 0;
    for (size_t i = b; i < e; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        pid = pid * 10 + (line[i] - '0');
    }
    return pid;
}

}  // namespace platform
