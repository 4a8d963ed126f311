/*
 * Keeps one instance per user with an flock on a lock file, and hands later starts to it over a
 * Unix stream socket. InstanceLock opens and vets the lock file, then tries a non-blocking
 * exclusive flock; its state tells the caller whether to send or to listen. listen binds the
 * socket under a temporary name, restricts and renames it, then starts a thread that polls the
 * socket and a wake pipe. serve checks the peer's uid, reads a length-prefixed frame before a
 * deadline, decodes it, runs the handler and answers one byte. send encodes, checks the listener's
 * uid, writes the frame and waits for that byte.
 */
#include "platform/Instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/FileIo.h"
#include "platform/KnownFolders.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The receiver sends this byte only after the handler returns, and send compares against it.
constexpr char kAnswer = 'K';
// A sender that stops half-way cannot hold the receiver longer than this.
constexpr auto kReceiveTimeout = std::chrono::seconds(2);

// sun_path must hold the path plus a terminating zero, so a path of sun_path's size or longer is
// refused rather than cut. The zero-filled addr supplies the terminator.
std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.empty() || s.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, s.data(), s.size());
    return addr;
}

// Most significant byte first: 0x01020304 becomes bytes 01 02 03 04.
void putU32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The caller must ensure four bytes exist from `at`; nothing is checked here.
uint32_t getU32(const std::string& in, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
    return v;
}

// Body: kind ('A' or 'C'), argument count, then each argument as length and bytes.
std::string encode(const InstanceMessage& m) {
    // Activate always encodes zero arguments, whatever `arguments` holds. For example, Activate
    // gives the frame 00 00 00 05 'A' 00 00 00 00.
    std::string body(1, m.kind == InstanceMessage::Kind::Activate ? 'A' : 'C');
    const auto& args = m.kind == InstanceMessage::Kind::Activate ? std::vector<std::string>{} : m.arguments;
    putU32(body, static_cast<uint32_t>(args.size()));
    for (const auto& a : args) {
        putU32(body, static_cast<uint32_t>(a.size()));
        body += a;
    }
    std::string frame;
    // The 4-byte prefix counts the body only, not itself.
    putU32(frame, static_cast<uint32_t>(body.size()));
    return frame + body;
}

std::optional<InstanceMessage> decode(const std::string& body) {
    // The smallest body is the kind byte plus the count: 5 bytes.
    if (body.size() < 5 || (body[0] != 'A' && body[0] != 'C')) return std::nullopt;
    InstanceMessage m;
    m.kind = body[0] == 'A' ? InstanceMessage::Kind::Activate : InstanceMessage::Kind::CommandLine;
    uint32_t count = getU32(body, 1);
    size_t at = 5;
    // Each argument needs at least its 4-byte length, so a count above the remaining bytes divided
    // by 4 can never be satisfied and is refused before the loop.
    if (count > (body.size() - at) / 4) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
        if (body.size() - at < 4) return std::nullopt;
        uint32_t len = getU32(body, at);
        at += 4;
        if (len > body.size() - at) return std::nullopt;
        m.arguments.push_back(body.substr(at, len));
        at += len;
    }
    // Trailing bytes after the last argument make the body invalid, as do arguments on an
    // Activate.
    if (at != body.size()) return std::nullopt;
    if (m.kind == InstanceMessage::Kind::Activate && !m.arguments.empty()) return std::nullopt;
    return m;
}

// Reads exactly n bytes before the deadline.
bool readExactly(int fd, char* buf, size_t n, Clock::time_point deadline) {
    while (n > 0) {
        // The time left is recomputed on each pass, so one deadline bounds all the reads together
        // rather than each read.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = ::read(fd, buf, n);
        // EAGAIN after poll reported data is simply retried.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool sendAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t n = data.size();
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, which would
        // end the process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Eight hex digits from random_device make the temporary socket name unlikely to clash with
// another.
std::string randomSuffix() {
    std::random_device rd;
    static const char* const hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 8; ++i) s += hex[rd() & 15];
    return s;
}

}  // namespace

