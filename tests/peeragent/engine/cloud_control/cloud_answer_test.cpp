// Reading the cloud's answers: status line, codes, the peer list and its
// limits, the kept texts, and when an answer being received is complete.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "LogCapture.h"
#include "peeragent/engine/CloudControl.h"

namespace {

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string device(const std::string& ip, int port, int nat, int publics, const std::string& pubBase = "198.51.100.") {
    std::string d = "{\"priIp\":\"" + ip + "\",\"priPort\":" + std::to_string(port) +
                    ",\"natType\":" + std::to_string(nat) + ",\"publicIpList\":[";
    // The comma goes only before entries after the first, so the array stays valid JSON, and
    // publics=0 leaves an empty "[]".
    for (int i = 0; i < publics; ++i)
        d += (i ? "," : "") + std::string("{\"pubIp\":\"") + pubBase + std::to_string(i + 1) +
             "\",\"pubPort\":" + std::to_string(40000 + i) + "}";
    return d + "]}";
}

// Wraps an ipList in an errorCode 0 answer that carries a session id and a wgConfig section, so a
// case can check that both reach the kept response text.
std::string ready(const std::string& ipList, const std::string& sid = "0a1b2c3d") {
    return "{\"errorCode\":0,\"msg\":\"success\",\"result\":{\"p2pInfo\":{\"sessionId\":\"" + sid +
           "\",\"ipList\":[" + ipList + "]},\"wgConfig\":{\"wgInterface\":{\"privateKey\":\"cHOvufX2PQ5xFVd=\"}}}}";
}

std::string manyDevices(int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + device("10.0.0." + std::to_string(i + 1), 5000 + i, 6, 1);
    return list;
}

// Gives "a.b.c.d:port" with the port turned back from network order, so expectations compare plain
// text rather than raw address bytes.
std::string ip(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Every output starts at a sentinel so a case can tell what the parser wrote and what it left
// alone. The context points into this object's own members, so a Reader must stay where it was
// made.
struct Reader {
    p2p_peer_entry peers[P2P_MAX_PEERS] = {};
    // -1 means never written, and a refused answer must leave it at -1.
    int peerCount = -1;
    vpn_cloud_ctx ctx{};
    // "x" tells an untouched buffer apart from the empty text a successful read writes.
    char out[VPN_CLOUD_BUF_SIZE] = "x";
    // Any value other than 0 works here, so a case that expects 0 proves the parser reset the code
    // itself.
    int code = 12345;
    Reader() {
        ctx.peers = peers;
        ctx.peerCount = &peerCount;
    }
    // Each case builds its own Reader, and this clear runs at its end, so no case sees texts kept
    // by another.
    ~Reader() { vpn_cloud_ctx_clear(&ctx); }
    // The answer goes in with its exact byte count rather than relying on a terminator. outSize
    // lets a test shrink the output space below the full buffer.
    int read(int kind, const std::string& answer, int outSize = VPN_CLOUD_BUF_SIZE) {
        return _vpn_stun_cloud_parse_response(kind, answer.data(), static_cast<int>(answer.size()), out, outSize,
                                              &code, &ctx);
    }
    // Turns a null kept text into "(none)" so the table can compare it like any other string.
    std::string errorResult() const { return ctx.cloudErrorResult ? ctx.cloudErrorResult : "(none)"; }
};

TEST(CloudAnswer, Table) {
    // This device has neither natType nor publicIpList, and the case expects the whole answer to
    // be refused and kept as it came.
    const std::string devicesWithoutNat =
        "{\"errorCode\":0,\"result\":{\"p2pInfo\":{\"sessionId\":\"ab\",\"ipList\":[{\"priIp\":\"10.0.0.1\","
        "\"priPort\":5000}]}}}";
    // rc is the parser's return value: 4 with "wait" for an answer to poll again, 0 with "" for an
    // answer read into peers, and -1 for a refusal.
    struct Case {
        const char* what;
        int kind;
        std::string answer;
        int rc;
        const char* out;     // expected output text when rc >= 0
        int code;            // expected cloud code
        int peerCount;       // expected, -1 = untouched
        std::string kept;    // expected cloudErrorResult, "(none)" for none
        // Optional checks that run on the Reader after the common ones.
        std::function<void(const Reader&)> more = nullptr;
    } cases[] = {
        {"connect accepted", 10, ok("{\"errorCode\":0,\"msg\":\"success\"}"), 4, "wait", 0, -1, "(none)"},
        {"connect refused", 10, ok("{\"errorCode\":-501007,\"msg\":\"bad encryptInfo\"}"), -1, nullptr, -501007, -1,
         "{\"errorCode\":-501007,\"msg\":\"bad encryptInfo\"}"},
        {"connect answered with the peers' code", 10, ok("{\"errorCode\":-501004}"), -1, nullptr, -501004, -1,
         "{\"errorCode\":-501004}"},
        {"vpnConfig wait", 14, ok("{\"errorCode\":-501004,\"msg\":\"waiting\"}"), 4, "wait", -501004, -1, "(none)"},
        {"vpnConfig wait as error_code", 14, ok("{\"error_code\":-501004}"), 4, "wait", -501004, -1, "(none)"},
        {"errorCode wins over error_code", 14, ok("{\"errorCode\":-7,\"error_code\":-501004}"), -1, nullptr, -7, -1,
         "{\"errorCode\":-7,\"error_code\":-501004}"},
        {"errorCode that is no number", 14, ok("{\"errorCode\":\"0\"}"), -1, nullptr, 0, -1, "{\"errorCode\":\"0\"}"},
        {"no code at all", 14, ok("{\"msg\":\"x\"}"), -1, nullptr, 0, -1, "{\"msg\":\"x\"}"},
        {"vpnConfig error code", 14, ok("{\"errorCode\":-501009}"), -1, nullptr, -501009, -1,
         "{\"errorCode\":-501009}"},
        {"success with peers", 14,
         ok(ready(device("10.0.0.5", 5000, 6, 2) + "," + device("10.0.0.6", 5001, 8, 0), "0a1b2c3d")), 0, "", 0, 2,
         "(none)",
         [](const Reader& r) {
             // The port is compared after the conversion from network order that ip() does.
             EXPECT_EQ(ip(r.peers[0].privateAddr), "10.0.0.5:5000");
             EXPECT_EQ(r.peers[0].privateAddr.sin_family, AF_INET);
             EXPECT_EQ(r.peers[0].natType, 6);
             ASSERT_EQ(r.peers[0].publicCount, 2);
             EXPECT_EQ(ip(r.peers[0].publicAddr[0]), "198.51.100.1:40000");
             EXPECT_EQ(ip(r.peers[0].publicAddr[1]), "198.51.100.2:40001");
             EXPECT_EQ(ip(r.peers[1].privateAddr), "10.0.0.6:5001");
             EXPECT_EQ(r.peers[1].natType, 8);
             EXPECT_EQ(r.peers[1].publicCount, 0);
             EXPECT_STREQ(r.ctx.sessionId, "0a1b2c3d");
             std::string result = r.ctx.cloudResponseJson ? r.ctx.cloudResponseJson : "";
             // rfind from position 0 is a prefix test: the kept response text must begin at the
             // result object, without the errorCode and msg around it.
             EXPECT_EQ(result.rfind("{\"p2pInfo\":{\"sessionId\":\"0a1b2c3d\",\"ipList\":[", 0), 0u) << result;
             EXPECT_NE(result.find("\"wgConfig\":{\"wgInterface\":{\"privateKey\":\"cHOvufX2PQ5xFVd=\"}}}"),
                       std::string::npos)
                 << result;
         }},
        {"13 devices: 12 read", 14, ok(ready(manyDevices(13))), 0, "", 0, 12, "(none)",
         [](const Reader& r) { EXPECT_EQ(ip(r.peers[11].privateAddr), "10.0.0.12:5011"); }},
        {"a device after the twelfth is not looked at", 14,
         ok(ready(manyDevices(12) + ",{\"priIp\":7}")), 0, "", 0, 12, "(none)"},
        {"7 public addresses: 5 kept", 14, ok(ready(device("10.0.0.5", 5000, 6, 7))), 0, "", 0, 1, "(none)",
         [](const Reader& r) {
             EXPECT_EQ(r.peers[0].publicCount, 5);
             EXPECT_EQ(ip(r.peers[0].publicAddr[4]), "198.51.100.5:40004");
         }},
        {"a device without natType", 14, ok(devicesWithoutNat), -1, nullptr, 0, -1, devicesWithoutNat},
        {"a priIp that is no IPv4 address", 14, ok(ready(device("10.0.0.300", 5000, 6, 0))), -1, nullptr, 0, -1,
         "{\"errorCode\":0,\"msg\":\"success\",\"result\":{\"p2pInfo\":{\"sessionId\":\"0a1b2c3d\",\"ipList\":[{"
         "\"priIp\":\"10.0.0.300\",\"priPort\":5000,\"natType\":6,\"publicIpList\":[]}]},\"wgConfig\":{"
         "\"wgInterface\":{\"privateKey\":\"cHOvufX2PQ5xFVd=\"}}}}"},
        {"a port out of range", 14, ok(ready(device("10.0.0.5", 70000, 6, 0))), -1, nullptr, 0, -1, "", nullptr},
        {"a public address without pubPort", 14,
         ok(ready("{\"priIp\":\"10.0.0.5\",\"priPort\":1,\"natType\":6,\"publicIpList\":[{\"pubIp\":\"1.2.3.4\"}]}")),
         -1, nullptr, 0, -1, "", nullptr},
        {"ready without ipList", 14, ok("{\"errorCode\":0,\"result\":{\"p2pInfo\":{\"sessionId\":\"ab\"}}}"), 0, "",
         0, 0, "(none)"},
        {"ready without sessionId", 14, ok("{\"errorCode\":0,\"result\":{\"p2pInfo\":{}}}"), -1, nullptr, 0, -1,
         "{\"errorCode\":0,\"result\":{\"p2pInfo\":{}}}"},
        {"HTTP/1.0 200", 14, "HTTP/1.0 200 OK\r\n\r\n{\"errorCode\":-501004}", 4, "wait", -501004, -1, "(none)"},
        {"bytes before the status line", 10, "\r\n" + ok("{\"errorCode\":0}"), 4, "wait", 0, -1, "(none)"},
        {"status 503", 14, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\n{}", -1, nullptr, -503, -1,
         "(none)"},
        {"status 404 on HTTP/1.0", 10, "HTTP/1.0 404 Not Found\r\n\r\n", -1, nullptr, -404, -1, "(none)"},
        {"status that is no number", 10, "HTTP/1.1 2x0 Odd\r\n\r\n{}", -1, nullptr, 0, -1, "(none)"},
        {"status with a sign", 10, "HTTP/1.1 -12 Odd\r\n\r\n{}", -1, nullptr, 0, -1, "(none)"},
        {"other protocol", 10, "HTTP/2 200\r\n\r\n{\"errorCode\":0}", -1, nullptr, 0, -1, "(none)"},
        {"no status line", 10, "{\"errorCode\":0}", -1, nullptr, 0, -1, "(none)"},
        {"too short", 10, "HTTP/1.1 200", -1, nullptr, 0, -1, "(none)"},
        {"no empty line", 10, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", -1, nullptr, 0, -1, "(none)"},
        {"body without JSON", 10, ok("service down"), -1, nullptr, 0, -1, "(none)"},
        {"body with broken JSON", 10, ok("{\"errorCode\":"), -1, nullptr, 0, -1, "(none)"},
    };
    // Each case gets a fresh Reader, so sentinels and context start clean and earlier kept texts
    // cannot leak into it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r;
        EXPECT_EQ(r.read(c.kind, c.answer), c.rc);
        // The output text is compared only on success, because the rows give no expected text for
        // a refusal.
        if (c.rc >= 0) {
            EXPECT_STREQ(r.out, c.out);
        }
        EXPECT_EQ(r.code, c.code);
        // A refusal must leave the peer count at its sentinel and store no session id, even when
        // peers were read before the field that failed.
        if (c.rc < 0) {
            EXPECT_EQ(r.peerCount, -1);  // a refused answer changes no peer
            EXPECT_EQ(r.ctx.sessionId, nullptr);
        } else {
            EXPECT_EQ(r.peerCount, c.peerCount);
        }
        // An empty kept string skips this check; the port-range and pubPort rows use it and do not
        // pin the kept text.
        if (!c.kept.empty()) {
            EXPECT_EQ(r.errorResult(), c.kept);
        }
        if (c.more) c.more(r);
    }
}

TEST(CloudAnswer, RefusedArgumentsAndSmallOutput) {
    Reader r;
    std::string wait = ok("{\"errorCode\":-501004}");
    // Four bytes cannot hold "wait" plus its terminating NUL, but five can, and the return value 4
    // is the length of the text.
    EXPECT_EQ(r.read(14, wait, 4), -1);  // "wait" and its terminator need 5 bytes
    EXPECT_EQ(r.read(14, wait, 5), 4);
    // Kind 0 and kind 15 are refused, as are an empty answer and a null output buffer, all with
    // -1.
    EXPECT_EQ(r.read(0, wait), -1);
    EXPECT_EQ(r.read(15, wait), -1);
    EXPECT_EQ(r.read(14, ""), -1);
    EXPECT_EQ(_vpn_stun_cloud_parse_response(14, wait.data(), static_cast<int>(wait.size()), nullptr, 10, &r.code,
                                             &r.ctx),
              -1);
    // A stale code from an earlier answer does not survive into the next one.
    r.code = -501004;
    // The code was left at -501004 before this read, and unreadable input must still reset it to
    // 0.
    EXPECT_EQ(r.read(14, "garbage"), -1);
    EXPECT_EQ(r.code, 0);
}

TEST(CloudAnswer, LaterAnswersReplaceTheKeptTexts) {
    Reader r;
    // After two refusals in a row, only the second answer's text stays kept.
    EXPECT_EQ(r.read(14, ok("{\"errorCode\":-1}")), -1);
    EXPECT_EQ(r.read(14, ok("{\"errorCode\":-2}")), -1);
    EXPECT_EQ(r.errorResult(), "{\"errorCode\":-2}");
    // After two successful reads, the session id and peer 0 come from the later answer.
    EXPECT_EQ(r.read(14, ok(ready(device("10.0.0.5", 5000, 6, 1), "aa"))), 0);
    EXPECT_EQ(r.read(14, ok(ready(device("10.0.0.7", 5000, 6, 1), "bb"))), 0);
    EXPECT_STREQ(r.ctx.sessionId, "bb");
    EXPECT_EQ(ip(r.peers[0].privateAddr), "10.0.0.7:5000");
}

TEST(CloudAnswer, LargeAnswerIsReadWhole) {
    // Far beyond the 5120 bytes of a request buffer: the VPN configuration may grow.
    std::string pad(300 * 1024, 'x');
    std::string body = "{\"errorCode\":0,\"result\":{\"p2pInfo\":{\"sessionId\":\"cafe\",\"ipList\":[" +
                       device("10.0.0.5", 5000, 6, 1) + "]},\"accessResource\":{\"note\":\"" + pad + "\"}}}";
    std::string answer = ok(body);
    long cl = -1;
    // A complete answer returns its full length. The 2000000-byte announcement in
    // AnswerCompleteness returns -1, so the cap lies between this answer's size and that figure.
    EXPECT_EQ(vpn_cloud_answer_ready(answer.data(), answer.size(), &cl), static_cast<long>(answer.size()));
    Reader r;
    ASSERT_EQ(r.read(14, answer), 0);
    EXPECT_EQ(r.peerCount, 1);
    // The kept response keeps the filler in full and is not cut to any buffer size.
    EXPECT_GT(strlen(r.ctx.cloudResponseJson), pad.size());
}

TEST(CloudAnswer, DumpInTheLogHidesKeysAndIds) {
    // The capture must exist before the read so that the dump lands in its file.
    LogCapture log;
    Reader r;
    std::string body = "{\"errorCode\":0,\"result\":{\"p2pInfo\":{\"sessionId\":\"ab\"},\"wgConfig\":{\"wgInterface\":"
                       "{\"privateKey\":\"U2AkssP1TKKmmcO9FWckeYYspVTgOHKgDlF6Tjm0OKX=\"}},\"newEncryptInfo\":"
                       "\"NewEncryptedValue\"}}";
    ASSERT_EQ(r.read(14, ok(body)), 0);
    std::string text = log.text();
    // The dump starts with this marker and carries the raw status line and body.
    EXPECT_NE(text.find("<<<<<<<<<<response begin{"), std::string::npos) << text;
    EXPECT_NE(text.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(text.find("\"sessionId\":\"ab\""), std::string::npos);
    // The log must not contain the start of the privateKey value or the newEncryptInfo value,
    // while the sessionId "ab" stays readable.
    EXPECT_EQ(text.find("U2VjcmV0UHJpdmF0ZUtleVZhbHVl"), std::string::npos) << text;
    EXPECT_EQ(text.find("NewEncryptedValue"), std::string::npos) << text;
    // The kept text is for the service and stays whole.
    EXPECT_NE(std::string(r.ctx.cloudResponseJson).find("U2VjcmV0UHJpdmF0ZUtleVZhbHVl"), std::string::npos);
}

TEST(HttpHeader, ContentLengthAndBodyLength) {
    // Each row gives a raw text, the Content-Length expected (-1 when absent or not accepted) and
    // the body length. In the first row the header says 12 while the body {"a":1} is 7 bytes, so
    // the two results are independent.
    struct Case {
        const char* text;
        long contentLength;
        long bodyLength;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"a\":1}", 12, 7},
        {"HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\n{\"a\":1}", 7, 7},
        {"HTTP/1.1 200 OK\r\nContent-Length:7\r\n\r\n", 7, 0},
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 7\r\n\r\n{\"a\":1}", -1, 7},  // only the two spellings
        {"HTTP/1.1 200 OK\r\nContent-length: 7\r\n\r\n{\"a\":1}", -1, 7},
        {"HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", -1, 7},
        {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", -1, 0},  // no sign either way
        {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n", 999999999999L, 0},  // 12 digits at most
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nX: 1\r\n\r\ncontent-length: 5", -1, 17},  // a body is no header
        {"HTTP/1.1 200 OK\r\nContent-Length: 3", 3, 0},                 // header not ended yet
    };
    for (const auto& c : cases) {
        // Both functions get only the text with no byte count, so they read up to its terminating
        // NUL.
        EXPECT_EQ(http_content_length(c.text), c.contentLength) << c.text;
        EXPECT_EQ(http_body_length(c.text), c.bodyLength) << c.text;
    }
}

TEST(HttpHeader, AnswerCompleteness) {
    // A 39-byte header plus a 15-byte body makes 54 bytes in all, which matches its
    // Content-Length.
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"errorCode\":0}";
    const std::string lower = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}";
    struct Case {
        const char* what;
        std::string data;
        long expected;
    } cases[] = {
        {"whole", whole, static_cast<long>(whole.size())},
        {"body short by one", whole.substr(0, whole.size() - 1), 0},
        {"header cut in its number", "HTTP/1.1 200 OK\r\nContent-Length: 1", 0},
        {"header not ended", "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n", 0},
        {"no Content-Length", "HTTP/1.1 200 OK\r\n\r\n{\"errorCode\":0}", 0},
        {"lower case", lower, static_cast<long>(lower.size())},
        {"capitals are not read", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\n{}", 0},
        {"announced beyond the cap", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n{", -1},
    };
    for (const auto& c : cases) {
        long cl = -1;
        // A fresh cl of -1 for each row, so no length read for one row carries over into the next.
        EXPECT_EQ(vpn_cloud_answer_ready(c.data.data(), c.data.size(), &cl), c.expected) << c.what;
    }
    // Arriving in pieces: the length is read once, when the header is whole.
    long cl = -1;
    // At 30 bytes the text stops at "Content-Lengt", the header is not whole, and cl stays -1.
    EXPECT_EQ(vpn_cloud_answer_ready(whole.data(), 30, &cl), 0);
    EXPECT_EQ(cl, -1);
    // At 45 bytes the 39-byte header is whole, so cl becomes 15, but only 6 body bytes have come,
    // so the result is still 0.
    EXPECT_EQ(vpn_cloud_answer_ready(whole.data(), 45, &cl), 0);
    EXPECT_EQ(cl, 15);
    EXPECT_EQ(vpn_cloud_answer_ready(whole.data(), whole.size(), &cl), static_cast<long>(whole.size()));
    // One byte over VPN_CLOUD_ANSWER_MAX is refused even though this text has no header end at
    // all.
    std::string huge(VPN_CLOUD_ANSWER_MAX + 1, 'a');
    cl = -1;
    EXPECT_EQ(vpn_cloud_answer_ready(huge.data(), huge.size(), &cl), -1);
}

}  // namespace
