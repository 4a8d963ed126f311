// The connect and vpnConfig requests, byte for byte, and their log dump.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "LogCapture.h"
#include "peeragent/engine/ClientDescription.h"
#include "peeragent/engine/CloudControl.h"

namespace {

// Texts gives the request builder the char* array it reads by P2P_TEXT_* index. The strings own
// the text, and ptrs points into their buffers. The expected requests below take the Host value,
// clientId, deviceType and encryptInfo from these values.
struct Texts {
    std::string values[P2P_TEXT_COUNT] = {"stun.example.net", "p2p.example.net:8443", "p2p.example.net:8443",
                                          "client-7f3a9c21e5", "pc", "enc+Secret/Value=="};
    char* ptrs[P2P_TEXT_COUNT];
    Texts() {
        // The pointers are taken once, here. A test that assigns a new value afterwards may
        // reallocate that string's buffer, so it must take that pointer again, as the injection
        // case does.
        for (int i = 0; i < P2P_TEXT_COUNT; ++i) ptrs[i] = values[i].data();
    }
};

// Builds the exact request head the builder must emit: a POST to the path under
// /api/v1/app/ferroquay/, fixed headers, and a blank line. Content-Length is the body's byte
// count; for an 80-byte body it reads "Content-Length: 80".
std::string header(const std::string& path, const std::string& host, size_t bodyLen) {
    return "POST /api/v1/app/ferroquay/" + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: " + std::to_string(bodyLen) +
           "\r\nConnection: keep-alive\r\nX-Client-Origin: pc-win\r\nUser-Agent: p2p-client-native/0.0.1\r\n\r\n";
}

// Two public endpoints in a zero-initialised list. The connect body lists them as publicIpList in
// this order. With a null list the builder writes an empty publicIpList, whatever the address text
// holds.
p2p_public_list twoPublic() {
    p2p_public_list list{};
    // snprintf is bounded by the field's size, so the address stays terminated inside the fixed
    // array.
    snprintf(list.ip[0], sizeof list.ip[0], "203.0.113.7");
    list.port[0] = 40123;
    snprintf(list.ip[1], sizeof list.ip[1], "198.51.100.9");
    list.port[1] = 40500;
    list.count = 2;
    return list;
}

// Rebuilds clientInfo from the same two platform calls the builder makes, so the byte-for-byte
// expectation holds on any machine.
std::string clientInfo() {
    char name[256] = {};
    char mac[32] = {};
    GetComputerNameUtf8(name, sizeof name);
    (void)GetFirstMacAddress(mac, sizeof mac);  // as the request does: empty when none
    return std::string("{\"name\":\"") + name + "\",\"mac\":\"" + mac + "\",\"version\":\"1.0\"}";
}

// The address text holds the public ip, public port, private ip, private port and NAT type, one
// per line. Only the private pair and the NAT type reach p2pInfo; the public entries come from the
// list.
TEST(CloudRequest, ConnectBytesCarryTheOwnAddressesAndTheClientDescription) {
    Texts t;
    p2p_public_list list = twoPublic();
    char buf[VPN_CLOUD_BUF_SIZE];
    int n = _vpn_stun_cloud_build_request(t.ptrs, VPN_CLOUD_REQ_CONNECT,
                                          "203.0.113.7\n40123\n192.168.1.20\n52044\n6\n", buf, sizeof buf, &list,
                                          nullptr);
    std::string body = "{\"clientId\":\"client-7f3a9c21e5\",\"deviceType\":\"pc\",\"encryptInfo\":\"enc+Secret/Value==\","
                       "\"clientInfo\":" + clientInfo() +
                       ",\"p2pInfo\":{\"priIp\":\"192.168.1.20\",\"priPort\":52044,\"natType\":6,\"publicIpList\":["
                       "{\"pubIp\":\"203.0.113.7\",\"pubPort\":40123},{\"pubIp\":\"198.51.100.9\",\"pubPort\":40500}]}}";
    std::string expected = header("connect", "p2p.example.net:8443", body.size()) + body;
    // Asserted first, so the comparison below never reads beyond what the builder reports having
    // written.
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), expected);
}

