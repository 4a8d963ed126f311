// Request parsing helpers, the static-folder gate, the handler pool and the
// accepting threads' wake-up, without a server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "service/core/web/ExclusiveWake.h"
#include "service/core/web/HandlerPool.h"
#include "service/core/web/Http.h"
#include "service/core/web/StaticFiles.h"
#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"

namespace fs = std::filesystem;

// Each case feeds one string to percentDecode. Malformed escapes give nullopt: a truncated "%2",
// non-hex "%zz" or a lone "%". So does "%00", an escape that decodes to a NUL byte. Encoded dots
// and slashes are decoded like any other byte, so "/%2e%2E/x" comes back as "/../x". Rejecting
// such a path is left to later checks, such as the static-folder lookup below, which gives BadPath
// for "..".
TEST(WebHttp, PercentDecode) {
    struct Case {
        const char* in;
        // When true, '+' becomes a space. "a+b" turns into "a b" only with it set.
        bool plus;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"/a%20b", false, "/a b"},
        {"/%2e%2E/x", false, "/../x"},
        {"/a%2Fb", false, "/a/b"},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%41%42", false, "AB"},
        {"/bad%2", false, std::nullopt},
        {"/bad%zz", false, std::nullopt},
        {"/nul%00x", false, std::nullopt},
        {"%", false, std::nullopt},
    };
    // Streaming the input into the expectation labels a failing case with the string that failed.
    for (const auto& c : cases) EXPECT_EQ(web::percentDecode(c.in, c.plus), c.out) << c.in;
}

