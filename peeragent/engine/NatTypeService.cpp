/*
 * Runs NAT-type detections on one worker thread for sessions that queue requests.
 * STUN_get_nat_type_async starts the worker if needed, writes a request into the 20-slot ring
 * under the lock and sends one byte on a socket pair to wake the worker. The worker drains the
 * wake bytes, pops requests one at a time, runs the detection (or a test detector) and calls each
 * callback only if the request's deadline has not passed. Closing the write end makes the read end
 * report end-of-stream, and that is how the worker is stopped; the next request then starts a
 * fresh one.
 */
#include "peeragent/engine/NatTypeService.h"

#include <errno.h>
#include <event2/util.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "platform/ardcommon/ArdCommonUtil.h"

namespace {

// Oldest request, if any (false when the ring is empty).
bool STUN_gnt_queue_pop(stun_gnt_service& service, stun_gnt_request* out) {
    std::lock_guard<std::mutex> lock(service.lock);
    // Equal indices mean empty; one slot is always left unused so that full and empty can be told
    // apart.
    if (service.readIndex == service.writeIndex) return false;
    *out = service.slots[service.readIndex];
    service.readIndex = (service.readIndex + 1) % STUN_GNT_RING_SLOTS;
    return true;
}

// Reads every wake-up byte waiting; the bytes carry no data.
void STUN_gnt_drain(int fd) {
    char buf[32];
    // The socket is nonblocking, so this loop ends when no bytes are left, or when the other end
    // has closed.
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

void STUN_gnt_thread(stun_gnt_service* gnt, int fd) {
    stun_gnt_service& service = *gnt;
    int exitCode = 0;
    for (;;) {
        STUN_gnt_drain(fd);
        int r = STUN_gnt_read_byte(fd);
        // End-of-stream or an error ends the worker before it pops anything else, so requests
        // still queued are not run.
        if (r == 0 || r == -2) break;
        stun_gnt_request req;
        if (STUN_gnt_queue_pop(service, &req)) {
            STUN_gnt_detector detect = service.detector.load();
            int type = detect ? detect(req.host, req.verbose) : STUN_get_nat_type(req.host, req.verbose, &service.detect);
            // A session gives up waiting at its deadline; a later result is dropped.
            if (service.clock->tickMs() < req.deadlineMs && req.cb) req.cb(service.settings, type, req.arg);
            // The worker goes straight back to draining and popping without polling, so it handles
            // every queued request before it sleeps.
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
        // The descriptor is closed and running is cleared in one locked step, so an init that sees
        // running false finds a worker that has nothing left to touch.
        std::lock_guard<std::mutex> lock(service.lock);
        close(fd);
        service.running = false;
        service.runningFlag = false;
    }
    ArdWLog(0, 2, "%s:%d  STUN_gnt_thread exit. exit_code: %d\n", __FUNCTION__, __LINE__, exitCode);
}

}  // namespace

extern "C" {

int STUN_init_gnt_async(stun_gnt_service* gnt) {
    stun_gnt_service& service = *gnt;
    // A lock-free fast path; the locked check below decides in the case of a race with a worker
    // that is exiting.
    if (service.runningFlag.load()) return 0;
    STUN_init_winsock();

    std::lock_guard<std::mutex> lock(service.lock);
    if (service.running) return 0;
    // What is left of a worker that has left: its thread and the write end.
    if (service.worker.joinable()) service.worker.join();
    if (service.wakeWrite >= 0) {
        close(service.wakeWrite);
        service.wakeWrite = -1;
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
    // Each end is made one-way: the service only writes, and the worker only reads.
    shutdown(writeEnd, SHUT_RD);
    shutdown(readEnd, SHUT_WR);
    memset(service.slots, 0, sizeof service.slots);
    service.readIndex = service.writeIndex = 0;

    try {
        service.worker = std::thread(STUN_gnt_thread, gnt, readEnd);
    } catch (const std::system_error& e) {
        ArdWLog(0, 2, "%s:%d  create STUN_gnt_thread fail. errno: %d\n", __FUNCTION__, __LINE__, e.code().value());
        close(writeEnd);
        close(readEnd);
        ArdWLog(0, 2, "%s:%d  STUN async gnt init fail\n", __FUNCTION__, __LINE__);
        return -1;
    }
    ArdWLog(0, 2, "%s:%d  STUN_gnt_thread start\n", __FUNCTION__, __LINE__);
    service.wakeWrite = writeEnd;
    service.running = true;
    service.runningFlag = true;
    ArdWLog(0, 2, "%s:%d  STUN async gnt init OK\n", __FUNCTION__, __LINE__);
    return 0;
}

int STUN_init_async(stun_gnt_service* gnt) { return STUN_init_gnt_async(gnt); }

int STUN_get_nat_type_async(stun_gnt_service* gnt, const char* host, int verbose, int seconds, STUN_nat_type_cb cb,
                            void* arg) {
    if (STUN_init_gnt_async(gnt) != 0) return -1;
    ArdWLog(0, 2, "%s:%d  request [%s] for NAT type\n", __FUNCTION__, __LINE__, host ? host : "");
    if (!host || host[0] == 0 || strlen(host) >= STUN_GNT_HOST_MAX) return -1;

    stun_gnt_service& service = *gnt;
    std::lock_guard<std::mutex> lock(service.lock);
    int next = (service.writeIndex + 1) % STUN_GNT_RING_SLOTS;
    // When the ring is full (19 requests waiting), the request is refused rather than overwriting
    // the oldest one.
    if (next == service.readIndex) return -1;
    stun_gnt_request& slot = service.slots[service.writeIndex];
    memset(&slot, 0, sizeof(slot));
    strcpy(slot.host, host);
    slot.verbose = verbose;
    slot.deadlineMs = service.clock->tickMs() + static_cast<long long>(seconds) * 1000;
    slot.cb = cb;
    slot.arg = arg;
    service.writeIndex = next;
    // MSG_NOSIGNAL keeps a closed reader from raising SIGPIPE; a failed send still leaves the
    // request queued for the worker's next pass.
    if (service.wakeWrite >= 0) send(service.wakeWrite, "#", 1, MSG_NOSIGNAL);
    return 0;
}

int STUN_gnt_running(stun_gnt_service* gnt) { return gnt->runningFlag.load() ? 1 : 0; }

void STUN_gnt_stop(stun_gnt_service* gnt) {
    stun_gnt_service& service = *gnt;
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(service.lock);
        // The worker reads the end of the stream and leaves.
        if (service.wakeWrite >= 0) {
            close(service.wakeWrite);
            service.wakeWrite = -1;
        }
        // The thread is moved out under the lock and joined outside it, because the exiting worker
        // needs the lock for its final step.
        worker = std::move(service.worker);
    }
    if (worker.joinable()) worker.join();
}

void STUN_gnt_set_detector(stun_gnt_service* gnt, STUN_gnt_detector detector) { gnt->detector = detector; }

void STUN_gnt_close_wakeup(stun_gnt_service* gnt) {
    stun_gnt_service& service = *gnt;
    std::lock_guard<std::mutex> lock(service.lock);
    if (service.wakeWrite >= 0) {
        close(service.wakeWrite);
        service.wakeWrite = -1;
    }
}

}  // extern "C"