TEST(CloudRequest, VpnConfigBytes) {
    Texts t;
    char buf[VPN_CLOUD_BUF_SIZE];
    // vpnConfig takes no address text and no public list. Its body holds only clientId and
    // encryptInfo.
    int n = _vpn_stun_cloud_build_request(t.ptrs, VPN_CLOUD_REQ_VPNCONFIG, nullptr, buf, sizeof buf, nullptr, nullptr);
    std::string body = "{\"clientId\":\"client-7f3a9c21e5\",\"encryptInfo\":\"enc+Secret/Value==\"}";
    // On failure n is negative, so an empty string is compared instead of building one from a huge
    // size.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
              header("vpnConfig", "p2p.example.net:8443", body.size()) + body);
}

TEST(CloudRequest, ConnectBodyFromTheOwnAddressText) {
    Texts t;
    struct Case {
        const char* what;
        const char* addressText;
        const char* p2pInfo;  // expected, or null for no body
    } cases[] = {
        {"five fields", "203.0.113.7 40123 10.0.0.5 5000 8",
         "{\"priIp\":\"10.0.0.5\",\"priPort\":5000,\"natType\":8,\"publicIpList\":[]}"},
        {"four fields: NAT type 0", "203.0.113.7\n40123\n10.0.0.5\n5000\n",
         "{\"priIp\":\"10.0.0.5\",\"priPort\":5000,\"natType\":0,\"publicIpList\":[]}"},
        {"three fields", "203.0.113.7\n40123\n10.0.0.5\n", nullptr},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
        // Returns a heap text released with free, or null when the address text is refused. Fields
        // may be separated by spaces or newlines; four fields give NAT type 0, and fewer give no
        // body.
        char* body = _vpn_stun_cloud_build_request_body(t.ptrs, VPN_CLOUD_REQ_CONNECT, c.addressText, nullptr);
        if (!c.p2pInfo) {
            EXPECT_EQ(body, nullptr) << c.what;
        } else {
            ASSERT_NE(body, nullptr) << c.what;
            std::string text(body);
            // The offset of 10 skips the ten characters of "p2pInfo" in quotes plus the colon.
            // p2pInfo is the last member, so the expectation appends the brace that closes the
            // outer object.
            EXPECT_EQ(text.substr(text.find("\"p2pInfo\":") + 10), std::string(c.p2pInfo) + "}") << c.what;
        }
        free(body);
    }
}

TEST(CloudRequest, RefusedArguments) {
    Texts t;
    char buf[VPN_CLOUD_BUF_SIZE];
    const char* addr = "203.0.113.7 40123 10.0.0.5 5000 6";
    // Each call below returns -1: unknown kinds 5 and 0, null texts, a null buffer, a 200-byte
    // buffer the request cannot fit, and kind 10 without address text.
    EXPECT_EQ(_vpn_stun_cloud_build_request(t.ptrs, 5, addr, buf, sizeof buf, nullptr, nullptr), -1);
    EXPECT_EQ(_vpn_stun_cloud_build_request(t.ptrs, 0, addr, buf, sizeof buf, nullptr, nullptr), -1);
    EXPECT_EQ(_vpn_stun_cloud_build_request(nullptr, 14, addr, buf, sizeof buf, nullptr, nullptr), -1);
    EXPECT_EQ(_vpn_stun_cloud_build_request(t.ptrs, 14, addr, nullptr, sizeof buf, nullptr, nullptr), -1);
    EXPECT_EQ(_vpn_stun_cloud_build_request(t.ptrs, 10, addr, buf, 200, nullptr, nullptr), -1);  // does not fit
    EXPECT_EQ(_vpn_stun_cloud_build_request(t.ptrs, 10, nullptr, buf, sizeof buf, nullptr, nullptr), -1);

    Texts injected;
    // A host holding CR LF would add a header line of its own. The builder refuses the whole
    // request instead.
    injected.values[P2P_TEXT_ICE_CLOUD_URL] = "p2p.example.net\r\nX-Extra: 1";
    injected.ptrs[P2P_TEXT_ICE_CLOUD_URL] = injected.values[P2P_TEXT_ICE_CLOUD_URL].data();
    EXPECT_EQ(_vpn_stun_cloud_build_request(injected.ptrs, 14, addr, buf, sizeof buf, nullptr, nullptr), -1);

    Texts noClient;
    // A null client id pointer is refused, not written as empty.
    noClient.ptrs[P2P_TEXT_CLIENT_ID] = nullptr;
    EXPECT_EQ(_vpn_stun_cloud_build_request(noClient.ptrs, 14, addr, buf, sizeof buf, nullptr, nullptr), -1);
}

