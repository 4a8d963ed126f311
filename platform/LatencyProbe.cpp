/*
 * Sends one ICMP echo request on a raw socket and waits with poll for the matching reply, timing
 * the round trip on the steady clock. Socket closes the descriptor on every return path of echo.
 * checksum fills the header's checksum over the whole packet. parseDottedIpv4 and resolveIpv4 turn
 * text or a host name into the in_addr that echo takes. A reply counts only when its type,
 * identifier, sequence number and source address all match the request.
 */
#include "platform/LatencyProbe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The packet is the ICMP header followed by these 32 bytes; the text fills the start of the
// payload without its NUL, and the rest stays zero.
constexpr size_t kPayloadSize = 32;
constexpr char kPayloadText[] = "Data Buffer";

// Adds the data as big-endian 16-bit words, with an odd last byte as a high byte, then folds the
// carries back in and complements the sum. For example, a sum of 0x12345 folds to 0x2345 + 0x1 =
// 0x2346.
uint16_t checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2) sum += static_cast<uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The words were built as big-endian values, so htons stores the result back in network byte
    // order.
    return htons(static_cast<uint16_t>(~sum));
}

// Owns one descriptor and closes it when destroyed; copying is deleted so that no descriptor is
// closed twice. A negative value holds nothing.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<in_addr> parseDottedIpv4(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return a;
}

// Only the first IPv4 address is taken. The socket type and protocol are fixed so that each
// address is listed once rather than once per socket type. sin_addr is copied out before the list
// is freed.
std::optional<in_addr> IcmpLatencyProber::resolveIpv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
    in_addr a = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
    return a;
}

EchoOutcome IcmpLatencyProber::echo(in_addr address, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    EchoOutcome result;
    // Opening fails without the privilege for raw sockets; that case alone reports OpenFailed, and
    // every later failure reports NoReply.
    Socket sock(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (sock.get() < 0) {
        result.kind = EchoOutcome::Kind::OpenFailed;
        result.error = errno;
        return result;
    }
    // Only echo replies reach this socket, not the traffic of every other ICMP type.
    // (ICMP_FILTER of <linux/icmp.h>, whose header clashes with <netinet/ip_icmp.h>.)
    constexpr int kIcmpFilter = 1;
    // Each set bit drops that ICMP type, so every type but echo reply is dropped. The setsockopt
    // result is ignored: without the filter, other traffic still arrives and the match test below
    // discards it.
    uint32_t filter = ~(1u << ICMP_ECHOREPLY);
    setsockopt(sock.get(), SOL_RAW, kIcmpFilter, &filter, sizeof filter);

    // The pid is cut to 16 bits, so two processes can share an identifier; the sequence number and
    // source address are also checked.
    const uint16_t id = static_cast<uint16_t>(getpid());
    // The atomic counter gives concurrent echoes on one prober distinct numbers; it wraps from
    // 65535 to 0.
    const uint16_t sequence = nextSequence_.fetch_add(1);
    uint8_t packet[sizeof(icmphdr) + kPayloadSize] = {};
    auto* header = reinterpret_cast<icmphdr*>(packet);
    header->type = ICMP_ECHO;
    header->code = 0;
    header->un.echo.id = htons(id);
    header->un.echo.sequence = htons(sequence);
    std::memcpy(packet + sizeof(icmphdr), kPayloadText, sizeof kPayloadText - 1);
    // Computed last, while the checksum field is still zero from the zeroed packet.
    header->checksum = checksum(packet, sizeof packet);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    // The deadline is fixed once, so retries after EINTR and stray replies never lengthen the
    // wait.
    const auto sent = Clock::now();
    const auto deadline = sent + timeout;
    if (sendto(sock.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        result.error = errno;
        return result;
    }
    for (;;) {
        // Rounding up turns a 0.4 ms remainder into a 1 ms poll rather than a 0 ms one that would
        // spin.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{sock.get(), POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            result.error = errno;
            return result;
        }
        if (ready == 0) continue;  // the loop head checks the deadline
        // A longer datagram is cut to this size; the headers that are checked lie at its start.
        uint8_t buffer[1500];
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        ssize_t n = recvfrom(sock.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        auto arrived = Clock::now();
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            result.error = errno;
            return result;
        }
        // A raw socket hands over the IP header too.
        if (static_cast<size_t>(n) < sizeof(iphdr)) continue;
        // ihl counts 32-bit words: 5 gives 20 bytes, and 15 (with options) gives 60. The next test
        // rejects an ihl below 5 and a datagram too short to hold an ICMP header after it.
        size_t ipLength = static_cast<size_t>(reinterpret_cast<const iphdr*>(buffer)->ihl) * 4;
        if (ipLength < sizeof(iphdr) || static_cast<size_t>(n) < ipLength + sizeof(icmphdr)) continue;
        const auto* reply = reinterpret_cast<const icmphdr*>(buffer + ipLength);
        // A reply to another probe or process, or from another host, is skipped, and waiting goes
        // on until the deadline.
        if (reply->type != ICMP_ECHOREPLY || ntohs(reply->un.echo.id) != id ||
            ntohs(reply->un.echo.sequence) != sequence || from.sin_addr.s_addr != address.s_addr)
            continue;
        result.kind = EchoOutcome::Kind::Reply;
        // Truncated to whole milliseconds, so a reply in 0.7 ms reports 0.
        result.roundTripMs =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(arrived - sent).count());
        return result;
    }
    // The kind stays NoReply, the default.
    result.error = ETIMEDOUT;
    return result;
}

}  // namespace platform
