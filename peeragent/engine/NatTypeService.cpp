#include "peeragent/engine/NatTypeService.h"

#include <errno.h>
#include <event2/util.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "peeragent/engine/Stun.h"
#include "platform/ardcommon/ArdCommonUtil.h"

namespace {

struct GntRequest {
    char host[STUN_GNT_HOST_MAX];
    int verbose;
    long long deadlineMs;  // monotonic clock (ArdTimeTickCount)
    STUN_nat_type_cb cb;
    void* arg;
};

struct GntRing {
    GntRequest slots[STUN_GNT_RING_SLOTS];
    int readIndex;
    int writeIndex;
};

std::atomic<int> g_onceState{0};  // 0 not begun, 1 under way, 2 done
std::mutex g_ringLock;
GntRing g_ring;              // guarded by g_ringLock
int g_wakeWrite = -1;        // guarded by g_ringLock
bool g_running = false;      // guarded by g_ringLock
std::atomic<bool> g_runningFlag{false};
std::atomic<STUN_gnt_detector> g_detector{nullptr};

void sleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Oldest request, if any (false when the ring is empty).
bool STUN_gnt_queue_pop(GntRequest* out) {
    std::lock_guard<std::mutex> lock(g_ringLock);
    if (g_ring.readIndex == g_ring.writeIndex) return false;
    *out = g_ring.slots[g_ring.readIndex];
    g_ring.readIndex = (g_ring.readIndex + 1) % STUN_GNT_RING_SLOTS;
    return true;
}

// Reads every wake-up byte waiting; the bytes carry no data.
void STUN_gnt_drain(int fd) {
    char buf[32];
    while (recv(fd, buf, sizeof(buf), 0) > 0) {
    }
}

// 1: a byte, 0: the other end closed, -1: nothing yet, -2: a real error.
int STUN_gnt_read_byte(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n == 1) return 1;
    if (n == 0) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR) return -1;
    return -2;
}

void* STUN_gnt_thread(void* arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    int exitCode = 0;
    for (;;) {
        STUN_gnt_drain(fd);
        int r = STUN_gnt_read_byte(fd);
        if (r == 0 || r == -2) break;
        GntRequest req;
        if (STUN_gnt_queue_pop(&req)) {
            STUN_gnt_detector detect = g_detector.load();
            int type = detect ? detect(req.host, req.verbose) : STUN_get_nat_type(req.host, req.verbose);
            // A session gives up waiting at its deadline; a later result is dropped.
            if (ArdTimeTickCount() < req.deadlineMs && req.cb) req.cb(type, req.arg);
            continue;
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) {
            ArdWLog(0, 2, "%s:%d  select error. errno: %d\n", __FUNCTION__, __LINE__, errno);
            exitCode = -1;
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_ringLock);
        close(fd);
        g_running = false;
        g_runningFlag = false;
    }
    ArdWLog(0, 2, "%s:%d  STUN_gnt_thread exit. exit_code: %d\n", __FUNCTION__, __LINE__, exitCode);
    return nullptr;
}

}  // namespace

extern "C" {

int STUN_init_gnt_async(void) {
    if (g_runningFlag.load()) return 0;
    int expected = 0;
    if (g_onceState.compare_exchange_strong(expected, 1)) {
        STUN_init_winsock();
        g_onceState = 2;
    } else {
        while (g_onceState.load() != 2) sleepMs(50);
    }

    std::lock_guard<std::mutex> lock(g_ringLock);
    if (g_running) return 0;
    // The write end of a worker that has left.
    if (g_wakeWrite >= 0) {
        close(g_wakeWrite);
        g_wakeWrite = -1;
    }
    evutil_socket_t pair[2] = {-1, -1};
    if (evutil_socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        ArdWLog(0, 2, "%s:%d  socketpair fail. errno: %d\n", __FUNCTION__, __LINE__, errno);
        ArdWLog(0, 2, "%s:%d  STUN async gnt init fail\n", __FUNCTION__, __LINE__);
        return -1;
    }
    const int writeEnd = pair[0];
    const int readEnd = pair[1];
    evutil_make_socket_nonblocking(writeEnd);
    evutil_make_socket_nonblocking(readEnd);
    evutil_make_socket_closeonexec(writeEnd);
    evutil_make_socket_closeonexec(readEnd);
    shutdown(writeEnd, SHUT_RD);
    shutdown(readEnd, SHUT_WR);
    memset(&g_ring, 0, sizeof(g_ring));

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, STUN_gnt_thread, reinterpret_cast<void*>(static_cast<intptr_t>(readEnd)));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        ArdWLog(0, 2, "%s:%d  create STUN_gnt_thread fail. errno: %d\n", __FUNCTION__, __LINE__, rc);
        close(writeEnd);
        close(readEnd);
        ArdWLog(0, 2, "%s:%d  STUN async gnt init fail\n", __FUNCTION__, __LINE__);
        return -1;
    }
    ArdWLog(0, 2, "%s:%d  STUN_gnt_thread start\n", __FUNCTION__, __LINE__);
    g_wakeWrite = writeEnd;
    g_running = true;
    g_runningFlag = true;
    ArdWLog(0, 2, "%s:%d  STUN async gnt init OK\n", __FUNCTION__, __LINE__);
    return 0;
}

int STUN_init_async(void) { return STUN_init_gnt_async(); }

int STUN_get_nat_type_async(const char* host, int verbose, int seconds, STUN_nat_type_cb cb, void* arg) {
    if (STUN_init_gnt_async() != 0) return -1;
    ArdWLog(0, 2, "%s:%d  request [%s] for NAT type\n", __FUNCTION__, __LINE__, host ? host : "");
    if (!host || host[0] == 0 || strlen(host) >= STUN_GNT_HOST_MAX) return -1;

    std::lock_guard<std::mutex> lock(g_ringLock);
    int next = (g_ring.writeIndex + 1) % STUN_GNT_RING_SLOTS;
    if (next == g_ring.readIndex) return -1;
    GntRequest& slot = g_ring.slots[g_ring.writeIndex];
    memset(&slot, 0, sizeof(slot));
    strcpy(slot.host, host);
    slot.verbose = verbose;
    slot.deadlineMs = ArdTimeTickCount() + static_cast<long long>(seconds) * 1000;
    slot.cb = cb;
    slot.arg = arg;
    g_ring.writeIndex = next;
    if (g_wakeWrite >= 0) send(g_wakeWrite, "#", 1, MSG_NOSIGNAL);
    return 0;
}

int STUN_gnt_running(void) { return g_runningFlag.load() ? 1 : 0; }

void STUN_gnt_set_detector(STUN_gnt_detector detector) { g_detector = detector; }

void STUN_gnt_close_wakeup(void) {
    std::lock_guard<std::mutex> lock(g_ringLock);
    if (g_wakeWrite >= 0) {
        close(g_wakeWrite);
        g_wakeWrite = -1;
    }
}

}  // extern "C"