TEST(CloudRequest, DumpInTheLogHidesTheClientIdAndEncryptInfo) {
    LogCapture log;
    Texts t;
    p2p_public_list list = twoPublic();
    char buf[VPN_CLOUD_BUF_SIZE];
    int marker = 0;
    // The last argument is a context pointer; the dump must print it with %p, as checked at the
    // end.
    ASSERT_GT(_vpn_stun_cloud_build_request(t.ptrs, VPN_CLOUD_REQ_CONNECT, "203.0.113.7 40123 10.0.0.5 5000 6", buf,
                                            sizeof buf, &list, &marker),
              0);
    std::string text = log.text();
    // CR and LF in the dump appear as backslash text, so the whole request sits on one log line
    // between its begin and end markers.
    EXPECT_NE(text.find("<<<<<<<<<<request begin{\\nPOST /api/v1/app/ferroquay/connect HTTP/1.1\\r\\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(">>>>>>>>>request end}"), std::string::npos);  // one log line: its breaks escaped
    EXPECT_NE(text.find("\"priIp\":\"10.0.0.5\""), std::string::npos);  // the rest stays readable
    // Neither the client id nor any part of encryptInfo may appear in the log.
    EXPECT_EQ(text.find("client-7f3a9c21e5"), std::string::npos);
    EXPECT_EQ(text.find("Secret"), std::string::npos);
    char id[32];
    snprintf(id, sizeof id, "[ctx: %p]", static_cast<void*>(&marker));
    EXPECT_NE(text.find(id), std::string::npos);
}

// A MAC that is found must be 17 characters: six pairs of upper-case hex digits, each pair
// followed by '-' except the last. Positions 2, 5, 8, 11 and 14 satisfy i % 3 == 2.
TEST(ClientDescription, MacAddressFormatAndBufferLimits) {
    char mac[32] = {};
    int rc = GetFirstMacAddress(mac, sizeof mac);
    if (rc == 0) {
        std::string m(mac);
        ASSERT_EQ(m.size(), 17u) << m;
        for (size_t i = 0; i < m.size(); ++i) {
            if (i % 3 == 2)
                EXPECT_EQ(m[i], '-') << m;
            else
                EXPECT_TRUE(isdigit(static_cast<unsigned char>(m[i])) || (m[i] >= 'A' && m[i] <= 'F')) << m;
        }
        EXPECT_NE(m, "00-00-00-00-00-00");
    }
    // Seventeen bytes hold the characters but not the terminator, so the call must fail.
    char small[17];
    EXPECT_NE(GetFirstMacAddress(small, sizeof small), 0);

    char name[256] = {};
    EXPECT_EQ(GetComputerNameUtf8(name, sizeof name), 0);
    EXPECT_GT(strlen(name), 0u);
    // Prefilled without a terminator, so strlen passes only if the call wrote one. The name is cut
    // to at most three characters, and the call still returns 0.
    char cut[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(GetComputerNameUtf8(cut, sizeof cut), 0);
    EXPECT_LE(strlen(cut), 3u);  // cut and terminated
}

}  // namespace
