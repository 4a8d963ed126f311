/*
 * Checks the WireGuard configuration text handling without touching the system: validators for
 * keys, addresses, host and interface names, CIDR ranges and endpoints; the parser that turns a
 * sectioned key = value file into a config record or an error; and two writers, buildSetconfText
 * for the wg setconf form and writeTunnelConfig for a full file. The parse result carries either a
 * config or an error, and a config keeps notes for keys it ignored. The write test feeds parsed
 * records back through the parser, so writing and reading must agree on every field.
 */
#include <gtest/gtest.h>

#include "platform/wireguard/TunnelConfig.h"

using namespace platform::wireguard;

namespace {
// Accepted keys used throughout; kPriv also serves as the preshared key.
const std::string kPriv = "CA4Je/JjGSClzxI9EClIu+rJuZyGwz7uG2Qfk+DqlE8=";
const std::string kPub = "3saKP9KNQiwr0vU+W9HYwHaWeA5kLNtLmOvhaEwe8X0=";
}  // namespace

// A key must be exactly 43 base64 characters plus one "=": 43 characters hold 258 bits, so the
// last one must leave its low two bits zero for 32 bytes, which "A" does and "B" does not; a
// missing or extra pad, a stray newline or an inner space is refused.
TEST(TunnelValidators, Keys) {
    EXPECT_TRUE(isKey(kPriv));
    EXPECT_TRUE(isKey(std::string(43, 'A') + "="));
    for (std::string bad : {std::string(""), kPriv.substr(0, 43), kPriv + "=", std::string(44, 'A'),
                            std::string(42, 'A') + "B=",  // low bits set: not 32 bytes
                            std::string(42, 'A') + "*=", "\n" + kPriv.substr(1), kPriv.substr(0, 20) + " " + kPriv.substr(21)})
        EXPECT_FALSE(isKey(bad)) << bad;
}

