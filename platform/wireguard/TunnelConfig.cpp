/*
 * Parses tunnel configuration text into a TunnelConfig and writes one back out in two forms: CRLF
 * config text, and LF setconf text that leaves out Address, DNS and MTU and may add an FwMark.
 * parseTunnelConfig cuts the text into lines, strips comments and blanks, and passes each line to
 * one ConfigReader. The reader tracks the current section and the single-valued keys already used
 * in it, stores each checked value, and finish then applies the rules for the whole file. isKey,
 * isIpAddress, isHostName, parseCidr and parseEndpoint check values before they are stored.
 * coversWholeFamily tells whether a set of ranges takes all of IPv4 or all of IPv6.
 */
#include "platform/wireguard/TunnelConfig.h"
#include "platform/TextChecks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace platform::wireguard {
namespace {

// Index in the standard base64 alphabet, 0 to 63; -1 for anything else, the '=' pad included.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Only spaces and tabs are removed, so a '\r' survives here; the line reader strips it before
// calling this.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}


// Decimal digits only, within [lo, hi].
std::optional<int> parseNumber(std::string_view s, int lo, int hi) {
    // The six-character cap stops long input before conversion. from_chars accepts a leading '-',
    // so the digit check below is what refuses "-0", which would otherwise pass as 0 in [0,
    // 65535]. Leading zeros are allowed: "0080" gives 80.
    if (s.empty() || s.size() > 6) return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return v;
}

// bytes must hold 4 bytes when family is 4 and 16 otherwise; any family but 4 is shown as IPv6.
// The zeroed buffer gives "" if inet_ntop fails.
std::string formatAddress(int family, const unsigned char* bytes) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(family == 4 ? AF_INET : AF_INET6, bytes, buf, sizeof buf);
    return buf;
}

}  // namespace

// 32 bytes in base64 take 44 characters: 43 carrying data and one '=' pad. A second '=' at index
// 42 fails, because base64Value gives -1 for it.
bool isKey(std::string_view text) {
    if (text.size() != 44 || text[43] != '=') return false;
    for (size_t i = 0; i < 43; ++i)
        if (base64Value(text[i]) < 0) return false;
    // 32 bytes leave the last character's two low bits unused: they must be zero.
    return (base64Value(text[42]) & 3) == 0;
}

// The copy gives inet_pton the NUL-terminated string it needs. The 16-byte buffer holds either
// family, and text this long or longer cannot be an address.
bool isIpAddress(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    std::string s(text);
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// One trailing dot is dropped before the labels are checked: "vpn.example." gives the labels "vpn"
// and "example". "a..b", a lone "." and names with '_' all fail. The loop ends when start passes
// the end.
bool isHostName(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    if (text.back() == '.') text.remove_suffix(1);
    size_t start = 0;
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) dot = text.size();
        auto label = text.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        start = dot + 1;
    }
    // A name of digits and dots only would be a mistyped address.
    return !std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

// 15 characters fits the Linux interface name limit of 16 bytes with its terminator. "." and ".."
// are refused even though '.' is an allowed character.
bool isInterfaceName(std::string_view text) {
    if (text.empty() || text.size() > 15 || text == "." || text == "..") return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '=' || c == '+' || c == '.' || c == '-';
    });
}

std::string Cidr::address() const { return formatAddress(family, bytes); }

std::string Cidr::text() const { return address() + "/" + std::to_string(prefix); }

std::string Cidr::network() const {
    unsigned char masked[16] = {};
    int len = family == 4 ? 4 : 16;
    for (int i = 0; i < len; ++i) {
        int bits = std::clamp(prefix - i * 8, 0, 8);
        masked[i] = static_cast<unsigned char>(bytes[i] & (bits == 0 ? 0 : 0xff << (8 - bits)));
    }
    return formatAddress(family, masked) + "/" + std::to_string(prefix);
}

