#include "platform/System.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>

namespace platform {

std::string executablePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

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

std::set<std::filesystem::path> filesOpenIn(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::set<fs::path> open;
    std::error_code ec;
    const fs::path dir = fs::canonical(folder, ec);
    if (ec) return open;
    for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pid = proc->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fec;
        // A process may end or forbid the look meanwhile: skipped.
        for (fs::directory_iterator fd(proc->path() / "fd", fec), fend; !fec && fd != fend; fd.increment(fec)) {
            std::error_code lec;
            fs::path target = fs::read_symlink(fd->path(), lec);
            if (!lec && target.parent_path() == dir) open.insert(target);
        }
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
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    size_t b = 0, e = line.size();
    while (b < e && isBlank(line[b])) ++b;
    while (e > b && isBlank(line[e - 1])) --e;
    if (b == e || e - b > 9) return std::nullopt;
    long pid = 0;
    for (size_t i = b; i < e; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        pid = pid * 10 + (line[i] - '0');
    }
    return pid;
}

}  // namespace platform
