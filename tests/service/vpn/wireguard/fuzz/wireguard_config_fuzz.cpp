// libFuzzer target for the tunnel configuration (built by
// scripts/checks.d/wireguard-config-fuzz.sh): the text the service writes from
// the cloud's values, and the reader of the tunnel program that takes it.
// Beyond "no crash": values the service accepts give a record whose file the
// reader takes, with exactly those values and nothing more (no value adds a
// line or a key); for any record the reader gives, the writer's file reads
// back to the same record; and it gives a `wg setconf` text of known keys
// only, which reads back to the same peers.
// The input is 'T' and a configuration text, or 'V' and the cloud's values
// split by 0x1f: private key, address, listen port, public key, keep-alive,
// endpoint address, endpoint port, allowed addresses, outbound mode, DNS 1, DNS 2.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wireguard/TunnelConfig.h"
#include "service/core/log/Logging.h"
#include "service/vpn/WireGuardConfig.h"

#include "tests/test_support/FuzzCheck.h"

namespace wgp = platform::wireguard;

namespace {

// Every line of a setconf text: a section, or a known key with a value on that line.
void checkSetconf(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        check(nl != std::string::npos);
        std::string_view line(text.data() + start, nl - start);
        start = nl + 1;
        if (line.empty() || line == "[Interface]" || line == "[Peer]") continue;
        size_t eq = line.find(" = ");
        check(eq != std::string_view::npos);
        std::string_view key = line.substr(0, eq);
        check(key == "PrivateKey" || key == "ListenPort" || key == "FwMark" || key == "PublicKey" ||
              key == "PresharedKey" || key == "Endpoint" || key == "AllowedIPs" || key == "PersistentKeepalive");
        for (char c : line) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
}

// The peers of a setconf text read back as they were.
void checkReadsBack(const wgp::TunnelConfig& config) {
    const std::string setconf = wgp::buildSetconfText(config, std::nullopt);
    checkSetconf(setconf);
    checkSetconf(wgp::buildSetconfText(config, 51820u));
    auto back = wgp::parseTunnelConfig(setconf);
    check(back.config.has_value());
    check(back.config->privateKey == config.privateKey && back.config->listenPort == config.listenPort);
    check(back.config->peers.size() == config.peers.size());
    for (size_t i = 0; i < config.peers.size(); ++i) {
        const auto& a = config.peers[i];
        const auto& b = back.config->peers[i];
        check(a.publicKey == b.publicKey && a.presharedKey == b.presharedKey &&
              a.persistentKeepalive == b.persistentKeepalive && a.allowedIPs.size() == b.allowedIPs.size());
        check(a.endpoint.has_value() == b.endpoint.has_value());
        if (a.endpoint) check(a.endpoint->text() == b.endpoint->text());
    }
}

// The writer's file of a record reads back to that record, and is CR LF throughout.
void checkRoundTrip(const wgp::TunnelConfig& config) {
    wgp::TunnelConfig expected = config;
    expected.notes.clear();
    const std::string text = wgp::writeTunnelConfig(expected);
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') check(i > 0 && text[i - 1] == '\r');
    auto back = wgp::parseTunnelConfig(text);
    check(back.config.has_value());
    check(*back.config == expected);
}

int32_t number(const std::string& text) {
    long long v = 0;
    bool negative = !text.empty() && text[0] == '-';
    for (size_t i = negative ? 1 : 0; i < text.size() && i < 12; ++i)
        if (text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i] - '0');
    return static_cast<int32_t>(negative ? -v : v);
}

void fromCloudValues(std::string_view in) {
    std::vector<std::string> f;
    for (size_t start = 0;;) {
        size_t sep = in.find('\x1f', start);
        f.emplace_back(in.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    f.resize(11);
    WireGuardConfig c;
    c.privateKey = f[0];
    c.address = f[1];
    c.listenPort = number(f[2]);
    c.publicKey = f[3];
    c.keepAlive = number(f[4]);
    c.endPointAddress = f[5];
    c.endPointPort = number(f[6]);
    c.allowedIPs = f[7];
    c.outboundMode = f[8];
    c.dnsServer1 = f[9];
    c.dnsServer2 = f[10];
    auto built = tunnelConfigOf(c);
    check(built.config.has_value() != !built.error.empty());
    if (!built.config) return;
    checkRoundTrip(*built.config);

    auto parsed = wgp::parseTunnelConfig(wgp::writeTunnelConfig(*built.config));
    check(parsed.config.has_value());
    const wgp::TunnelConfig& t = *parsed.config;
    check(t.notes.empty());
    check(t.privateKey == c.privateKey);
    check(t.listenPort == (c.listenPort > 0 ? std::optional<int>(c.listenPort) : std::nullopt));
    check(t.addresses.size() == wgp::splitList(c.address).size());
    const size_t dns = (c.dnsServer1.empty() ? 0 : 1) + (c.dnsServer2.empty() ? 0 : 1);
    check(t.dnsServers.size() + t.dnsDomains.size() == (dns == 0 ? 1 : dns));
    check(t.peers.size() == 1);
    const wgp::PeerSection& p = t.peers[0];
    check(p.publicKey == c.publicKey && p.presharedKey.empty());
    check(p.endpoint && p.endpoint->port == c.endPointPort);
    std::string host = c.endPointAddress;
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    check(p.endpoint->host == host);
    check(p.persistentKeepalive == (c.keepAlive > 0 ? c.keepAlive : 0));
    const bool whole = c.outboundMode == "global" || c.allowedIPs.empty();
    check(p.allowedIPs.size() == (whole ? 4 : wgp::splitList(c.allowedIPs).size()));
    if (whole) check(wgp::coversWholeFamily(p.allowedIPs, 4) && wgp::coversWholeFamily(p.allowedIPs, 6));
    checkReadsBack(t);
}

void fromText(std::string_view text) {
    auto parsed = wgp::parseTunnelConfig(text);
    check(parsed.config.has_value() != !parsed.error.empty());
    if (!parsed.config) return;
    for (const auto& a : parsed.config->addresses) check(wgp::parseCidr(a.text()).has_value());
    checkRoundTrip(*parsed.config);
    checkReadsBack(*parsed.config);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qlog::logger::setLogLevel(qlog::LogLevel::Critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 'V')
        fromCloudValues(rest);
    else
        fromText(rest);
    return 0;
}