bool validInstanceName(const std::string& name) {
    // A leading '.' is refused, which keeps names apart from listen's hidden temporary names and
    // from "." and "..".
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (unsigned char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

InstanceLock::InstanceLock(const std::string& name, std::filesystem::path folder) {
    // On every early return state_ stays Failed, its default, and fd_ stays -1.
    if (!validInstanceName(name)) return;
    if (folder.empty()) {
        auto runtime = runtimeFolder();
        if (!runtime) return;
        folder = *runtime;
    }
    // folder_ is set before the open, so the caller learns the folder even when locking fails.
    folder_ = folder;
    auto file = folder / (name + ".lock");
    // O_NOFOLLOW refuses a link placed at the lock name; 0600 applies only when the file is
    // created.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    struct stat st{};
    // A lock file someone else made (a shared folder such as /run/lock) is not ours to trust.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    int r;
    // The empty loop retries only on EINTR. LOCK_NB makes a lock held elsewhere fail at once with
    // EWOULDBLOCK instead of waiting.
    while ((r = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r == 0) {
        state_ = State::Held;
        return;
    }
    // Any other error means Failed. The descriptor is closed in both cases, so only a Held lock
    // keeps one.
    state_ = errno == EWOULDBLOCK ? State::TakenByOther : State::Failed;
    ::close(fd_);
    fd_ = -1;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock
}

std::unique_ptr<InstanceChannel> InstanceChannel::listen(const std::string& name, const std::filesystem::path& folder,
                                                         Handler handler, std::optional<uid_t> alsoServe) {
    // alsoServe has effect only when running as root and naming a different user; otherwise it is
    // dropped.
    if (alsoServe && (*alsoServe == ::geteuid() || ::geteuid() != 0)) alsoServe.reset();
    if (!validInstanceName(name) || folder.empty() || !handler) return nullptr;
    // Both the final and the temporary path must fit sun_path, and both are checked before any
    // socket is made.
    auto path = folder / (name + ".sock");
    // Bound under a private name, limited to 0600 and then renamed into place,
    // so the socket is never reachable with a wider mode.
    auto temp = folder / ("." + name + "." + randomSuffix());
    auto addr = socketAddress(temp);
    if (!addr || !socketAddress(path)) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0;
    if (!ok) {
        ::close(fd);
        return nullptr;
    }
    // lchown hands the socket's owner to the alsoServe user, leaving the group as is, so that user
    // can connect despite 0600. rename replaces any stale socket at the final path; the backlog is
    // 16.
    ok = ::chmod(temp.c_str(), 0600) == 0 && (!alsoServe || ::lchown(temp.c_str(), *alsoServe, -1) == 0) &&
         ::rename(temp.c_str(), path.c_str()) == 0 && ::listen(fd, 16) == 0;
    int wake[2] = {-1, -1};
    ok = ok && ::pipe2(wake, O_CLOEXEC) == 0;
    // The temporary name is unlinked and the socket closed.
    if (!ok) {
        ::unlink(temp.c_str());
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<InstanceChannel>(
        new InstanceChannel(fd, wake[0], wake[1], path, std::move(handler), alsoServe));
}

InstanceChannel::InstanceChannel(int listenFd, int wakeRead, int wakeWrite, std::filesystem::path socketPath,
                                 Handler handler, std::optional<uid_t> alsoServe)
    : listenFd_(listenFd),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite),
      socketPath_(std::move(socketPath)),
      handler_(std::move(handler)),
      alsoServe_(alsoServe) {
    // The thread starts last, once every member it reads is set.
    thread_ = std::thread([this] { run(); });
}

InstanceChannel::~InstanceChannel() {
    // One byte on the pipe wakes run's poll so it returns. Joining before any close keeps the
    // thread from polling descriptors that are gone.
    char c = 'x';
    while (::write(wakeWrite_, &c, 1) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    struct stat onDisk{};
    // The socket is unlinked only while it is still a socket owned by this user or the served
    // user; anything else at that path is left.
    if (::lstat(socketPath_.c_str(), &onDisk) == 0 && S_ISSOCK(onDisk.st_mode) &&
        (onDisk.st_uid == ::geteuid() || (alsoServe_ && onDisk.st_uid == *alsoServe_)))
        ::unlink(socketPath_.c_str());
    ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void InstanceChannel::run() {
    for (;;) {
        // The poll has no timeout. Any event on the wake pipe, or a poll error, ends the thread.
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is ignored and the loop goes on.
        if (fd < 0) continue;
        // Connections are served one at a time on this thread, so handler calls never overlap, and
        // a stalled sender holds others up for at most kReceiveTimeout.
        serve(fd);
        ::close(fd);
    }
}

void InstanceChannel::serve(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel reports the credentials of the connecting process.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) return;
    // Another user: no answer, no message.
    if (peer.uid != ::geteuid() && !(alsoServe_ && peer.uid == *alsoServe_)) return;
    // One deadline covers both the header and the body.
    auto deadline = Clock::now() + kReceiveTimeout;
    char head[4];
    if (!readExactly(fd, head, 4, deadline)) return;
    uint32_t size = getU32(std::string(head, 4), 0);
    // Checked before the body is allocated, so a forged length cannot demand more than
    // kMaxMessageBytes.
    if (size > kMaxMessageBytes) return;
    std::string body(size, '\0');
    if (!readExactly(fd, body.data(), size, deadline)) return;
    auto message = decode(body);
    if (!message) return;
    handler_(*message);
    // The answer goes out only after the handler returns; a failure to send it is ignored.
    sendAll(fd, std::string(1, kAnswer));
}

bool InstanceChannel::send(const std::string& name, const std::filesystem::path& folder,
                           const InstanceMessage& message, std::chrono::milliseconds timeout) {
    if (!validInstanceName(name)) return false;
    auto addr = socketAddress(folder / (name + ".sock"));
    if (!addr) return false;
    std::string frame = encode(message);
    // The receiver's limit is applied here too, so an oversized message fails before connecting.
    if (frame.size() - 4 > kMaxMessageBytes) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0;
    // Only our own user's instance, or root's, is told anything.
    ucred listener{};
    socklen_t len = sizeof listener;
    // A failed connect short-circuits the rest. Root is accepted as listener so that an elevated
    // instance serving this user is reachable.
    ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &len) == 0 && len == sizeof listener &&
         (listener.uid == ::geteuid() || listener.uid == 0);
    ok = ok && sendAll(fd, frame);
    char answer = 0;
    // `timeout` covers only the wait for the answer, which includes the handler's run on the other
    // side.
    ok = ok && readExactly(fd, &answer, 1, Clock::now() + timeout) && answer == kAnswer;
    ::close(fd);
    return ok;
}

}  // namespace platform
