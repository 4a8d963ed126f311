/*
 * Checks the crypto helpers against fixed vectors: MD5, SHA-1 and SHA-256 digests, HMAC with SHA-1
 * and SHA-256, base64, and hex. The digest and MAC results are dereferenced before hex, so each of
 * these calls is expected to succeed. Hex turns the bytes into digit pairs that are compared with
 * the expected strings.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/Crypto.h"

namespace {

// Turns each pair of hex digits into one byte; a trailing odd digit is ignored.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Gives the bytes from `from` to `to` inclusive, so range(1, 25) is 25 bytes.
std::string range(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += static_cast<char>(i);
    return s;
}

struct MacCase {
    std::string key, data, expected;
};

}  // namespace

TEST(Crypto, DigestVectors) {
    const std::pair<std::string, std::string> md5[] = {  // RFC 1321
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    };
    for (const auto& [in, out] : md5) EXPECT_EQ(crypto::hex(*crypto::md5(in)), out) << in;
    EXPECT_EQ(crypto::hex(*crypto::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(crypto::hex(*crypto::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(crypto::hex(*crypto::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::hex(*crypto::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HmacSha1Rfc2202) {
    const MacCase cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {range(1, 25), std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    // Each MAC is compared in full, including the truncation case, whose expected value here is
    // the whole 40-digit MAC.
    for (const auto& c : cases) EXPECT_EQ(crypto::hex(*crypto::hmacSha1(c.key, c.data)), c.expected) << c.data;
}

TEST(Crypto, HmacSha256Rfc4231) {
    const MacCase cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {range(1, 25), std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},  // 128-bit prefix
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // The truncation case expects only a 32-digit prefix, so each MAC is compared up to the
    // expected length and then checked to be the full 64 digits.
    for (const auto& c : cases) {
        auto mac = crypto::hex(*crypto::hmacSha256(c.key, c.data));
        EXPECT_EQ(mac.substr(0, c.expected.size()), c.expected) << c.data;
        EXPECT_EQ(mac.size(), 64u);
    }
    // An empty key is a valid key.
    EXPECT_EQ(crypto::hex(*crypto::hmacSha256("", "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, Base64Rfc4648AndHex) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {fromHex("fbff"), "+/8="},  // the two last letters of the alphabet
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(crypto::base64(in), out) << in;
    // For n = 3145730 bytes, padded output is 4 * ((n + 2) / 3) = 4 * 1048577 = 4194308
    // characters.
    std::string big(3 * 1024 * 1024 + 2, 'A');  // crosses the chunk boundary
    auto enc = crypto::base64(big);
    EXPECT_EQ(enc.size(), 4 * ((big.size() + 2) / 3));
    // Long output is one line, with no breaks inserted.
    EXPECT_EQ(enc.find('\n'), std::string::npos);
    // The last group holds the two leftover bytes, so it ends in a single '='.
    EXPECT_EQ(enc.substr(enc.size() - 4), "QUE=");
    // The explicit length of 4 keeps the leading NUL from ending the string, and hex keeps every
    // zero byte.
    EXPECT_EQ(crypto::hex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}