// Header names match whatever their case. add keeps every value, so two Set-Cookie lines survive.
// get returns the first value, and a missing name gives the empty string.
TEST(WebHttp, HeadersIgnoreCaseAndKeepDuplicates) {
    web::Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("set-cookie", "b=2");
    h.add("Content-Type", "text/plain");
    EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.getAll("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    // set, under yet another spelling of the name, replaces both earlier values, so only "c=3"
    // remains.
    h.set("SET-COOKIE", "c=3");
    EXPECT_EQ(h.getAll("set-cookie"), (std::vector<std::string>{"c=3"}));
    EXPECT_TRUE(h.has("content-type"));
    EXPECT_EQ(h.get("X-Missing"), "");

    // A Response counts as completed only after end, which also stores the body.
    web::Response r(404);
    EXPECT_FALSE(r.isCompleted());
    r.end("gone");
    EXPECT_TRUE(r.isCompleted());
    EXPECT_EQ(r.body, "gone");
}

// The type comes from the extension of the last path segment, matched ignoring case ("/s.CSS" is
// text/css). Both .jpg and .jpeg map to image/jpeg. A path with no extension, or with a dot only
// in a directory name such as "/dir.js/file", falls back to application/octet-stream.
TEST(WebStatic, ContentTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},       {"/a/app.js", "application/javascript"},
        {"/s.CSS", "text/css"},             {"/d.json", "application/json"},
        {"/i.png", "image/png"},            {"/i.jpg", "image/jpeg"},
        {"/i.jpeg", "image/jpeg"},          {"/i.gif", "image/gif"},
        {"/i.svg", "image/svg+xml"},        {"/favicon.ico", "image/x-icon"},
        {"/f.woff", "font/woff"},           {"/f.woff2", "font/woff2"},
        {"/f.ttf", "font/ttf"},             {"/r.txt", "text/plain"},
        {"/noext", "application/octet-stream"}, {"/dir.js/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(web::contentTypeFor(path), type) << path;
}

// The folder layout used below: static/{index.html, a/b.txt, in-link -> a/b.txt,
// out-link -> ../secret.txt, out-dir -> ..}, secret.txt beside static/.
class WebStaticResolve : public ::testing::Test {
protected:
    // The symlink targets are relative to the link's own folder. So in-link stays inside static/,
    // while out-link and out-dir lead into tmp.path(), where secret.txt sits.
    void SetUp() override {
        root = tmp.path() / "static";
        fs::create_directories(root / "a");
        std::ofstream(root / "index.html") << "<html>";
        std::ofstream(root / "a" / "b.txt") << "b";
        std::ofstream(tmp.path() / "secret.txt") << "secret";
        fs::create_symlink("a/b.txt", root / "in-link");
        fs::create_symlink("../secret.txt", root / "out-link");
        fs::create_symlink("..", root / "out-dir");
        // root is made canonical once the tree exists: absolute, and with any symlink in the
        // temporary path resolved. That is the form passed to resolveStaticFile.
        root = fs::canonical(root);
    }
    TempDir tmp;
    fs::path root;
};

// Dot segments are BadPath even when they would stay inside, as "/a/./b.txt" shows. So are
// backslashes, an embedded NUL and any path not starting with '/'. A symlink that leads out of the
// folder is Outside. Directories, an empty segment ("//") and missing files are NotFound, while
// "/" itself is Found.
TEST_F(WebStaticResolve, KeepsEveryPathInsideTheFolder) {
    using web::StaticLookup;
    const std::pair<std::string, StaticLookup> cases[] = {
        {"/", StaticLookup::Found},
        {"/index.html", StaticLookup::Found},
        {"/a/b.txt", StaticLookup::Found},
        {"/in-link", StaticLookup::Found},
        {"/../secret.txt", StaticLookup::BadPath},
        {"/a/../../secret.txt", StaticLookup::BadPath},
        {"/a/./b.txt", StaticLookup::BadPath},
        {"/..", StaticLookup::BadPath},
        {"/a\\..\\..\\secret.txt", StaticLookup::BadPath},
        {std::string("/a/b.txt\0x", 10), StaticLookup::BadPath},
        {"relative", StaticLookup::BadPath},
        {"/out-link", StaticLookup::Outside},
        {"/out-dir/secret.txt", StaticLookup::Outside},
        {"/a", StaticLookup::NotFound},
        {"/a/", StaticLookup::NotFound},
        {"//a/b.txt", StaticLookup::NotFound},
        {"/missing.html", StaticLookup::NotFound},
    };
    for (const auto& [path, expected] : cases) {
        auto r = web::resolveStaticFile(root, path);
        EXPECT_EQ(r.status, expected) << path;
        // Every Found file is read back and compared against the secret's contents. A lookup that
        // escaped the folder would fail here even if its status were right.
        if (r.status == StaticLookup::Found) {
            std::string body;
            EXPECT_TRUE(web::readRegularFile(r.file, body)) << path;
            EXPECT_NE(body, "secret");
        }
    }
}

// Tasks beyond the pool's threads wait in its queue: no thread is started
// beyond the maximum, however many tasks block, and every queued task runs.
TEST(WebHandlerPool, QueuesTasksBeyondItsThreadsInsteadOfStartingMore) {
    // 3 threads and 20 tasks. Each task blocks until `open`, so the pool can run at most 3 at
    // once, and 17 must wait in its queue.
    constexpr unsigned kMax = 3;
    constexpr int kTasks = 20;
    web::detail::HandlerPool pool(kMax, std::chrono::seconds(30));
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int running = 0, peak = 0, done = 0;
    for (int i = 0; i < kTasks; ++i) {
        // Each task counts itself as running, keeps the highest count in peak, wakes the test,
        // then blocks on the gate.
        pool.post([&] {
            std::unique_lock<std::mutex> lock(mutex);
            peak = std::max(peak, ++running);
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
            --running;
            ++done;
            cv.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The gate opens only once exactly kMax tasks are running. This fails if the pool never
        // reaches its maximum, and waiting here gives an extra thread time to raise peak.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == static_cast<int>(kMax); }));
        open = true;
    }
    // The notify comes after the lock is released. The blocked tasks then finish, and the queued
    // ones run on the freed threads.
    cv.notify_all();
    std::unique_lock<std::mutex> lock(mutex);
    // All 20 must finish within the bound, so the 17 queued tasks did run.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == kTasks; }));
    // A pool that started a fourth thread would have pushed peak above 3.
    EXPECT_EQ(peak, static_cast<int>(kMax));
}

namespace {

// Whether thread `tid` of this process sits in an epoll wait.
bool inEpollWait(pid_t tid) {
    // The first field of this file is the number of the system call the thread is blocked in.
    // Either epoll number counts as waiting.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    f >> nr;
    return nr == SYS_epoll_wait || nr == SYS_epoll_pwait;
}

}  // namespace

// Two threads wait on epoll sets of their own, each watching a copy of one
// listening socket as the I/O threads do (edge-triggered, with data of its
// own). Once the sets are made exclusive, each new connection wakes one of
// them: no thread wakes to find nothing to accept, and each set's data is kept.
TEST(WebExclusiveWake, ANewConnectionWakesOneWaitingThread) {
    // The listener binds to loopback port 0, so the kernel picks a free port. getsockname writes
    // it back into addr, which the clients later connect to.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 64), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The eventfd is registered in both sets with data 0. It is never read, so one write keeps it
    // readable and both threads see it and return.
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(stop, 0);

    struct Waiter {
        int set = -1;
        int copy = -1;
        std::uint64_t mark = 0;
        std::atomic<pid_t> tid{0};
        std::atomic<int> accepted{0};
        std::atomic<int> wokeForNothing{0};
        std::atomic<int> wrongData{0};
        std::thread thread;
    };
    Waiter waiters[2];
    for (int i = 0; i < 2; ++i) {
        Waiter& w = waiters[i];
        w.set = ::epoll_create1(EPOLL_CLOEXEC);
        // Each waiter watches its own duplicate of the listener, so each epoll set holds its own
        // registration for the same socket.
        w.copy = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
        // Each set gets its own nonzero data. That keeps it apart from the stop event's 0 and lets
        // the thread check that wakeOneWaiterOnly left the data as it was.
        w.mark = 0x5eed0000u + static_cast<unsigned>(i);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
        ev.data.u64 = w.mark;
        ASSERT_EQ(::epoll_ctl(w.set, EPOLL_CTL_ADD, w.copy, &ev), 0);
        epoll_event end{};
        end.events = EPOLLIN;
        end.data.u64 = 0;
        ASSERT_EQ(::epoll_ctl(w.set, EPOLL_CTL_ADD, stop, &end), 0);
        // This is called on each copy after both registrations exist and before any thread waits.
        // It returns true for a descriptor that a set watches.
        ASSERT_TRUE(web::detail::wakeOneWaiterOnly(w.copy));
    }
    for (Waiter& w : waiters) {
        w.thread = std::thread([&w] {
            w.tid = static_cast<pid_t>(::syscall(SYS_gettid));
            for (;;) {
                epoll_event ev{};
                // Any return other than exactly one event, such as an interrupted wait, just
                // loops.
                if (::epoll_wait(w.set, &ev, 1, -1) != 1) continue;
                if (ev.data.u64 == 0) return;
                if (ev.data.u64 != w.mark) ++w.wrongData;
                // Duplicates share the listener's O_NONBLOCK status. accept4 therefore fails at
                // once, rather than blocking, when the other thread already took the connection,
                // and that counts as a wake for nothing.
                const int fd = ::accept4(w.copy, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    ++w.accepted;
                } else {
                    ++w.wokeForNothing;
                }
            }
        });
    }

    constexpr int kConnections = 20;
    std::vector<int> clients;
    for (int i = 0; i < kConnections; ++i) {
        // Before each connection, both threads must be inside epoll_wait. Both are then candidates
        // to be woken, and a double wake would show as a failed accept.
        ASSERT_TRUE(waitUntil(
            [&] {
                return waiters[0].tid && waiters[1].tid && inEpollWait(waiters[0].tid) &&
                       inEpollWait(waiters[1].tid);
            },
            std::chrono::seconds(10), std::chrono::milliseconds(1)));
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        clients.push_back(c);
        // Each connection must be accepted before the next one is made, so every connection meets
        // two waiting threads.
        ASSERT_TRUE(waitUntil([&] { return waiters[0].accepted + waiters[1].accepted == i + 1; },
                              std::chrono::seconds(10), std::chrono::milliseconds(1)));
    }
    const std::uint64_t one = 1;
    // Writing 1 makes the eventfd readable in both sets, and each thread returns on data 0.
    ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    for (Waiter& w : waiters) w.thread.join();

    // Zero means each of the 20 connections woke exactly one thread.
    EXPECT_EQ(waiters[0].wokeForNothing + waiters[1].wokeForNothing, 0);
    EXPECT_EQ(waiters[0].wrongData + waiters[1].wrongData, 0);
    for (int c : clients) ::close(c);
    for (Waiter& w : waiters) {
        ::close(w.copy);
        ::close(w.set);
    }
    ::close(stop);
    ::close(listener);
}

// A descriptor that no epoll set watches is left alone.
TEST(WebExclusiveWake, FailsForADescriptorNoSetWatches) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // A socket that no epoll set watches gives false, and so does -1.
    EXPECT_FALSE(web::detail::wakeOneWaiterOnly(fd));
    EXPECT_FALSE(web::detail::wakeOneWaiterOnly(-1));
    ::close(fd);
}
