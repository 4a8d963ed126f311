#pragma once
// The tunnel configuration: one record, the file that carries it from the
// service to the tunnel program ("[Interface]"/"[Peer]" with "Key = Value"
// lines, CR LF line ends) and its reader. Only what the tunnel needs is
// accepted; hook keys are ignored and never run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::wireguard {

// A key as `wg` takes it: 44 characters of Base64 encoding exactly 32 bytes.
bool isKey(std::string_view text);
// An IPv4 or IPv6 address literal.
bool isIpAddress(std::string_view text);
// A DNS host name: dot-separated labels of letters, digits and '-', at most 253 characters.
bool isHostName(std::string_view text);
// An interface name the kernel takes: 1 to 15 of [A-Za-z0-9_=+.-], not "." or "..".
bool isInterfaceName(std::string_view text);

struct Cidr {
    int family = 0;  // 4 or 6
    unsigned char bytes[16] = {};
    int prefix = 0;
    std::string address() const;  // the address as written
    std::string text() const;     // address/prefix
    std::string network() const;  // the masked network/prefix, as routes need it
    bool operator==(const Cidr&) const = default;
};
// "addr/prefix" or a bare address (full-length prefix); nullopt when it does not parse.
std::optional<Cidr> parseCidr(std::string_view text);

// Splits a comma-separated list, trimming blanks around items; "" gives no items.
std::vector<std::string> splitList(std::string_view text);

struct Endpoint {
    std::string host;  // IPv4, host name, or IPv6 without brackets
    int port = 0;
    std::string text() const;  // host:port with IPv6 in brackets
    bool operator==(const Endpoint&) const = default;
};
// "host:port" or "[v6]:port", port 1..65535.
std::optional<Endpoint> parseEndpoint(std::string_view text);

struct PeerSection {
    std::string publicKey;
    std::string presharedKey;
    std::optional<Endpoint> endpoint;
    std::vector<Cidr> allowedIPs;
    int persistentKeepalive = 0;
    bool operator==(const PeerSection&) const = default;
};

struct TunnelConfig {
    std::string privateKey;
    std::optional<int> listenPort;
    std::vector<Cidr> addresses;
    std::vector<std::string> dnsServers;  // IP addresses
    std::vector<std::string> dnsDomains;  // host names in the DNS line: search domains
    int mtu = 0;                          // 0: the interface's default
    std::vector<PeerSection> peers;
    std::vector<std::string> notes;       // keys that were ignored, one message each; never written
    bool operator==(const TunnelConfig&) const = default;
};

struct [[nodiscard]] ParseResult {
    std::optional<TunnelConfig> config;
    std::string error;  // set when config is empty; never quotes a key
};
ParseResult parseTunnelConfig(std::string_view text);

// The file text of `config`, CR LF line ends: the keys the reader takes, in
// the reader's order, each list on one line. For a record the reader gave,
// parseTunnelConfig(writeTunnelConfig(c)) gives c again (notes aside).
std::string writeTunnelConfig(const TunnelConfig& config);

// The part `wg setconf` takes: keys, listen port, firewall mark and peers.
std::string buildSetconfText(const TunnelConfig& config, std::optional<uint32_t> fwmark);

// True when the allowed addresses of the given family (4 or 6) cover the whole
// address space: a /0, or both /1 halves.
bool coversWholeFamily(const std::vector<Cidr>& allowed, int family);

}  // namespace platform::wireguard