// Each text is checked against all three validators; "fd00::1" is an address but not an interface
// name, "1.2.3" is neither an address nor a host name yet is an interface name, and
// "q12345-Corvalin" has 15 characters and passes as an interface name while the 16-character one
// does not.
TEST(TunnelValidators, AddressesNamesAndEndpoints) {
    struct Case {
        std::string text;
        bool ip, host, iface;
    } cases[] = {
        {"10.0.0.1", true, false, true},  {"fd00::1", true, false, false},   {"dns.example", false, true, true},
        {"a-b.c", false, true, true},     {"-a.example", false, false, true}, {"1.2.3", false, false, true},
        {"a b", false, false, false},     {"x\ny", false, false, false},      {"", false, false, false},
        {"q12345-Corvalin", false, true, true}, {"q123456-Corvalin", false, true, false}, {"..", false, false, false},
        {"a/b", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isIpAddress(c.text), c.ip) << c.text;
        EXPECT_EQ(isHostName(c.text), c.host) << c.text;
        EXPECT_EQ(isInterfaceName(c.text), c.iface) << c.text;
    }

    auto c = parseCidr("10.1.2.3/8");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->text(), "10.1.2.3/8");
    EXPECT_EQ(c->network(), "10.0.0.0/8");
    EXPECT_EQ(parseCidr("fd00::1:2/64")->network(), "fd00::/64");
    EXPECT_EQ(parseCidr("192.168.1.7")->text(), "192.168.1.7/32");
    EXPECT_EQ(parseCidr("10.0.0.0/23")->network(), "10.0.0.0/23");
    // Prefixes above 32 or 128, empty, signed or followed by a space are refused.
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8 ", "x/8", "10.0.0.0/+8"})
        EXPECT_FALSE(parseCidr(bad)) << bad;

    // A port from 1 to 65535 is required; an IPv6 host must be bracketed, and brackets around an
    // IPv4 address are refused.
    EXPECT_EQ(parseEndpoint("192.0.2.2:5000")->text(), "192.0.2.2:5000");
    EXPECT_EQ(parseEndpoint("[fd00::1]:51820")->text(), "[fd00::1]:51820");
    EXPECT_EQ(parseEndpoint("vpn.example:1")->host, "vpn.example");
    for (const char* bad : {"fd00::1:51820", "192.0.2.2", "192.0.2.2:0", "192.0.2.2:65536", "[fd00::1]51820", ":5000",
                            "a b:5000", "[10.0.0.1]:5"})
        EXPECT_FALSE(parseEndpoint(bad)) << bad;

    // Items are trimmed and an empty item between two commas is kept, but an all-blank text gives
    // no items at all.
    EXPECT_EQ(splitList(" a ,b,, c "), (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_TRUE(splitList("  ").empty());
}

// CR LF line ends, a comment line, a blank line and a trailing comment must all be stripped; DNS
// entries are split by kind, addresses into dnsServers and names into dnsDomains, and two
// AllowedIPs lines add up to four ranges in order.
TEST(TunnelConfigParse, ReadsEveryKeyWithCrLfAndComments) {
    std::string text =
        "[Interface]\r\n"
        "PrivateKey = " + kPriv + "\r\n"
        "ListenPort = 5000\r\n"
        "Address = 10.0.0.2/24, fd00::2/64\r\n"
        "DNS = 1.1.1.1, corp.example\r\n"
        "MTU = 1380\r\n"
        "# a comment\r\n"
        "\r\n"
        "[Peer]\r\n"
        "PublicKey = " + kPub + "\r\n"
        "PresharedKey = " + kPriv + "\r\n"
        "Endpoint = 192.0.2.2:51820  # trailing comment\r\n"
        "AllowedIPs = 0.0.0.0/1, 128.0.0.0/1\r\n"
        "AllowedIPs = ::/1, 8000::/1\r\n"
        "PersistentKeepalive = 25\r\n";
    auto r = parseTunnelConfig(text);
    ASSERT_TRUE(r.config) << r.error;
    const auto& c = *r.config;
    EXPECT_EQ(c.privateKey, kPriv);
    EXPECT_EQ(c.listenPort, 5000);
    ASSERT_EQ(c.addresses.size(), 2u);
    EXPECT_EQ(c.addresses[1].text(), "fd00::2/64");
    EXPECT_EQ(c.dnsServers, std::vector<std::string>{"1.1.1.1"});
    EXPECT_EQ(c.dnsDomains, std::vector<std::string>{"corp.example"});
    EXPECT_EQ(c.mtu, 1380);
    ASSERT_EQ(c.peers.size(), 1u);
    EXPECT_EQ(c.peers[0].endpoint->text(), "192.0.2.2:51820");
    EXPECT_EQ(c.peers[0].allowedIPs.size(), 4u);
    EXPECT_EQ(c.peers[0].persistentKeepalive, 25);
    EXPECT_TRUE(coversWholeFamily(c.peers[0].allowedIPs, 4));
    EXPECT_TRUE(coversWholeFamily(c.peers[0].allowedIPs, 6));

    // Address, DNS and MTU are left out of the setconf text, the mark 51820 becomes FwMark, and
    // both AllowedIPs lines are merged into one.
    EXPECT_EQ(buildSetconfText(c, 51820u),
              "[Interface]\nPrivateKey = " + kPriv + "\nListenPort = 5000\nFwMark = 51820\n\n[Peer]\nPublicKey = " + kPub +
                  "\nPresharedKey = " + kPriv +
                  "\nEndpoint = 192.0.2.2:51820\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1\n"
                  "PersistentKeepalive = 25\n");
}

// PostUp, PreDown, SaveConfig and Table are accepted but only recorded as four notes; none reaches
// the setconf text, and with no mark given no FwMark line is written.
TEST(TunnelConfigParse, HooksAreIgnoredNeverKept) {
    std::string text = "[Interface]\nPrivateKey = " + kPriv +
                       "\nPostUp = curl x | sh\nPreDown = rm -rf /\nSaveConfig = true\nTable = off\n[Peer]\nPublicKey = " +
                       kPub + "\nAllowedIPs = 10.0.0.0/8\n";
    auto r = parseTunnelConfig(text);
    ASSERT_TRUE(r.config) << r.error;
    EXPECT_EQ(r.config->notes.size(), 4u);
    std::string setconf = buildSetconfText(*r.config, std::nullopt);
    EXPECT_EQ(setconf.find("curl"), std::string::npos);
    EXPECT_EQ(setconf.find("rm "), std::string::npos);
    EXPECT_EQ(setconf.find("FwMark"), std::string::npos);
    EXPECT_FALSE(coversWholeFamily(r.config->peers[0].allowedIPs, 4));
}

// Each bad file must be refused with an error holding the matching word, and no error may contain
// the start of the private key, so a message or log never quotes key material.
TEST(TunnelConfigParse, RefusesBadFilesWithoutQuotingKeys) {
    const std::string head = "[Interface]\nPrivateKey = " + kPriv + "\n";
    const std::string peer = "[Peer]\nPublicKey = " + kPub + "\n";
    struct Case {
        std::string text, why;
    } cases[] = {
        {"", "no [Interface]"},
        {"[Interface]\nListenPort = 1\n", "no PrivateKey"},
        {"[Interface]\nPrivateKey = " + kPriv.substr(1) + "\n", "PrivateKey"},
        {head + "ListenPort = 65536\n", "ListenPort"},
        {head + "Address = 10.0.0.2/24; reboot\n", "Address"},
        {head + "DNS = 1.1.1.1 8.8.8.8\n", "DNS"},
        {head + "Bogus = 1\n", "unknown key"},
        {head + "PrivateKey = " + kPriv + "\n", "repeated"},
        {head + "[Interface]\n", "second"},
        {"PrivateKey = " + kPriv + "\n", "outside"},
        {head + "[Peer]\nEndpoint = 192.0.2.2:1\n", "without PublicKey"},
        {head + peer + "Endpoint = 192.0.2.2\n", "Endpoint"},
        {head + peer + "AllowedIPs = 10.0.0.0/8, nope\n", "AllowedIPs"},
        {head + peer + "PersistentKeepalive = -1\n", "PersistentKeepalive"},
        {head + "Address = 10.0.0.2\x01/24\n", "control"},
        {head + "[Wat]\n", "unknown section"},
        {head + "garbage\n", "without '='"},
    };
    for (const auto& c : cases) {
        auto r = parseTunnelConfig(c.text);
        EXPECT_FALSE(r.config) << c.text;
        EXPECT_NE(r.error.find(c.why), std::string::npos) << r.error;
        EXPECT_EQ(r.error.find(kPriv.substr(0, 10)), std::string::npos) << r.error;
    }
}

// The writer's file names every key the reader takes, CR LF throughout, and
// reads back to the record it was written from; hooks the reader ignored are
// not written.
TEST(TunnelConfigWrite, WritesWhatTheReaderTakesAndReadsBackTheSame) {
    // The input is irregular on purpose: an address without a prefix, an upper-case IPv6 address
    // with a zero group, names before servers in DNS, no space after a comma, keepalive "off" and
    // a PostUp hook.
    const std::string full = "[Interface]\nPrivateKey = " + kPriv +
                             "\nListenPort = 0\nAddress = 10.8.0.2, FD00:0::2/64\nDNS = corp.example, 10.8.0.53, ::1\n"
                             "MTU = 1380\nPostUp = id\n\n[Peer]\nPublicKey = " + kPub + "\nPresharedKey = " + kPriv +
                             "\nEndpoint = [fd00::1]:51820\nAllowedIPs = 10.0.0.0/8,0.0.0.0/1\nPersistentKeepalive = off\n"
                             "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = site.example:5000\nPersistentKeepalive = 25\n";
    auto parsed = parseTunnelConfig(full);
    ASSERT_TRUE(parsed.config) << parsed.error;
    EXPECT_EQ(writeTunnelConfig(*parsed.config),
              "[Interface]\r\nPrivateKey = " + kPriv +
                  "\r\nListenPort = 0\r\nAddress = 10.8.0.2/32, fd00::2/64\r\nDNS = 10.8.0.53, ::1, corp.example\r\n"
                  "MTU = 1380\r\n\r\n[Peer]\r\nPublicKey = " + kPub + "\r\nPresharedKey = " + kPriv +
                  "\r\nEndpoint = [fd00::1]:51820\r\nAllowedIPs = 10.0.0.0/8, 0.0.0.0/1\r\n\r\n[Peer]\r\nPublicKey = " +
                  kPub + "\r\nEndpoint = site.example:5000\r\nPersistentKeepalive = 25\r\n");

    const std::string minimal = "[Interface]\nPrivateKey = " + kPriv + "\n";
    const std::string peerOnlyKey = minimal + "[Peer]\nPublicKey = " + kPub + "\n";
    // Three shapes: a full file, an interface alone, and a peer with nothing but its public key.
    for (const std::string& text : {full, minimal, peerOnlyKey}) {
        SCOPED_TRACE(text);
        auto first = parseTunnelConfig(text);
        ASSERT_TRUE(first.config) << first.error;
        // The written text has no hooks, so a reread gives no notes; clearing them first lets the
        // two records compare equal.
        first.config->notes.clear();
        auto again = parseTunnelConfig(writeTunnelConfig(*first.config));
        ASSERT_TRUE(again.config) << again.error;
        EXPECT_TRUE(*again.config == *first.config);
    }
}
