#include "peeragent/engine/Stun.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <charconv>

#include "peeragent/engine/Random.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

long long monotonicMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the clock has advanced by more than `ms`, 1 ms at a time.
void pauseAfterSend(int ms) {
    if (ms <= 0) return;
    long long start = monotonicMs();
    while (monotonicMs() - start <= ms) {
        struct timespec one = {0, 1000000};
        nanosleep(&one, nullptr);
    }
}

uint16_t randomDetectPort() { return static_cast<uint16_t>(randomInRange(0x4000, 0x7FFF)); }

bool sameAddr(const StunAddr4& a, const StunAddr4& b) { return a.addr == b.addr && a.port == b.port; }

// One request sent during detection; answers must match one of these.
struct SentTest {
    uint8_t id[STUN_TID_SIZE];
    int test;
    int socketIndex;
    StunAddr4 dest;
};

// At most 6 rounds of 5 tests (3 before and 3 after the reset on test I).
constexpr int kMaxSent = 64;

struct SentLog {
    SentTest entries[kMaxSent];
    int count = 0;

    void add(const uint8_t* id, int test, int socketIndex, const StunAddr4& dest) {
        if (count >= kMaxSent) return;
        SentTest& s = entries[count++];
        memcpy(s.id, id, STUN_TID_SIZE);
        s.test = test;
        s.socketIndex = socketIndex;
        s.dest = dest;
    }
    const SentTest* find(const uint8_t* id) const {
        for (int i = 0; i < count; ++i)
            if (memcmp(entries[i].id, id, STUN_TID_SIZE) == 0) return &entries[i];
        return nullptr;
    }
};

// Where the answer to `t` may legitimately come from: the address it was sent
// to, or for the change requests the server's other IP (test II) or other port
// of the same IP (test III), as CHANGED-ADDRESS names them once known.
bool answerSourceFits(const SentTest& t, const StunAddr4& src, const StunAddr4* changed) {
    switch (t.test) {
        case STUN_TEST_II:
            if (src.addr == t.dest.addr) return false;
            return !changed || src.addr == changed->addr;
        case STUN_TEST_III:
            if (src.addr != t.dest.addr || src.port == t.dest.port) return false;
            return !changed || src.port == changed->port;
        default:
            return sameAddr(src, t.dest);
    }
}

int localPort(int fd) {
    struct sockaddr_in a {};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

extern "C" {

void STUN_detect_options_default(StunDetectOptions* opts) {
    if (!opts) return;
    opts->feedbackPort = STUN_FEEDBACK_PORT;
    opts->firstWaitMs = 0;
    opts->waitMs = 500;
    opts->sendPauseMs = 10;
    opts->maxPortTries = 64;
}

int STUN_init_winsock(void) { return 0; }

int STUN_open_port(int port, uint32_t interfaceIp, int retry, int maxTries, int verbose) {
    if (port < 0 || port > 65535) return -1;
    if (maxTries < 1) maxTries = 1;
    for (int tries = 0; tries < maxTries && port <= 65535; ++tries, port += 5) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (verbose) fprintf(stderr, "Could not create a UDP socket: %d\n", errno);
            return -1;
        }
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = (interfaceIp != 0 && interfaceIp != kLoopback) ? htonl(interfaceIp) : htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
        int e = errno;
        close(fd);
        if (e == EADDRINUSE && retry && port != 0) {
            if (verbose) fprintf(stderr, "port %d in use, trying %d\n", port, port + 5);
            continue;
        }
        if (verbose) fprintf(stderr, "Could not bind socket: %d\n", e);
        return -1;
    }
    if (verbose) fprintf(stderr, "no free port found\n");
    return -1;
}