std::optional<Cidr> parseCidr(std::string_view text) {
    auto slash = text.find('/');
    std::string addr(text.substr(0, slash));
    if (addr.empty() || addr.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    Cidr c;
    if (inet_pton(AF_INET, addr.c_str(), c.bytes) == 1) {
        c.family = 4;
    } else if (inet_pton(AF_INET6, addr.c_str(), c.bytes) == 1) {
        c.family = 6;
    } else {
        return std::nullopt;
    }
    int maxPrefix = c.family == 4 ? 32 : 128;
    if (slash == std::string_view::npos) {
        c.prefix = maxPrefix;
    } else {
        auto p = parseNumber(text.substr(slash + 1), 0, maxPrefix);
        if (!p) return std::nullopt;
        c.prefix = *p;
    }
    return c;
}

// Blank text gives no items. An empty piece still gives an empty item: "a,,b" and "a," both do.
// Callers then refuse it, since parseCidr and isIpAddress fail on "".
std::vector<std::string> splitList(std::string_view text) {
    std::vector<std::string> items;
    if (trim(text).empty()) return items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // When no comma is left, a length of npos takes the rest of the text.
        items.emplace_back(trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

std::string Endpoint::text() const {
    // Any host with ':' is an IPv6 literal, so it is bracketed to keep the port's colon apart:
    // "[fd00::1]:51820".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// A bracketed host must be an IPv6 literal followed directly by "]:" and a port. An unbracketed
// one is split at the last colon, and any other colon in it is refused. "[::1]:" fails on its
// empty port.
std::optional<Endpoint> parseEndpoint(std::string_view text) {
    Endpoint e;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        e.host = std::string(text.substr(1, close - 1));
        std::string h = e.host;
        unsigned char buf[16];
        if (h.size() >= INET6_ADDRSTRLEN || inet_pton(AF_INET6, h.c_str(), buf) != 1) return std::nullopt;
        portText = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        e.host = std::string(text.substr(0, colon));
        if (e.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
        if (!isIpAddress(e.host) && !isHostName(e.host)) return std::nullopt;
        portText = text.substr(colon + 1);
    }
    auto port = parseNumber(portText, 1, 65535);
    if (!port) return std::nullopt;
    e.port = *port;
    return e;
}

namespace {

// The reader's state across lines; each step gives an error text, or "" when the line is taken.
struct ConfigReader {
    TunnelConfig cfg;
    // Starts at None, so a key line before any header is refused.
    enum { None, Interface, Peer } section = None;
    // Counts [Interface] headers, so a second one is refused and finish can require one.
    int interfaces = 0;
    std::vector<std::string> seen;  // single-valued keys of the current section

    std::string sectionLine(std::string_view line);
    std::string keyLine(std::string_view line);
    std::string interfaceValue(const std::string& key, std::string_view value);
    std::string peerValue(const std::string& key, std::string_view value);
    std::string finish() const;
};

// Header names are case-insensitive, but "[ Peer ]" with inner spaces is unknown. Each [Peer]
// appends a new PeerSection that the following keys fill. Clearing seen lets single-valued keys
// appear again in the next section.
std::string ConfigReader::sectionLine(std::string_view line) {
    std::string name = lower(line);
    if (name == "[interface]") {
        if (++interfaces > 1) return "second [Interface] section";
        section = Interface;
    } else if (name == "[peer]") {
        section = Peer;
        cfg.peers.emplace_back();
    } else {
        return "unknown section";
    }
    seen.clear();
    return "";
}

std::string ConfigReader::keyLine(std::string_view line) {
    // The split is at the first '=', so a base64 value ending in '=' stays whole in value.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return "line without '='";
    std::string key = lower(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    // This check comes after the '=' check, so a line with no '=' reports that first even outside
    // a section.
    if (section == None) return "key outside a section";
    // Ignored keys are only noted and never go into seen, so repeating them never fails.
    if (key == "preup" || key == "postup" || key == "predown" || key == "postdown" || key == "saveconfig" ||
        key == "table") {
        cfg.notes.push_back("ignoring " + std::string(trim(line.substr(0, eq))) +
                            ": commands and settings of that kind are not applied");
        return "";
    }
    // These keys may repeat, and each line adds to the same list.
    bool multi = key == "address" || key == "dns" || key == "allowedips";
    if (!multi) {
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return "repeated key " + key;
        seen.push_back(key);
    }
    return section == Interface ? interfaceValue(key, value) : peerValue(key, value);
}

// ListenPort 0 is accepted. DNS entries that are addresses become servers and names become
// domains, each list keeping its own order. An error partway through a list leaves earlier items
// in cfg, but the parse then returns without the config.
std::string ConfigReader::interfaceValue(const std::string& key, std::string_view value) {
    if (key == "privatekey") {
        if (!isKey(value)) return "PrivateKey is not a valid key";
        cfg.privateKey = value;
    } else if (key == "listenport") {
        auto p = parseNumber(value, 0, 65535);
        if (!p) return "ListenPort is not a port number";
        cfg.listenPort = *p;
    } else if (key == "address") {
        for (const auto& item : splitList(value)) {
            auto c = parseCidr(item);
            if (!c) return "Address entry does not parse";
            cfg.addresses.push_back(*c);
        }
    } else if (key == "dns") {
        for (const auto& item : splitList(value)) {
            if (isIpAddress(item))
                cfg.dnsServers.push_back(item);
            else if (isHostName(item))
                cfg.dnsDomains.push_back(item);
            else
                return "DNS entry is neither an address nor a host name";
        }
    } else if (key == "mtu") {
        auto m = parseNumber(value, 576, 65535);
        if (!m) return "MTU out of range";
        cfg.mtu = *m;
    } else {
        return "unknown key in [Interface]";
    }
    return "";
}

std::string ConfigReader::peerValue(const std::string& key, std::string_view value) {
    // back() is safe because sectionLine has added a peer whenever section is Peer.
    PeerSection& peer = cfg.peers.back();
    if (key == "publickey") {
        if (!isKey(value)) return "PublicKey is not a valid key";
        peer.publicKey = value;
    } else if (key == "presharedkey") {
        if (!isKey(value)) return "PresharedKey is not a valid key";
        peer.presharedKey = value;
    } else if (key == "endpoint") {
        auto e = parseEndpoint(value);
        if (!e) return "Endpoint is not host:port";
        peer.endpoint = *e;
    } else if (key == "allowedips") {
        for (const auto& item : splitList(value)) {
            auto c = parseCidr(item);
            if (!c) return "AllowedIPs entry does not parse";
            peer.allowedIPs.push_back(*c);
        }
    } else if (key == "persistentkeepalive") {
        // "off" is stored as 0, which both writers leave out.
        auto k = value == "off" ? std::optional<int>(0) : parseNumber(value, 0, 65535);
        if (!k) return "PersistentKeepalive out of range";
        peer.persistentKeepalive = *k;
    } else {
        return "unknown key in [Peer]";
    }
    return "";
}

// What the whole file must hold.
std::string ConfigReader::finish() const {
    // A file with no peers passes; only a peer without PublicKey is refused.
    if (interfaces == 0) return "no [Interface] section";
    if (cfg.privateKey.empty()) return "no PrivateKey";
    for (const auto& peer : cfg.peers)
        if (peer.publicKey.empty()) return "a [Peer] without PublicKey";
    return "";
}

}  // namespace

// Setting start past the end makes the loop also read a last line with no '\n'. Text ending in
// '\n' adds one empty line, which is skipped. A '#' anywhere starts a comment, so no value can
// contain '#'.
ParseResult parseTunnelConfig(std::string_view text) {
    ParseResult result;
    ConfigReader reader;
    size_t lineNo = 0;
    // Returns a copy of result with only error set; config stays empty. The message is prefixed
    // "line N: ".
    auto fail = [&](const std::string& why) {
        result.error = "line " + std::to_string(lineNo) + ": " + why;
        return result;
    };
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        // Runs after the '\r', the comment and the outer blanks are removed, so those never
        // trigger it.
        if (hasControlCharacter(line)) return fail("control character");
        std::string error = line.front() == '[' ? reader.sectionLine(line) : reader.keyLine(line);
        if (!error.empty()) return fail(error);
    }
    lineNo = 0;
    if (auto error = reader.finish(); !error.empty()) return fail(error);
    result.config = std::move(reader.cfg);
    return result;
}

namespace {

template <typename Item, typename Text>
std::string joinItems(const std::vector<Item>& items, Text text) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + text(item);
    return out;
}

}  // namespace

// Lines end in CRLF. All DNS servers are written before all domains, so any mix of the two in the
// read file is not kept. MTU 0 and keepalive 0 are left out, but a ListenPort that is set is
// written even when it is 0.
std::string writeTunnelConfig(const TunnelConfig& config) {
    const auto cidrs = [](const std::vector<Cidr>& list) { return joinItems(list, [](const Cidr& c) { return c.text(); }); };
    const auto same = [](const std::string& s) { return s; };
    std::string out = "[Interface]\r\nPrivateKey = " + config.privateKey + "\r\n";
    if (config.listenPort) out += "ListenPort = " + std::to_string(*config.listenPort) + "\r\n";
    if (!config.addresses.empty()) out += "Address = " + cidrs(config.addresses) + "\r\n";
    if (!config.dnsServers.empty() || !config.dnsDomains.empty()) {
        std::vector<std::string> dns = config.dnsServers;
        dns.insert(dns.end(), config.dnsDomains.begin(), config.dnsDomains.end());
        out += "DNS = " + joinItems(dns, same) + "\r\n";
    }
    if (config.mtu > 0) out += "MTU = " + std::to_string(config.mtu) + "\r\n";
    for (const auto& peer : config.peers) {
        out += "\r\n[Peer]\r\nPublicKey = " + peer.publicKey + "\r\n";
        if (!peer.presharedKey.empty()) out += "PresharedKey = " + peer.presharedKey + "\r\n";
        if (peer.endpoint) out += "Endpoint = " + peer.endpoint->text() + "\r\n";
        if (!peer.allowedIPs.empty()) out += "AllowedIPs = " + cidrs(peer.allowedIPs) + "\r\n";
        if (peer.persistentKeepalive > 0)
            out += "PersistentKeepalive = " + std::to_string(peer.persistentKeepalive) + "\r\n";
    }
    return out;
}

// LF lines holding only the keys wg's setconf reads, plus FwMark when a mark is given. Address,
// DNS and MTU are left out.
std::string buildSetconfText(const TunnelConfig& config, std::optional<uint32_t> fwmark) {
    std::string out = "[Interface]\nPrivateKey = " + config.privateKey + "\n";
    if (config.listenPort) out += "ListenPort = " + std::to_string(*config.listenPort) + "\n";
    if (fwmark) out += "FwMark = " + std::to_string(*fwmark) + "\n";
    for (const auto& peer : config.peers) {
        out += "\n[Peer]\nPublicKey = " + peer.publicKey + "\n";
        if (!peer.presharedKey.empty()) out += "PresharedKey = " + peer.presharedKey + "\n";
        if (peer.endpoint) out += "Endpoint = " + peer.endpoint->text() + "\n";
        if (!peer.allowedIPs.empty()) {
            out += "AllowedIPs = ";
            for (size_t i = 0; i < peer.allowedIPs.size(); ++i)
                out += (i ? ", " : "") + peer.allowedIPs[i].text();
            out += "\n";
        }
        if (peer.persistentKeepalive > 0)
            out += "PersistentKeepalive = " + std::to_string(peer.persistentKeepalive) + "\n";
    }
    return out;
}

bool coversWholeFamily(const std::vector<Cidr>& allowed, int family) {
    bool low = false, high = false;
    for (const auto& c : allowed) {
        if (c.family != family) continue;
        if (c.prefix == 0) return true;
        if (c.prefix == 1) ((c.bytes[0] & 0x80) ? high : low) = true;
    }
    return low && high;
}

}  // namespace platform::wireguard
