/*
 * Unit tests for the STUN message codec and its helpers. datagram() builds binding-response bytes
 * by hand, with lengths that can be skewed, and STUN_parse_message is checked for which layouts it
 * accepts and what it stores in StunMessage. Messages are also built or filled in, encoded and
 * parsed back, to check attribute order, request layout and round trips. Further tests cover the
 * text form of a binding response, server-name parsing with its default port 3478, and
 * STUN_open_port's binding and bounded retry; each test closes the sockets it opens.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peeragent/engine/Stun.h"
#include "peeragent/engine/StunMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One attribute to write; declaredLength lets a case write a length that disagrees with the bytes
// that follow, for the overrun cases.
struct Attr {
    uint16_t type;
    Bytes value;
    int declaredLength = -1;  // -1: the value's size
};

// Big-endian, as on the wire: 40123 writes 0x9C then 0xBB.
void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

Bytes addrValue(uint8_t family, uint16_t port, uint32_t ip) {
    Bytes v = {0, family};
    put16(v, port);
    put16(v, ip >> 16);
    put16(v, ip & 0xFFFF);
    return v;
}

// Family 1 is the one the parser accepts; families 2 and 3 are rejected below.
Bytes ipv4(uint16_t port, uint32_t ip) { return addrValue(1, port, ip); }

Bytes filled(size_t n, uint8_t c = 'a') { return Bytes(n, c); }

// A datagram with the given attributes; headerDelta skews the header's length.
Bytes datagram(const std::vector<Attr>& attrs, int headerDelta = 0, uint8_t firstIdByte = 1) {
    Bytes body;
    for (const Attr& a : attrs) {
        put16(body, a.type);
        put16(body, a.declaredLength >= 0 ? static_cast<unsigned>(a.declaredLength) : a.value.size());
        body.insert(body.end(), a.value.begin(), a.value.end());
    }
    Bytes d;
    put16(d, STUN_BINDING_RESPONSE);
    // headerDelta shifts only the declared length: -4 declares 4 bytes fewer than actually follow.
    put16(d, static_cast<unsigned>(static_cast<int>(body.size()) + headerDelta));
    d.push_back(firstIdByte);
    for (int i = 1; i < STUN_TID_SIZE; ++i) d.push_back(static_cast<uint8_t>(0xA0 + i));
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// Wraps the raw parser; 1 means accepted, 0 rejected.
int parse(const Bytes& d, StunMessage* m) {
    return STUN_parse_message(reinterpret_cast<const char*>(d.data()), static_cast<unsigned>(d.size()), m, 0);
}

constexpr uint32_t kIp = 0xCB007107;  // 203.0.113.7
constexpr uint16_t kPort = 40123;

bool isAddr(const StunAddr4& a) { return a.addr == kIp && a.port == kPort; }

// One row of the table; check runs only on accepted messages, and trim cuts bytes off after the
// header length is already set.
struct ParseCase {
    const char* name;
    std::vector<Attr> attrs;
    int headerDelta;
    bool accepted;
    std::function<bool(const StunMessage&)> check;  // for accepted messages
    size_t trim = 0;                                 // bytes cut off the end
};

TEST(StunParseMessage, AttributeRules) {
    std::vector<ParseCase> cases = {
        {"no attributes", {}, 0, true, [](const StunMessage& m) { return m.header.type == STUN_BINDING_RESPONSE; }},
        {"MAPPED-ADDRESS", {{0x0001, ipv4(kPort, kIp)}}, 0, true,
         [](const StunMessage& m) { return m.hasMappedAddress && isAddr(m.mappedAddress); }},
        {"RESPONSE-ADDRESS", {{0x0002, ipv4(kPort, kIp)}}, 0, true,
         [](const StunMessage& m) { return m.hasResponseAddress && isAddr(m.responseAddress); }},
        {"CHANGE-REQUEST", {{0x0003, {0, 0, 0, 6}}}, 0, true,
         [](const StunMessage& m) { return m.hasChangeRequest && m.changeRequest == 6; }},
        {"SOURCE-ADDRESS", {{0x0004, ipv4(kPort, kIp)}}, 0, true,
         [](const StunMessage& m) { return m.hasSourceAddress && isAddr(m.sourceAddress); }},
        {"CHANGED-ADDRESS", {{0x0005, ipv4(kPort, kIp)}}, 0, true,
         [](const StunMessage& m) { return m.hasChangedAddress && isAddr(m.changedAddress); }},
        {"USERNAME", {{0x0006, filled(8, 'u')}}, 0, true,
         [](const StunMessage& m) { return m.hasUsername && m.username.size == 8 && std::string(m.username.value) == "uuuuuuuu"; }},
        {"PASSWORD of 252", {{0x0007, filled(252, 'p')}}, 0, true,
         [](const StunMessage& m) { return m.hasPassword && m.password.size == 252 && m.password.value[252] == 0; }},
        {"MESSAGE-INTEGRITY", {{0x0008, filled(20, 'h')}}, 0, true,
         [](const StunMessage& m) { return m.hasMessageIntegrity && m.messageIntegrity[19] == 'h'; }},
        {"ERROR-CODE", {{0x0009, {0, 0, 4, 20, 'G', 'o', 'n', 'e'}}}, 0, true,
         [](const StunMessage& m) {
             // Bytes 2 and 3 are the class and number and the rest is the reason: 0, 0, 4, 20 then
             // "Gone" is class 4, number 20; the 261-byte case keeps 261 - 4 = 257 reason bytes,
             // and 262 or 3 bytes are rejected.
             return m.hasErrorCode && m.errorCode.errorClass == 4 && m.errorCode.number == 20 &&
                    std::string(m.errorCode.reason) == "Gone";
         }},
        {"ERROR-CODE of 261", {{0x0009, filled(261)}}, 0, true,
         [](const StunMessage& m) { return m.errorCode.reasonSize == 257; }},
        {"UNKNOWN-ATTRIBUTES", {{0x000A, {0x00, 0x20, 0x80, 0x28}}}, 0, true,
         [](const StunMessage& m) {
             // The value is a list of 16-bit types, so 4 bytes give 2 entries and 16 bytes give 8,
             // while 6 or 20 bytes are rejected.
             return m.hasUnknownAttributes && m.unknownAttributes.count == 2 && m.unknownAttributes.types[0] == 0x20 &&
                    m.unknownAttributes.types[1] == 0x8028;
         }},
        {"UNKNOWN-ATTRIBUTES of 16", {{0x000A, filled(16, 1)}}, 0, true,
         [](const StunMessage& m) { return m.unknownAttributes.count == 8; }},
        {"REFLECTED-FROM", {{0x000B, ipv4(kPort, kIp)}}, 0, true,
         [](const StunMessage& m) { return m.hasReflectedFrom && isAddr(m.reflectedFrom); }},
        {"XOR-MAPPED-ADDRESS read plainly", {{0x8020, ipv4(kPort, kIp)}}, 0, true,
         [](const StunMessage& m) { return m.hasXorMappedAddress && isAddr(m.xorMappedAddress) && !m.hasMappedAddress; }},
        {"XOR-ONLY", {{0x0021, {}}}, 0, true, [](const StunMessage& m) { return m.xorOnly == 1; }},
        {"SERVER-NAME", {{0x8022, filled(12, 's')}}, 0, true,
         [](const StunMessage& m) { return m.hasServerName && m.serverName.size == 12; }},
        {"SECONDARY-ADDRESS", {{0x8050, ipv4(kPort, kIp)}}, 0, true,
         [](const StunMessage& m) { return m.hasSecondaryAddress && isAddr(m.secondaryAddress); }},
        {"optional unknown type skipped", {{0x8000, filled(3)}, {0x8028, filled(4)}, {0x0001, ipv4(kPort, kIp)}}, 0, true,
         [](const StunMessage& m) { return m.hasMappedAddress && isAddr(m.mappedAddress); }},
        // Rejected as a whole.
        {"unknown type 0x0020", {{0x0001, ipv4(kPort, kIp)}, {0x0020, ipv4(kPort, kIp)}}, 0, false, nullptr},
        {"unknown type 0x7FFF", {{0x7FFF, {}}}, 0, false, nullptr},
        {"address of 4 bytes", {{0x0001, {0, 1, 0x9C, 0xBB}}}, 0, false, nullptr},
        {"address family 2", {{0x0005, addrValue(2, kPort, kIp)}}, 0, false, nullptr},
        {"address family 3", {{0x0004, addrValue(3, kPort, kIp)}}, 0, false, nullptr},
        {"CHANGE-REQUEST of 8", {{0x0003, filled(8, 0)}}, 0, false, nullptr},
        {"USERNAME not a multiple of 4", {{0x0006, filled(6)}}, 0, false, nullptr},
        {"USERNAME of 256", {{0x0006, filled(256)}}, 0, false, nullptr},
        {"PASSWORD not a multiple of 4", {{0x0007, filled(2)}}, 0, false, nullptr},
        {"SERVER-NAME of 256", {{0x8022, filled(256)}}, 0, false, nullptr},
        {"MESSAGE-INTEGRITY of 16", {{0x0008, filled(16)}}, 0, false, nullptr},
        {"ERROR-CODE of 262", {{0x0009, filled(262)}}, 0, false, nullptr},
        {"ERROR-CODE of 3", {{0x0009, filled(3)}}, 0, false, nullptr},
        {"UNKNOWN-ATTRIBUTES of 6", {{0x000A, filled(6)}}, 0, false, nullptr},
        {"UNKNOWN-ATTRIBUTES of 20", {{0x000A, filled(20)}}, 0, false, nullptr},
        {"attribute longer than the rest", {{0x0001, ipv4(kPort, kIp), 12}}, 0, false, nullptr},
        {"tail too short for a header", {{0x0001, ipv4(kPort, kIp)}, {0x8000, {}}}, -2, false, nullptr, 2},
        {"header length above the size", {{0x0001, ipv4(kPort, kIp)}}, 4, false, nullptr},
        {"header length below the size", {{0x0001, ipv4(kPort, kIp)}}, -4, false, nullptr},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes d = datagram(c.attrs, c.headerDelta);
        // For "tail too short" the header is 2 short and 2 bytes are trimmed: after the 12-byte
        // MAPPED-ADDRESS there remain 2 bytes, too few for an attribute header.
        d.resize(d.size() - c.trim);
        StunMessage m;
        // Any rejected attribute fails the whole message, even after a good MAPPED-ADDRESS.
        EXPECT_EQ(parse(d, &m), c.accepted ? 1 : 0);
        if (c.accepted && c.check) {
            EXPECT_TRUE(c.check(m));
        }
    }
}

// Anything below the 20-byte header is rejected, as is null data that claims 20 bytes; the bare
// header alone is a valid message.
TEST(StunParseMessage, ShortDatagrams) {
    Bytes header = datagram({});
    StunMessage m;
    for (size_t n : {0u, 1u, 19u}) {
        Bytes d(header.begin(), header.begin() + static_cast<long>(n));
        EXPECT_EQ(parse(d, &m), 0) << n;
    }
    EXPECT_EQ(STUN_parse_message(nullptr, 20, &m, 0), 0);
    EXPECT_EQ(parse(header, &m), 1);
}

// A request is 28 bytes: the header plus an 8-byte CHANGE-REQUEST with no flags, so a 27-byte
// buffer gets -1.
TEST(StunBindingRequest, LayoutAndIds) {
    char small[27];
    EXPECT_EQ(STUN_build_binding_request(small, sizeof(small)), -1);
    unsigned char a[64], b[64];
    ASSERT_EQ(STUN_build_binding_request(reinterpret_cast<char*>(a), sizeof(a)), 28);
    ASSERT_EQ(STUN_build_binding_request(reinterpret_cast<char*>(b), sizeof(b)), 28);
    const unsigned char expectHead[] = {0x00, 0x01, 0x00, 0x08};
    EXPECT_EQ(memcmp(a, expectHead, 4), 0);
    // The id starts with 1; only its other 15 bytes differ between calls, and they must.
    EXPECT_EQ(a[4], 1);  // first byte of the transaction id
    const unsigned char changeRequest[] = {0x00, 0x03, 0x00, 0x04, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(a + 20, changeRequest, 8), 0);
    EXPECT_NE(memcmp(a + 5, b + 5, 15), 0) << "transaction ids repeat";
}

// Change-port sets flag 2 and change-IP sets 4, together 6; the last argument, 3, becomes the
// first id byte.
TEST(StunBindingRequest, ChangeFlagsAndTestNumber) {
    struct {
        int changePort, changeIp;
        unsigned flags;
    } rows[] = {{0, 0, 0}, {1, 0, 2}, {0, 1, 4}, {1, 1, 6}};
    for (auto r : rows) {
        StunMessage m;
        STUN_build_request_simple(&m, nullptr, r.changePort, r.changeIp, 3);
        char buf[64];
        int len = STUN_encode_message(&m, buf, sizeof(buf), nullptr, 0);
        ASSERT_EQ(len, 28);
        StunMessage back;
        ASSERT_EQ(STUN_parse_message(buf, static_cast<unsigned>(len), &back, 0), 1);
        EXPECT_EQ(back.changeRequest, r.flags);
        EXPECT_EQ(back.header.id[0], 3);
        EXPECT_EQ(back.header.type, STUN_BINDING_REQUEST);
    }
}

TEST(StunEncodeMessage, EveryAttributeInOrderAndBack) {
    StunMessage m;
    // Zeroed first, so every flag not set below stays off.
    memset(&m, 0, sizeof(m));
    m.header.type = STUN_BINDING_RESPONSE;
    for (int i = 0; i < STUN_TID_SIZE; ++i) m.header.id[i] = static_cast<uint8_t>(i + 7);
    StunAddr4 a{kPort, kIp};
    // SECONDARY-ADDRESS is set first here, yet written last: the encoder keeps its own order.
    m.hasSecondaryAddress = 1, m.secondaryAddress = a;
    m.hasMappedAddress = 1, m.mappedAddress = a;
    m.hasResponseAddress = 1, m.responseAddress = a;
    m.hasChangeRequest = 1, m.changeRequest = 4;
    m.hasSourceAddress = 1, m.sourceAddress = a;
    m.hasChangedAddress = 1, m.changedAddress = a;
    m.hasUsername = 1, m.username.size = 4, memcpy(m.username.value, "user", 4);
    m.hasPassword = 1, m.password.size = 8, memcpy(m.password.value, "password", 8);
    m.hasErrorCode = 1, m.errorCode.errorClass = 4, m.errorCode.number = 1, m.errorCode.reasonSize = 4;
    memcpy(m.errorCode.reason, "Nope", 4);
    m.hasUnknownAttributes = 1, m.unknownAttributes.count = 2, m.unknownAttributes.types[0] = 0x20,
    m.unknownAttributes.types[1] = 0x21;
    m.hasReflectedFrom = 1, m.reflectedFrom = a;
    m.hasXorMappedAddress = 1, m.xorMappedAddress = a;
    m.xorOnly = 1;
    m.hasServerName = 1, m.serverName.size = 4, memcpy(m.serverName.value, "name", 4);
    StunText password{};
    password.size = 4;
    memcpy(password.value, "pass", 4);

    char buf[512];
    // MESSAGE-INTEGRITY is not computed: a password fails the encoding whole; an
    // empty one is no password.
    EXPECT_EQ(STUN_encode_message(&m, buf, sizeof(buf), &password, 0), -1);
    StunText empty{};
    int len = STUN_encode_message(&m, buf, sizeof(buf), &empty, 0);
    ASSERT_GT(len, 0);
    // Walk the types in the written order.
    std::vector<unsigned> types;
    // Attributes start after the 20-byte header, each 4 bytes of type and length plus its value;
    // every value here is a multiple of 4, so no padding is skipped.
    for (int at = 20; at < len;) {
        unsigned t = (static_cast<uint8_t>(buf[at]) << 8) | static_cast<uint8_t>(buf[at + 1]);
        unsigned l = (static_cast<uint8_t>(buf[at + 2]) << 8) | static_cast<uint8_t>(buf[at + 3]);
        types.push_back(t);
        at += 4 + static_cast<int>(l);
    }
    std::vector<unsigned> order = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0009,
                                   0x000A, 0x000B, 0x8020, 0x0021, 0x8022, 0x8050};
    EXPECT_EQ(types, order);

    StunMessage back;
    ASSERT_EQ(STUN_parse_message(buf, static_cast<unsigned>(len), &back, 0), 1);
    EXPECT_TRUE(isAddr(back.mappedAddress) && isAddr(back.responseAddress) && isAddr(back.sourceAddress) &&
                isAddr(back.changedAddress) && isAddr(back.reflectedFrom) && isAddr(back.xorMappedAddress) &&
                isAddr(back.secondaryAddress));
    EXPECT_EQ(back.changeRequest, 4u);
    EXPECT_EQ(std::string(back.username.value), "user");
    EXPECT_EQ(std::string(back.password.value), "password");
    EXPECT_EQ(std::string(back.errorCode.reason), "Nope");
    EXPECT_EQ(back.unknownAttributes.count, 2);
    EXPECT_EQ(back.unknownAttributes.types[1], 0x21);
    EXPECT_EQ(back.xorOnly, 1);
    EXPECT_EQ(std::string(back.serverName.value), "name");
    // No MESSAGE-INTEGRITY is written, even with no password.
    EXPECT_FALSE(back.hasMessageIntegrity);
    EXPECT_EQ(memcmp(back.header.id, m.header.id, STUN_TID_SIZE), 0);

    // No password is the same as an empty one; too small a buffer fails whole.
    int plain = STUN_encode_message(&m, buf, sizeof(buf), nullptr, 0);
    EXPECT_EQ(plain, len);
    // One byte short of the needed length gives -1 rather than a cut message.
    EXPECT_EQ(STUN_encode_message(&m, buf, static_cast<unsigned>(plain - 1), nullptr, 0), -1);
}

TEST(StunBindingResponse, MappedAndChangedTexts) {
    char mapped[STUN_ADDR_TEXT_SIZE];
    char changed[STUN_IP_TEXT_SIZE];
    // Both buffers are filled with 'x' first, so a missing terminator would show as a failed
    // string compare.
    auto call = [&](const Bytes& d) {
        memset(mapped, 'x', sizeof(mapped));
        memset(changed, 'x', sizeof(changed));
        return STUN_parse_binding_response(reinterpret_cast<const char*>(d.data()), static_cast<unsigned>(d.size()),
                                           mapped, 0, changed);
    };
    // MAPPED-ADDRESS becomes "ip:port" and CHANGED-ADDRESS only "ip"; 0xCB007165 reads as
    // 203.0.113.101.
    ASSERT_EQ(call(datagram({{0x0001, ipv4(kPort, kIp)}, {0x0005, ipv4(3479, 0xCB007165)}})), 0);
    EXPECT_STREQ(mapped, "203.0.113.7:40123");
    EXPECT_STREQ(changed, "203.0.113.101");

    ASSERT_EQ(call(datagram({{0x0001, ipv4(65535, 0xFFFFFFFF)}})), 0);
    EXPECT_STREQ(mapped, "255.255.255.255:65535");
    EXPECT_STREQ(changed, "0.0.0.0");

    // -1 for an id not starting with 1, for a response with no MAPPED-ADDRESS, and for any message
    // the raw parser rejects.
    EXPECT_EQ(call(datagram({{0x0001, ipv4(kPort, kIp)}}, 0, 2)), -1) << "transaction id not beginning with 1";
    EXPECT_EQ(call(datagram({{0x0005, ipv4(kPort, kIp)}})), -1) << "no MAPPED-ADDRESS";
    EXPECT_EQ(call(datagram({{0x0001, ipv4(kPort, kIp)}, {0x0020, ipv4(kPort, kIp)}})), -1);
    Bytes d = datagram({{0x0001, ipv4(kPort, kIp)}});
    // A null changed buffer is allowed; only the mapped text is written.
    EXPECT_EQ(STUN_parse_binding_response(reinterpret_cast<const char*>(d.data()), static_cast<unsigned>(d.size()),
                                          mapped, 0, nullptr),
              0);
}

// Without a port, or with one that does not begin with a digit or is followed by other characters,
// the port is 3478; a digits-only port must lie within 1024 to 65534, and an unresolvable or
// malformed address fails.
TEST(StunServerName, PortsAndAddresses) {
    struct Row {
        const char* text;
        bool ok;
        uint32_t addr;
        uint16_t port;
    } rows[] = {
        {"203.0.113.100", true, 0xCB007164, 3478},
        {"203.0.113.100:1024", true, 0xCB007164, 1024},
        {"203.0.113.100:65534", true, 0xCB007164, 65534},
        {"203.0.113.100:1023", false, 0, 0},
        {"203.0.113.100:65535", false, 0, 0},
        {"203.0.113.100:99999999", false, 0, 0},
        {"203.0.113.100:40000x", true, 0xCB007164, 3478},
        {"203.0.113.100:", true, 0xCB007164, 3478},
        {"203.0.113.100:+5000", true, 0xCB007164, 3478},  // no digits first: the default port
        {"203.0.113.100:-5000", true, 0xCB007164, 3478},
        {"localhost:5000", true, 0x7F000001, 5000},
        {"1.2.3", false, 0, 0},
        {"203.0.113.300", false, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        StunAddr4 a{0, 0};
        EXPECT_EQ(STUN_parse_server_name(r.text, &a), r.ok ? 1 : 0);
        if (r.ok) {
            EXPECT_EQ(a.addr, r.addr);
            EXPECT_EQ(a.port, r.port);
        }
    }
    StunAddr4 a;
    EXPECT_EQ(STUN_parse_server_name(nullptr, &a), 0);
}

// Reads the port the kernel gave a socket bound to port 0.
int boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// One bind attempt on that port with no retry; the probe socket is closed at once.
bool portFree(int port) {
    int fd = STUN_open_port(port, 0, 0, 1, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Needs a taken port p with p + 5 free; a retry with enough tries is expected to land exactly on p
// + 5.
TEST(StunOpenPort, RetrySearchIsBounded) {
    // A taken port whose neighbour 5 up is free.
    int taken = -1, port = 0;
    for (int i = 0; i < 50 && taken < 0; ++i) {
        int fd = STUN_open_port(0, 0, 0, 1, 0);
        ASSERT_GE(fd, 0);
        int p = boundPort(fd);
        // p + 10 <= 65535 keeps the retry search inside the port range.
        if (p + 10 <= 65535 && portFree(p + 5)) {
            taken = fd;
            port = p;
        } else {
            close(fd);
        }
    }
    ASSERT_GE(taken, 0);
    // Retry off, or retry on with one try, both fail on the taken port.
    EXPECT_EQ(STUN_open_port(port, 0, 0, 64, 0), -1) << "no retry asked";
    EXPECT_EQ(STUN_open_port(port, 0, 1, 1, 0), -1) << "one try only";
    int fd = STUN_open_port(port, 0, 1, 64, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(boundPort(fd), port + 5);
    close(fd);
    close(taken);
    // 70000 is beyond the port range and fails even with retries.
    EXPECT_EQ(STUN_open_port(70000, 0, 1, 64, 0), -1);
}

TEST(StunOpenPort, InterfaceAddress) {
    // 127.0.0.1 binds every interface; a foreign address cannot be bound (the NAT test).
    int fd = STUN_open_port(0, 0x7F000001, 0, 1, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
    close(fd);
    fd = STUN_open_port(0, 0x7F000002, 0, 1, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(STUN_open_port(0, 0xC6336407 /* 198.51.100.7 */, 0, 1, 0), -1);
}

}  // namespace
