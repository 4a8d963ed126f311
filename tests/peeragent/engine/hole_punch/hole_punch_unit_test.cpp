// Punch type selection and the punch packet format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peeragent/engine/HolePunch.h"

namespace {

// Type 8 gives 3 whatever the address count. Otherwise the count decides only for some types: type
// 7 with five addresses and types 10 to 15 still give 1.
TEST(HolePunchSelectType, FollowsOwnNatTypeAndPublicAddressCount) {
    struct Case {
        int natType, detectNum, expected;
    } cases[] = {
        {0, 0, 1},  {0, 1, 1},  {2, 1, 1},   {6, 1, 1},  // one public address: cone
        {2, 2, 2},  {6, 5, 2},  {0, 3, 2},               // several public addresses
        {8, 1, 3},  {8, 4, 3},                           // dependent mapping
        {10, 1, 1}, {12, 3, 1}, {14, 0, 1}, {15, 2, 1},  // firewall, blocked, unknown, failed: cone
        {7, 5, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HolePunch_SelectType(c.natType, c.detectNum), c.expected)
            << "natType " << c.natType << " detectNum " << c.detectNum;
}

// A packet is the eight header bytes 0,0,0,0,1,packType,0,0 followed by the session id decoded
// from hex, with either letter case. For example, "0a1BfF" becomes 0x0a,0x1b,0xff, making eleven
// bytes. An id that cannot be decoded leaves the header alone.
TEST(HolePunchPack, LayoutAndSessionIdLimits) {
    struct Case {
        std::string sid;
        int packType;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"0a1BfF", 1, {0, 0, 0, 0, 1, 1, 0, 0, 0x0a, 0x1b, 0xff}},
        {"00", 2, {0, 0, 0, 0, 1, 2, 0, 0, 0x00}},
        {"", 1, {0, 0, 0, 0, 1, 1, 0, 0}},
        {"abc", 1, {0, 0, 0, 0, 1, 1, 0, 0}},                    // odd length: header alone
        {"0g", 2, {0, 0, 0, 0, 1, 2, 0, 0}},                     // not hex: header alone
        {std::string(92, 'a'), 1, {0, 0, 0, 0, 1, 1, 0, 0}},     // too long: header alone
    };
    for (const auto& c : cases) {
        uint8_t buf[HOLE_PUNCH_MAX_PACK];
        // The return value is the packet length; the case comparison copies exactly that many
        // bytes from buf.
        int len = HolePunch_MakePack(buf, c.packType, c.sid.c_str());
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), c.expected) << "sid '" << c.sid << "'";
    }
    uint8_t buf[HOLE_PUNCH_MAX_PACK];
    // Ninety hex characters decode to 45 bytes, so the packet is 8+45=53 bytes and its last byte,
    // index 52, is 0xee. Ninety-two characters fall back to the header alone, so 90 is the longest
    // id the cases accept.
    std::string longest(90, 'e');
    EXPECT_EQ(HolePunch_MakePack(buf, 1, longest.c_str()), 53);
    EXPECT_EQ(buf[52], 0xee);
}

// Parsing returns packType when the fifth byte is 1, packType is 1 or 2, and the decoded id
// follows the header. Extra bytes after the id are ignored; a short packet or a differing id gives
// 0.
TEST(HolePunchPack, ParseAcceptsOnlyThisSessionsRequestsAndResponses) {
    const char* sid = "a1b2c3";
    std::vector<uint8_t> request = {0, 0, 0, 0, 1, 1, 0, 0, 0xa1, 0xb2, 0xc3};
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        int expected;
    } cases[] = {
        {"request", request, 1},
        {"response", {0, 0, 0, 0, 1, 2, 0, 0, 0xa1, 0xb2, 0xc3}, 2},
        {"trailing bytes", {0, 0, 0, 0, 1, 2, 0, 0, 0xa1, 0xb2, 0xc3, 9, 9}, 2},
        {"one byte short", {0, 0, 0, 0, 1, 1, 0, 0, 0xa1, 0xb2}, 0},
        {"header only", {0, 0, 0, 0, 1, 1, 0, 0}, 0},
        {"type 2", {0, 0, 0, 0, 2, 1, 0, 0, 0xa1, 0xb2, 0xc3}, 0},
        {"other session", {0, 0, 0, 0, 1, 1, 0, 0, 0xa1, 0xb2, 0xc4}, 0},
        {"packType 3", {0, 0, 0, 0, 1, 3, 0, 0, 0xa1, 0xb2, 0xc3}, 0},
        {"packType 0", {0, 0, 0, 0, 1, 0, 0, 0, 0xa1, 0xb2, 0xc3}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HolePunch_ParsePack(c.data.data(), static_cast<int>(c.data.size()), sid), c.expected) << c.what;

    // What we send is what we accept.
    uint8_t buf[HOLE_PUNCH_MAX_PACK];
    int len = HolePunch_MakePack(buf, 2, sid);
    EXPECT_EQ(HolePunch_ParsePack(buf, len, sid), 2);
    // Without a usable id the header alone is a packet of this session.
    len = HolePunch_MakePack(buf, 1, "xyz");
    EXPECT_EQ(HolePunch_ParsePack(buf, len, "xyz"), 1);
}

// Decoding returns the byte count, or -1 for odd length, any non-hex character including spaces,
// signs and "0x", null text, or output too small ("aabb" needs 2 bytes, the cap here is 1).
TEST(HolePunchHex, DecodesPairsAndRejectsBadText) {
    uint8_t out[45];
    EXPECT_EQ(HexToBytes("00ff7F", out, 45), 3);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x7f);
    EXPECT_EQ(HexToBytes("", out, 45), 0);
    EXPECT_EQ(HexToBytes("f", out, 45), -1);
    EXPECT_EQ(HexToBytes(" f", out, 45), -1);
    EXPECT_EQ(HexToBytes("0x", out, 45), -1);
    EXPECT_EQ(HexToBytes("+f", out, 45), -1);
    EXPECT_EQ(HexToBytes("-1", out, 45), -1);
    EXPECT_EQ(HexToBytes("aabb", out, 1), -1);
    EXPECT_EQ(HexToBytes(nullptr, out, 45), -1);
}

}  // namespace
