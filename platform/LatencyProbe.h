#pragma once
// Round-trip time to an IPv4 host by one ICMP echo. The real prober sends on a
// raw ICMP socket (root or CAP_NET_RAW) and takes only the echo reply that
// carries its own identifier and sequence number from the probed address.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct [[nodiscard]] EchoOutcome {
    enum class Kind {
        Reply,       // roundTripMs holds the time
        OpenFailed,  // no ICMP socket; error holds errno
        NoReply,     // send failed or nothing came back in time; error holds errno (ETIMEDOUT for no answer)
    };
    Kind kind = Kind::NoReply;
    int roundTripMs = -1;
    int error = 0;
};

class LatencyProber {
public:
    virtual ~LatencyProber() = default;
    // The first IPv4 address of a host name, nullopt when it does not resolve.
    virtual std::optional<in_addr> resolveIpv4(const std::string& host) = 0;
    // One echo request (32 bytes of payload) to `address`, waiting at most `timeout`.
    virtual EchoOutcome echo(in_addr address, std::chrono::milliseconds timeout) = 0;
};

class IcmpLatencyProber final : public LatencyProber {
public:
    std::optional<in_addr> resolveIpv4(const std::string& host) override;
    EchoOutcome echo(in_addr address, std::chrono::milliseconds timeout) override;

private:
    // The probes of one prober differ by sequence number (the identifier is the process's).
    std::atomic<uint16_t> nextSequence_{1};
};

// The dotted form of an IPv4 address; nullopt for anything else.
std::optional<in_addr> parseDottedIpv4(const std::string& text);

}  // namespace platform
