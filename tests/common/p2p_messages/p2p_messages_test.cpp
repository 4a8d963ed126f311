/*
 * Tests the peer-link messages: P2PTaskRequest and P2PDisconnectRequest going out,
 * P2PRequestResult coming back with its optional EventTracking, and the helpers that read the
 * cloud's error text. Writers go through json conversion and toJsonText, and readers take parsed
 * json and throw json::type_error on a mistyped field. Round trips require write, parse and read
 * to give an equal value and byte-identical text. The log-text functions are checked for hiding
 * secret fields.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/JsonText.h"
#include "common/P2PMessages.h"

using nlohmann::json;

namespace {

// Parses and then reads, so a call can throw parse_error for bad syntax or type_error for a
// mistyped field.
P2PRequestResult readAnswer(const std::string& text) { return readP2PRequestResult(parseJsonText(text)); }

}  // namespace

TEST(P2PMessages, WritersEmitEveryKeySortedCompactRawUtf8) {
    // The fields in declaration order are clientId, deviceType, encryptInfo, stunUrl and
    // iceCloudUrl. The expected text sorts them by key instead, so stunUrl comes last.
    P2PTaskRequest connect{"client-1", "Gerät", "enc==", "stun.example.test", "ice.example.test"};
    EXPECT_EQ(toJsonText(json(connect)),
              "{\"clientId\":\"client-1\",\"deviceType\":\"Gerät\",\"encryptInfo\":\"enc==\","
              "\"iceCloudUrl\":\"ice.example.test\",\"stunUrl\":\"stun.example.test\"}");

    EXPECT_EQ(toJsonText(json(P2PDisconnectRequest{"enc=="})), "{\"encryptInfo\":\"enc==\"}");

    P2PRequestResult failed;
    failed.errorCode = -1;
    // Every key is written even when unset: the empty optionals come out as null and msg as an
    // empty string.
    EXPECT_EQ(toJsonText(json(failed)),
              "{\"cloudErrorResult\":null,\"errorCode\":-1,\"eventTracking\":null,\"msg\":\"\","
              "\"punchResult\":null}");

    P2PRequestResult punched;
    punched.punchResult = PunchResult{51820, "198.51.100.7", 40000, "{\"version\":\"1\"}"};
    punched.cloudErrorResult = "{\"errorCode\":-2028}";
    punched.eventTracking = json{{"stage", 4}};
    // cloudErrorResult and cloudResponseJson hold JSON as strings, so they are written escaped.
    // eventTracking is a json value and is embedded as an object.
    EXPECT_EQ(toJsonText(json(punched)),
              "{\"cloudErrorResult\":\"{\\\"errorCode\\\":-2028}\",\"errorCode\":0,"
              "\"eventTracking\":{\"stage\":4},\"msg\":\"\",\"punchResult\":{\"cloudResponseJson\":"
              "\"{\\\"version\\\":\\\"1\\\"}\",\"endPointAddress\":\"198.51.100.7\",\"endPointPort\":40000,"
              "\"listenPort\":51820}}");
}

TEST(P2PMessages, WriterRefusesTextThatIsNotUtf8) {
    // The deviceType bytes are ill-formed UTF-8, so the strict writer throws type_error while
    // toLogText still produces text.
    P2PTaskRequest bad{"client", "\xC3\x28", "enc", "", ""};
    EXPECT_THROW(toJsonText(json(bad)), json::type_error);
    EXPECT_NE(toLogText(bad).find("\xEF\xBF\xBD"), std::string::npos);  // the log form replaces, never throws
}

// The service writes a request, the agent reads it; the agent writes an answer,
// the service reads it and writes it back for its log.
TEST(P2PMessages, RoundTripBetweenServiceAndAgent) {
    // The clientId holds a quote and a backslash, so the round trip also checks escaping.
    P2PTaskRequest sent{"c\"lient\\1", "router", "e/nc+=", "stun.test", "ice.test"};
    EXPECT_EQ(readP2PTaskRequest(parseJsonText(toJsonText(json(sent)))), sent);

    auto disconnect = readP2PTaskRequest(parseJsonText(toJsonText(json(P2PDisconnectRequest{"e/nc+="}))));
    // A disconnect request read as a task request leaves every field but encryptInfo empty.
    EXPECT_EQ(disconnect, (P2PTaskRequest{"", "", "e/nc+=", "", ""}));

    // Three answers cover different cases. The first has only an error code. The second has a
    // punch result with ports 0 and 65535 and an eventTracking holding the largest unsigned 64-bit
    // value. The third has a non-ASCII msg, nested cloud error text and a plain-string
    // eventTracking.
    P2PRequestResult answers[3];
    answers[0].errorCode = -1000004;
    answers[1].punchResult = PunchResult{0, "203.0.113.9", 65535, "{\"wgConfig\":{}}"};
    answers[1].eventTracking = json::parse(R"({"errorCode":0,"devIpNum":[1,2],"endTime":18446744073709551615})");
    answers[2].errorCode = -501007;
    answers[2].msg = "ключ";
    answers[2].cloudErrorResult = R"({"errorCode":-501007,"result":{"encryptInfo":"new"}})";
    answers[2].eventTracking = json("plain text");
    for (const auto& answer : answers) {
        std::string text = toJsonText(json(answer));
        auto read = readAnswer(text);
        EXPECT_EQ(read, answer) << text;
        // Writing the read value again must reproduce the text byte for byte, not just an equal
        // value.
        EXPECT_EQ(toJsonText(json(read)), text);
    }
}

TEST(P2PMessages, TaskRequestReaderDefaultsAndTypes) {
    // An empty object reads as all-empty strings. Unknown keys such as extra are ignored, and an
    // empty encryptInfo equals the default.
    EXPECT_EQ(readP2PTaskRequest(json::object()), P2PTaskRequest{});
    EXPECT_EQ(readP2PTaskRequest(parseJsonText(R"({"encryptInfo":"e","extra":[1]})")),
              (P2PTaskRequest{"", "", "e", "", ""}));
    EXPECT_EQ(readP2PTaskRequest(parseJsonText(R"({"encryptInfo":""})")), P2PTaskRequest{});
    // null is rejected for string fields, and any top-level value that is not an object throws
    // type_error.
    for (const char* bad : {R"({"clientId":1})", R"({"stunUrl":null})", R"({"deviceType":["x"]})",
                            R"({"iceCloudUrl":true})", "null", "[]", "\"text\"", "7"}) {
        EXPECT_THROW(readP2PTaskRequest(parseJsonText(bad)), json::type_error) << bad;
    }
}

TEST(P2PMessages, AnswerReaderDefaultsNullsAndTypes) {
    struct Case {
        const char* text;
        std::function<void(const P2PRequestResult&)> check;
    };
    // errorCode accepts floats truncated toward zero (2.9 gives 2, -2.9 gives -2) and booleans as
    // 1 or 0. A null optional member means absent. An empty punchResult object gives a default
    // PunchResult, whose fields take floats and booleans the same way. eventTracking keeps any
    // json value, even 0.
    const std::vector<Case> cases = {
        {"{}", [](auto& r) { EXPECT_EQ(r, P2PRequestResult{}); }},
        {R"({"msg":"m","unknown":{"a":1}})", [](auto& r) { EXPECT_EQ(r.msg, "m"); }},
        {R"({"errorCode":2.9})", [](auto& r) { EXPECT_EQ(r.errorCode, 2); }},
        {R"({"errorCode":-2.9})", [](auto& r) { EXPECT_EQ(r.errorCode, -2); }},
        {R"({"errorCode":true})", [](auto& r) { EXPECT_EQ(r.errorCode, 1); }},
        {R"({"errorCode":false})", [](auto& r) { EXPECT_EQ(r.errorCode, 0); }},
        {R"({"errorCode":-2147483648})", [](auto& r) { EXPECT_EQ(r.errorCode, INT32_MIN); }},
        {R"({"errorCode":2147483647})", [](auto& r) { EXPECT_EQ(r.errorCode, INT32_MAX); }},
        {R"({"punchResult":null,"cloudErrorResult":null,"eventTracking":null})",
         [](auto& r) { EXPECT_EQ(r, P2PRequestResult{}); }},
        {R"({"punchResult":{}})", [](auto& r) { EXPECT_EQ(r.punchResult, PunchResult{}); }},
        {R"({"punchResult":{"listenPort":1.5,"endPointPort":true,"endPointAddress":"a"}})",
         [](auto& r) { EXPECT_EQ(r.punchResult, (PunchResult{1, "a", 1, ""})); }},
        {R"({"cloudErrorResult":""})", [](auto& r) { EXPECT_EQ(r.cloudErrorResult, ""); }},
        {R"({"eventTracking":"s"})", [](auto& r) { EXPECT_EQ(r.eventTracking, json("s")); }},
        {R"({"eventTracking":[1,{"a":null}]})",
         [](auto& r) { EXPECT_EQ(r.eventTracking, json::parse(R"([1,{"a":null}])")); }},
        {R"({"eventTracking":0})", [](auto& r) { EXPECT_EQ(r.eventTracking, json(0)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        c.check(readAnswer(c.text));
    }

    // errorCode must fit int32 (2147483648 and -2147483649 are one past each end), and its string,
    // null and array forms throw. msg and the string fields of punchResult reject null, and
    // cloudErrorResult must be a string, not a number or object.
    for (const char* bad :
         {"null", "[]", "\"{}\"", "1", R"({"errorCode":"0"})", R"({"errorCode":null})", R"({"errorCode":[0]})",
          R"({"errorCode":2147483648})", R"({"errorCode":-2147483649})", R"({"errorCode":4294967296})",
          R"({"errorCode":1e300})", R"({"errorCode":-1e19})", R"({"errorCode":18446744073709551615})",
          R"({"msg":null})", R"({"msg":1})", R"({"cloudErrorResult":5})", R"({"cloudErrorResult":{}})",
          R"({"punchResult":[]})", R"({"punchResult":"x"})", R"({"punchResult":{"listenPort":"1"}})",
          R"({"punchResult":{"cloudResponseJson":{}}})", R"({"punchResult":{"endPointAddress":null}})"}) {
        EXPECT_THROW(readAnswer(bad), json::type_error) << bad;
    }
}

TEST(P2PMessages, EventTrackingWritesPeerArraysOnlyForPeers) {
    EventTracking stats;
    stats.errorCode = -1000004;
    stats.stage = 4;
    stats.startTime = 1700000000000;
    stats.endTime = 18446744073709551615ull;
    // Fills every kMaxPeers slot so the written arrays show how many entries are cut off.
    for (int k = 0; k < EventTracking::kMaxPeers; ++k) {
        stats.devNATType[k] = k;
        stats.devIpNum[k] = 100 + k;
    }
    stats.wanNum = 2;
    // wanNum 2 limits devIpNum and devNATType to their first two slots, [100,101] and [0,1]. The
    // unsigned endTime is written at full 64-bit width.
    EXPECT_EQ(toJsonText(json(stats)),
              "{\"appNATType\":0,\"devImplVersion\":0,\"devIpNum\":[100,101],\"devNATType\":[0,1],"
              "\"endTime\":18446744073709551615,\"errorCode\":-1000004,\"getAddressTime\":0,"
              "\"getNatTypeTime\":0,\"getStunIpTime\":0,\"ipNum\":0,\"prepareP2PReqTime\":0,"
              "\"prepareP2PRespTime\":0,\"prepareReadyTime\":0,\"punchStartTime\":0,\"punchStopTime\":0,"
              "\"punchType\":0,\"sendReadyTimes\":0,\"stage\":4,\"startTime\":1700000000000,\"wanNum\":2}");

    struct Case {
        int32_t wanNum;
        size_t elements;  // 0: keys absent
    };
    // wanNum 20 gives the same 12 elements as 12, 1 gives one element, and 0 or a negative count
    // drops both keys, leaving 18 instead of 20.
    for (auto [wanNum, elements] : {Case{20, 12}, Case{12, 12}, Case{1, 1}, Case{0, 0}, Case{-3, 0}}) {
        stats.wanNum = wanNum;
        json j = stats;
        SCOPED_TRACE(wanNum);
        EXPECT_EQ(j.size(), elements ? 20u : 18u);
        if (elements) {
            EXPECT_EQ(j["devNATType"].size(), elements);
            EXPECT_EQ(j["devIpNum"].size(), elements);
            // The last devIpNum written is 100 + elements - 1, so the arrays are prefixes starting
            // at index 0.
            EXPECT_EQ(j["devIpNum"].back(), 100 + static_cast<int>(elements) - 1);
        }
    }
}

TEST(P2PMessages, CloudErrorReaders) {
    struct Case {
        const char* text;
        // A missing errorCode reads as nullopt rather than 0, as the second and seventh rows show.
        CloudError error;
        std::optional<std::string> newEncryptInfo;
    };
    // readNewEncryptInfo gives a value only when result is an object with a string encryptInfo. A
    // string, empty or null result gives nullopt, and a top level that is not an object gives an
    // empty CloudError.
    const std::vector<Case> cases = {
        {R"({"errorCode":-501007,"msg":"expired","result":{"encryptInfo":"fresh"}})", {-501007, "expired"}, "fresh"},
        {R"({"msg":"only message"})", {std::nullopt, "only message"}, std::nullopt},
        {R"({"errorCode":-2028})", {-2028, ""}, std::nullopt},
        {R"({"errorCode":-501007,"result":"not an object"})", {-501007, ""}, std::nullopt},
        {R"({"errorCode":-501007,"result":{}})", {-501007, ""}, std::nullopt},
        {R"({"errorCode":1.7,"result":null})", {1, ""}, std::nullopt},
        {"[1,2]", {std::nullopt, ""}, std::nullopt},
        {"\"text\"", {std::nullopt, ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readCloudError(c.text), c.error);
        EXPECT_EQ(readNewEncryptInfo(c.text), c.newEncryptInfo);
    }

    // These readers take raw text, so empty or malformed text throws. 99999999999 is beyond the
    // int32 range of errorCode.
    for (const char* bad : {"", "{", "not json", R"({"errorCode":"x"})", R"({"errorCode":null})", R"({"msg":3})",
                            R"({"errorCode":99999999999})"}) {
        EXPECT_ANY_THROW(readCloudError(bad)) << bad;
    }
    // An encryptInfo that is present but not a string throws, even when it is null.
    for (const char* bad : {"", "{", R"({"result":{"encryptInfo":5}})", R"({"result":{"encryptInfo":null}})"}) {
        EXPECT_ANY_THROW(readNewEncryptInfo(bad)) << bad;
    }
}

// Distinct marker strings let each search find exactly one secret field.
TEST(P2PMessages, LogTextsHideSecrets) {
    const std::string client = "CLIENTSECRET0123456789";
    const std::string enc = "ENCRYPTSECRET0123456789";
    const std::string key = "PRIVATEKEYSECRET0123456789";
    const std::string fresh = "FRESHSECRET0123456789";

    // clientId and encryptInfo are hidden, while non-secret fields such as stunUrl stay visible.
    std::string request = toLogText(P2PTaskRequest{client, "router", enc, "stun.test", "ice.test"});
    EXPECT_EQ(request.find(client), std::string::npos);
    EXPECT_EQ(request.find(enc), std::string::npos);
    EXPECT_NE(request.find("stun.test"), std::string::npos);
    EXPECT_EQ(toLogText(P2PDisconnectRequest{enc}).find(enc), std::string::npos);

    P2PRequestResult answer;
    // Secrets inside embedded JSON text are hidden too, both the private key in cloudResponseJson
    // and the encryptInfo in cloudErrorResult. The error msg and the endpoint address remain
    // visible.
    answer.punchResult = PunchResult{1, "198.51.100.1", 2, R"({"wgConfig":{"wgInterface":{"privateKey":")" + key + "\"}}}"};
    answer.cloudErrorResult = R"({"errorCode":-501007,"msg":"expired","result":{"encryptInfo":")" + fresh + "\"}}";
    std::string shown = toLogText(answer);
    EXPECT_EQ(shown.find(key), std::string::npos);
    EXPECT_EQ(shown.find(fresh), std::string::npos);
    EXPECT_NE(shown.find("expired"), std::string::npos);
    EXPECT_NE(shown.find("198.51.100.1"), std::string::npos);

    // When cloudErrorResult is not JSON it cannot be filtered field by field, and the secret must
    // still not appear.
    answer.cloudErrorResult = "unreadable " + fresh;
    EXPECT_EQ(toLogText(answer).find(fresh), std::string::npos);
}