int STUN_send_to(int fd, const char* data, int length, uint32_t ip, uint16_t port) {
    if (fd < 0 || !data || length < 0) return 0;
    ssize_t n;
    if (port == 0) {
        n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } else {
        struct sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(ip);
        n = sendto(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // Refused, host down and unreachable are normal while probing; the caller
    // only needs to know the datagram did not leave.
    return n == length ? 1 : 0;
}

int STUN_parse_server_name(const char* name, StunAddr4* out) {
    if (!name || !out) return 0;
    char host[512];
    snprintf(host, sizeof(host), "%s", name);
    uint16_t port = STUN_DEFAULT_PORT;
    char* colon = strchr(host, ':');
    if (colon) {
        *colon = 0;
        const char* p = colon + 1;
        const char* end = p + strlen(p);
        unsigned long value = 0;
        auto [stop, error] = std::from_chars(p, end, value);
        if (stop != p && stop == end) {
            if (error != std::errc() || value < 1024 || value > 65534) return 0;
            port = static_cast<uint16_t>(value);
        }
        // Trailing characters after the digits leave the default port.
    }
    uint32_t addr = 0;
    if (isdigit(static_cast<unsigned char>(host[0]))) {
        struct in_addr in {};
        if (inet_pton(AF_INET, host, &in) != 1) return 0;
        addr = ntohl(in.s_addr);
    } else {
        struct addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        struct addrinfo* res = nullptr;
        int rc = getaddrinfo(host, nullptr, &hints, &res);
        if (rc != 0 || !res) {
            fprintf(stderr, "error was %d\n", rc);
            if (res) freeaddrinfo(res);
            return 0;
        }
        addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(res);
    }
    out->addr = addr;
    out->port = port;
    return 1;
}

int STUN_send_test(int fd, const StunAddr4* dest, int testNum, int verbose, uint8_t idOut[STUN_TID_SIZE],
                   const StunDetectOptions* opts) {
    int changeIp = 0;
    int changePort = 0;
    switch (testNum) {
        case STUN_TEST_I:
        case STUN_TEST_I2:
        case STUN_TEST_HAIRPIN:
            break;
        case STUN_TEST_II:
        case 4:
            changeIp = 1;
            break;
        case STUN_TEST_III:
            changePort = 1;
            break;
        default:
            if (verbose) fprintf(stderr, "Test %d is unknown\n", testNum);
            break;
    }
    StunMessage req;
    STUN_build_request_simple(&req, nullptr, changePort, changeIp, static_cast<unsigned>(testNum) & 0xFF);
    if (idOut) memcpy(idOut, req.header.id, STUN_TID_SIZE);
    char buf[STUN_MAX_DATAGRAM];
    int len = STUN_encode_message(&req, buf, sizeof(buf), nullptr, verbose);
    int sent = len > 0 && dest && STUN_send_to(fd, buf, len, dest->addr, dest->port);
    if (verbose) {
        char text[STUN_ADDR_TEXT_SIZE] = "?";
        if (dest) STUN_addr_text(dest, text);
        fprintf(stdout, "About to send test %d (%d bytes) to %s: %s\n", testNum, len, text, sent ? "sent" : "failed");
    }
    StunDetectOptions defaults;
    if (!opts) {
        STUN_detect_options_default(&defaults);
        opts = &defaults;
    }
    pauseAfterSend(opts->sendPauseMs);
    return sent;
}

int STUN_nat_type_from_verdict(int verdict, int hairpin) {
    int type;
    switch (verdict) {
        case STUN_VERDICT_OPEN: type = P2P_NAT_TYPE_OPEN; break;
        case STUN_VERDICT_BLOCKED: type = P2P_NAT_TYPE_BLOCKED; break;
        case STUN_VERDICT_INDEPENDENT_FILTER: type = P2P_NAT_TYPE_INDEPENDENT_FILTER; break;
        case STUN_VERDICT_ADDRESS_FILTER: type = P2P_NAT_TYPE_ADDRESS_FILTER; break;
        case STUN_VERDICT_PORT_FILTER: type = P2P_NAT_TYPE_PORT_FILTER; break;
        case STUN_VERDICT_DEPENDENT_MAPPING: type = P2P_NAT_TYPE_DEPENDENT_MAPPING; break;
        case STUN_VERDICT_FIREWALL: type = P2P_NAT_TYPE_FIREWALL; break;
        default: return P2P_NAT_TYPE_FAILED;
    }
    return hairpin ? type + P2P_NAT_TYPE_HAIRPIN : type;
}

namespace {

// One detection: its two sockets, the tests sent and what answered them.
struct Detection {
    const StunAddr4& server;
    const StunDetectOptions& opts;
    int verbose;
    int* preservePort;
    StunAddr4* mappedOut;
    int fd[2] = {-1, -1};
    int port1 = 0;
    bool respTestI = false, respTestI2 = false, respTestII = false, respTestIII = false, respTestHairpin = false;
    bool mappedIpSame = false;
    StunAddr4 testI2dest{0, 0};
    StunAddr4 testImappedAddr{0, 0};
    StunAddr4 changed{0, 0};
    bool haveChanged = false;
    SentLog sent;
    int count = 0;
    // Each round of waiting ends at a deadline: datagrams that answer nothing
    // of ours do not stretch it.
    long long roundEnd = 0;

    Detection(const StunAddr4& serverIn, const StunDetectOptions& optsIn, int verboseIn, int* preservePortOut,
              StunAddr4* mappedAddrOut)
        : server(serverIn), opts(optsIn), verbose(verboseIn), preservePort(preservePortOut), mappedOut(mappedAddrOut) {}

    void sendTest(int socketIndex, const StunAddr4& dest, int test) {
        uint8_t id[STUN_TID_SIZE];
        STUN_send_test(fd[socketIndex], &dest, test, verbose, id, &opts);
        sent.add(id, test, socketIndex, dest);
    }

    // A round: every test not answered yet, once more.
    void sendRound() {
        ++count;
        roundEnd = monotonicMs() + opts.waitMs;
        if (!respTestI) sendTest(0, server, STUN_TEST_I);
        if (respTestI && !respTestI2 && testI2dest.addr != 0 && testI2dest.port != 0) sendTest(0, testI2dest, STUN_TEST_I2);
        if (!respTestII) sendTest(1, server, STUN_TEST_II);
        if (!respTestIII) sendTest(1, server, STUN_TEST_III);
        if (respTestI && !respTestHairpin && testImappedAddr.addr != 0 && testImappedAddr.port != 0)
            sendTest(0, testImappedAddr, STUN_TEST_HAIRPIN);
    }

    void takeTestI(const StunMessage& resp) {
        // An answer without a usable mapped address says nothing about us.
        if (!resp.hasMappedAddress || resp.mappedAddress.addr == 0) return;
        if (!respTestI) {
            testImappedAddr = resp.mappedAddress;
            if (preservePort) *preservePort = resp.mappedAddress.port == port1;
            // Test I(2) only means something at another IP of the server: at
            // the asked address it sees test I's mapping even behind a
            // symmetric NAT. Without one it is not sent (dependent mapping).
            testI2dest =
                resp.hasChangedAddress && resp.changedAddress.addr != server.addr ? resp.changedAddress : StunAddr4{0, 0};
            haveChanged = resp.hasChangedAddress && resp.changedAddress.addr != 0 && resp.changedAddress.port != 0;
            if (haveChanged) changed = resp.changedAddress;
            if (mappedOut) *mappedOut = resp.mappedAddress;
            count = 0;
            roundEnd = monotonicMs() + opts.firstWaitMs;
        }
        respTestI = true;
    }

    void takeAnswer(int test, const StunMessage& resp) {
        switch (test) {
            case STUN_TEST_I: takeTestI(resp); break;
            case STUN_TEST_II: respTestII = true; break;
            case STUN_TEST_III: respTestIII = true; break;
            case STUN_TEST_I2:
                if (!resp.hasMappedAddress) break;
                if (!respTestI2) mappedIpSame = sameAddr(resp.mappedAddress, testImappedAddr);
                respTestI2 = true;
                break;
            case STUN_TEST_HAIRPIN: respTestHairpin = true; break;
            default: break;
        }
    }

    // One datagram on socket i; it counts only when it answers a test of ours.
    void receive(int i) {
        char buf[STUN_MAX_DATAGRAM];
        struct sockaddr_in from {};
        socklen_t fromLen = sizeof(from);
        ssize_t n = recvfrom(fd[i], buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) return;  // ICMP errors and the like
        StunMessage resp;
        if (!STUN_parse_message(buf, static_cast<unsigned>(n), &resp, verbose)) return;
        // Only a whole transaction id of ours, on the socket that sent it and
        // from where its answer belongs, counts: a guessed first byte or a
        // datagram from elsewhere must not change the verdict.
        const SentTest* t = sent.find(resp.header.id);
        StunAddr4 src{ntohs(from.sin_port), ntohl(from.sin_addr.s_addr)};
        if (!t || t->socketIndex != i || !answerSourceFits(*t, src, haveChanged ? &changed : nullptr)) {
            if (verbose) fprintf(stderr, "ignoring a datagram that answers no request of ours\n");
            return;
        }
        // Only a binding response answers a test; an error response (such as
        // 420 for a CHANGE-REQUEST the server does not know) says nothing about
        // our mapping or filter. The hairpin test's "answer" is its own
        // request, come back through the NAT.
        const unsigned expected = t->test == STUN_TEST_HAIRPIN ? STUN_BINDING_REQUEST : STUN_BINDING_RESPONSE;
        if (resp.header.type != expected) {
            if (verbose) fprintf(stderr, "ignoring a STUN message of type 0x%04x\n", resp.header.type);
            return;
        }
        takeAnswer(t->test, resp);
    }

    // Rounds of tests and answers until three rounds pass unanswered; false
    // when waiting fails.
    bool run() {
        roundEnd = monotonicMs() + opts.firstWaitMs;
        while (count < 3) {
            struct pollfd fds[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
            long long left = roundEnd - monotonicMs();
            int rc = poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
            if (rc < 0) {
                if (errno == EINTR) continue;
                if (verbose) fprintf(stderr, "Error in select: %d\n", errno);
                return false;
            }
            if (rc == 0 || monotonicMs() >= roundEnd) {
                if (monotonicMs() < roundEnd) continue;
                sendRound();
                if (rc == 0) continue;
            }
            for (int i = 0; i < 2; ++i)
                if (fds[i].revents & (POLLIN | POLLERR)) receive(i);
        }
        return true;
    }

    // The verdict from the answers; the server hears it on its feedback port.
    int decide(int* hairpin) {
        // We own the mapped address exactly when no NAT stands between us and the server.
        bool isNat = true;
        if (respTestI) {
            int probe = STUN_open_port(0, testImappedAddr.addr, 0, 1, 0);
            if (probe >= 0) {
                isNat = false;
                close(probe);
            }
        }
        if (verbose) {
            fprintf(stdout, "test I = %d\ntest II = %d\ntest III = %d\ntest I(2) = %d\nis nat = %d\n"
                    "mapped IP same = %d\nhairpin = %d\npreserve port = %d\n",
                    respTestI, respTestII, respTestIII, respTestI2, isNat, mappedIpSame, respTestHairpin,
                    preservePort ? *preservePort : 0);
        }
        int verdict;
        if (!respTestI)
            verdict = STUN_VERDICT_BLOCKED;
        else if (!isNat)
            verdict = respTestII ? STUN_VERDICT_OPEN : STUN_VERDICT_FIREWALL;
        else if (mappedIpSame)
            verdict = respTestII    ? STUN_VERDICT_INDEPENDENT_FILTER
                      : respTestIII ? STUN_VERDICT_ADDRESS_FILTER
                                    : STUN_VERDICT_PORT_FILTER;
        else
            verdict = STUN_VERDICT_DEPENDENT_MAPPING;
        if (hairpin) *hairpin = respTestHairpin;

        char feedback[32];
        int len = snprintf(feedback, sizeof(feedback), "%d,feedback yo", verdict);
        STUN_send_to(fd[0], feedback, len, server.addr, static_cast<uint16_t>(opts.feedbackPort));
        return verdict;
    }
};

}  // namespace

int STUN_nat_type_detect(const StunAddr4* server, int verbose, int* preservePort, int* hairpin, uint16_t port,
                         StunAddr4* mappedOut, const StunDetectOptions* optsIn) {
    if (preservePort) *preservePort = 0;
    if (hairpin) *hairpin = 0;
    if (mappedOut) *mappedOut = StunAddr4{0, 0};
    if (!server) return STUN_VERDICT_FAILURE;
    StunDetectOptions opts;
    if (optsIn)
        opts = *optsIn;
    else
        STUN_detect_options_default(&opts);

    if (port == 0) port = randomDetectPort();
    Detection d(*server, opts, verbose, preservePort, mappedOut);
    d.fd[0] = STUN_open_port(port, 0, 1, opts.maxPortTries, verbose);
    if (d.fd[0] >= 0) d.fd[1] = STUN_open_port(port + 1, 0, 1, opts.maxPortTries, verbose);
    if (d.fd[0] < 0 || d.fd[1] < 0) {
        if (verbose) fprintf(stderr, "Some problem opening port/interface to send on\n");
        closeFd(d.fd[0]);
        closeFd(d.fd[1]);
        return STUN_VERDICT_FAILURE;
    }
    d.port1 = localPort(d.fd[0]);
    d.testI2dest = *server;
    int verdict = d.run() ? d.decide(hairpin) : STUN_VERDICT_FAILURE;
    closeFd(d.fd[0]);
    closeFd(d.fd[1]);
    return verdict;
}

int STUN_get_nat_type(const char* server, int verbose, const StunDetectOptions* opts) {
    if (!server) {
        if (verbose) fprintf(stderr, "servername == NULL\n");
        return P2P_NAT_TYPE_FAILED;
    }
    if (STUN_init_winsock() != 0) return P2P_NAT_TYPE_FAILED;
    StunAddr4 addr{0, 0};
    if (!STUN_parse_server_name(server, &addr)) {
        if (verbose) fprintf(stderr, "%s is not a valid host name\n", server);
        return P2P_NAT_TYPE_FAILED;
    }
    if (addr.addr == 0) return P2P_NAT_TYPE_FAILED;
    int hairpin = 0;
    int preservePort = 0;
    int verdict = STUN_nat_type_detect(&addr, verbose, &preservePort, &hairpin, randomDetectPort(), nullptr, opts);
    return STUN_nat_type_from_verdict(verdict, hairpin);
}

}  // extern "C"
