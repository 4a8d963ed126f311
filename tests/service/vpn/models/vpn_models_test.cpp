// The JSON of the local VPN routes: request bodies read key by key with the
// library's exact error texts, replies written sorted and compact without
// absent members, and the locale behind the system information's language.
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "platform/SystemFacts.h"
#include "service/vpn/VpnModels.h"
#include "test_support/TempDir.h"

using nlohmann::json;

namespace {

// Renders an optional string quoted, or as the word absent, so that an empty member and a missing
// one read differently in the expected texts: "\"\"" versus "absent".
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "absent"; }
// Renders an optional bool as true, false or absent, matching the needEncryption and deviceType
// columns of the cases.
std::string show(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "absent"; }

// Writes each entry as [key|value|needEncryption], so an entry read from {} shows as "[||absent]"
// and an empty list shows as the empty string.
std::string show(const std::vector<CacheEntry>& entries) {
    std::string out;
    for (const auto& e : entries) out += "[" + e.key + "|" + e.value + "|" + show(e.needEncryption) + "]";
    return out;
}

// Brackets each key, so that no keys gives "" while one empty key would give "[]".
std::string show(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += "[" + s + "]";
    return out;
}

// What a reader made of the body, or "error: " and the exception's text.
using Reader = std::function<std::string(const json&)>;

// Gives vpnId, a space, then deviceType, so a body without vpnId yields the leading-space "
// absent" of the {} case.
const Reader connect = [](const json& b) {
    auto r = readConnectRequest(b);
    return r.vpnId + " " + show(r.deviceType);
};
// The dataKeys and cacheData readers return their show() text; the cases expect "" when the member
// is missing.
const Reader dataKeys = [](const json& b) { return show(readDataKeys(b)); };
const Reader cacheData = [](const json& b) { return show(readCacheData(b)); };
// Prints the read value as a number; the cases pin it down: fractions go toward zero (1.9 gives 1,
// -1.9 gives -1), true gives 1, a missing member gives 0, and null or a string throws.
const Reader enable = [](const json& b) { return std::to_string(readEnable(b)); };
// Writes each entry as [vpnId|deviceMac], so the second entry, which has no deviceMac, shows as
// "[w|]".
const Reader deviceList = [](const json& b) {
    std::string out;
    for (const auto& q : readDeviceInfoList(b)) out += "[" + q.vpnId + "|" + q.deviceMac + "]";
    return out;
};
// The url, outbound mode and invitation readers return the string as read; the cases expect ""
// when the member is missing.
const Reader url = [](const json& b) { return readUrl(b); };
const Reader mode = [](const json& b) { return readOutboundMode(b); };
const Reader invitation = [](const json& b) { return readInvitationUrl(b); };

// Expected prefixes are "error: " (added by the loop) plus the library's id in what(). Type error
// 302 comes from a wrong-typed member. Type error 306 comes from value() on a body or element that
// is not an object.
const std::string k302 = "error: [json.exception.type_error.302] ";
const std::string k306 = "error: [json.exception.type_error.306] ";

}  // namespace

// A body that is an array, a string or null fails at its first value() with 306. Keys are matched
// case-sensitively, so "VPNID" counts as missing. Members the readers do not know are ignored.
TEST(VpnModels, ReadsBodiesKeyByKeyWithTheLibrarysErrors) {
    struct Case {
        const char* name;
        // A reference is enough because each reader is a namespace-scope object that outlives the
        // table.
        const Reader& read;
        const char* body;
        std::string expected;
    } cases[] = {
        {"connect", connect, R"({"vpnId":"a","extra":1})", "a absent"},
        {"connect", connect, R"({"vpnId":"a","deviceType":null})", "a absent"},
        {"connect", connect, R"({"vpnId":"a","deviceType":"router"})", "a \"router\""},
        {"connect", connect, R"({})", " absent"},
        // Disconnect and delete read the same record.
        {"connect", connect, R"({"vpnId":"a","deviceType":5})", k302 + "type must be string, but is number"},
        // "vpnId" is read first, so its error is the one reported.
        {"connect", connect, R"({"deviceType":5,"vpnId":true})", k302 + "type must be string, but is boolean"},
        {"connect", connect, R"({"VPNID":"a"})", " absent"},
        {"connect", connect, R"([{"vpnId":"a"}])", k306 + "cannot use value() with array"},
        {"connect", connect, R"("a")", k306 + "cannot use value() with string"},
        {"connect", connect, R"(null)", k306 + "cannot use value() with null"},

        {"dataKey", dataKeys, R"({"dataKey":"k"})", k302 + "type must be array, but is string"},
        {"dataKey", dataKeys, R"({"dataKey":["k",1]})", k302 + "type must be string, but is number"},
        {"dataKey", dataKeys, R"({"dataKey":["k","j"]})", "[k][j]"},
        {"dataKey", dataKeys, R"({})", ""},
        {"dataKey", dataKeys, R"(["k"])", k306 + "cannot use value() with array"},

        {"cacheData", cacheData, R"({"cacheData":[{"dataKey":"k"}]})", "[k||absent]"},
        {"cacheData", cacheData, R"({"cacheData":[{"dataKey":"k","dataValue":"v","needEncryption":true},{}]})",
         "[k|v|true][||absent]"},
        {"cacheData", cacheData, R"({"cacheData":[{"dataKey":"k","needEncryption":null}]})", "[k||absent]"},
        {"cacheData", cacheData, R"({"cacheData":[{"dataKey":"k","needEncryption":"yes"}]})",
         k302 + "type must be boolean, but is string"},
        {"cacheData", cacheData, R"({"cacheData":[{"needEncryption":"yes","dataKey":1}]})",
         k302 + "type must be string, but is number"},
        {"cacheData", cacheData, R"({"cacheData":null})", k302 + "type must be array, but is null"},
        {"cacheData", cacheData, R"({"cacheData":["k"]})", k306 + "cannot use value() with string"},
        {"cacheData", cacheData, R"({})", ""},

        {"enable", enable, R"({"enable":1.9})", "1"},
        {"enable", enable, R"({"enable":-1.9})", "-1"},
        {"enable", enable, R"({"enable":true})", "1"},
        {"enable", enable, R"({"enable":false})", "0"},
        {"enable", enable, R"({"enable":4294967297})", "1"},
        {"enable", enable, R"({"enable":-1})", "-1"},
        {"enable", enable, R"({"enable":1e300})", "0"},
        {"enable", enable, R"({})", "0"},
        {"enable", enable, R"({"enable":null})", k302 + "type must be number, but is null"},
        {"enable", enable, R"({"enable":"1"})", k302 + "type must be number, but is string"},
        {"enable", enable, R"([1])", k306 + "cannot use value() with array"},

        {"deviceInfoList", deviceList, R"({"deviceInfoList":[{"deviceMac":"m","vpnId":"v"},{"vpnId":"w"}]})",
         "[v|m][w|]"},
        {"deviceInfoList", deviceList, R"({"deviceInfoList":[{"deviceMac":2,"vpnId":1}]})",
         k302 + "type must be string, but is number"},
        {"deviceInfoList", deviceList, R"({"deviceInfoList":[[]]})", k306 + "cannot use value() with array"},

        {"url", url, R"({"url":"https://x.test/a"})", "https://x.test/a"},
        {"url", url, R"({"url":["x"]})", k302 + "type must be string, but is array"},
        {"mode", mode, R"({"mode":1})", k302 + "type must be string, but is number"},
        {"mode", mode, R"({})", ""},
        {"invitationUrl", invitation, R"({"invitationUrl":"i","url":1})", "i"},
    };
    // Each body is parsed anew. Only json::type_error is caught, so a parse error or any other
    // exception escapes and fails the whole test rather than one case.
    for (const auto& c : cases) {
        std::string got;
        try {
            got = c.read(json::parse(c.body));
        } catch (const json::type_error& e) {
            // what() already starts with "[json.exception.type_error.NNN] ", so the result lines
            // up with k302 and k306.
            got = std::string("error: ") + e.what();
        }
        // The body is printed with the name because many cases share a name.
        EXPECT_EQ(got, c.expected) << c.name << " " << c.body;
    }
}

// dump() without an indent writes no spaces. The library's default object keeps keys sorted, so
// every expected text lists its keys alphabetically, whatever the order of the struct's fields.
TEST(VpnModels, WritesRecordsSortedCompactAndWithoutAbsentMembers) {
    // Only allowInternet is set. The expected text still has allowedNetworks as [], while the
    // other unset members are left out.
    AccessResource internetOnly;
    internetOnly.allowInternet = true;

    AccessResource full;
    full.advertiseClient = false;
    full.allowedNetworks = {{"lan", "192.168.5.0/24"}};
    // The two nullopt fields of the device do not appear in its expected object.
    full.allowedDevices = std::vector<AllowedDevice>{{"nas", "192.168.5.9", std::nullopt, "nas", "NX-1", std::nullopt}};

    // The nullopt members (accessResource and dnsWarning) are left out of the expected text, and
    // VpnStatus::Connected is written as the number 1.
    VpnStatusInfo plain{VpnStatus::Connected, "v1", std::nullopt, "2.1", "Office", "192.168.5.1", 1700000000, -3, std::nullopt};
    VpnStatusInfo withAccess = plain;
    withAccess.accessResource = internetOnly;
    VpnStatusInfo withoutDns = plain;
    withoutDns.dnsWarning = "DNS not applied: no resolver";

    // Only start, end and error are set. The expected text still writes p2pInfos as null and both
    // wireguard times as 0, so these members are written even when unset, unlike the optional
    // ones.
    VpnConnectTiming failedEarly;
    failedEarly.startTime = 1700000000123;
    failedEarly.endTime = 1700000000456;
    failedEarly.errorCode = -1100016;

    VpnConnectTiming connected = failedEarly;
    connected.errorCode = 0;
    // p2pInfos is written as the object given, here {"stage":9}.
    connected.p2pInfos = {{"stage", 9}};
    connected.wireguardConfigTime = 1700000000300;
    connected.wireguardConnectTime = 1700000000400;

    VpnConnectInfo connectInfo{full, "2.1", "Office", "192.168.5.1"};

    // Each record turns into json through the library's implicit conversion. The empty
    // VpnConnectInfo case shows that serverIp is written even when empty, while its other empty
    // members are left out.
    struct Case {
        const char* name;
        json value;
        std::string expected;
    } cases[] = {
        {"access resource", internetOnly, R"({"allowInternet":true,"allowedNetworks":[]})"},
        {"access resource, full", full,
         R"({"advertiseClient":false,"allowedDevices":[{"ipAddr":"192.168.5.9","model":"NX-1","name":"nas",)"
         R"("type":"nas"}],"allowedNetworks":[{"ipAddr":"192.168.5.0/24","name":"lan"}]})"},
        {"status without access resource", plain,
         R"({"connectedAt":1700000000,"deviceName":"Office","lastErrorCode":-3,"serverIp":"192.168.5.1",)"
         R"("status":1,"version":"2.1","vpnId":"v1"})"},
        {"status with access resource", withAccess,
         R"({"accessResource":{"allowInternet":true,"allowedNetworks":[]},"connectedAt":1700000000,)"
         R"("deviceName":"Office","lastErrorCode":-3,"serverIp":"192.168.5.1","status":1,"version":"2.1",)"
         R"("vpnId":"v1"})"},
        {"status of a tunnel without the site's DNS", withoutDns,
         R"({"connectedAt":1700000000,"deviceName":"Office","dnsWarning":"DNS not applied: no resolver",)"
         R"("lastErrorCode":-3,"serverIp":"192.168.5.1","status":1,"version":"2.1","vpnId":"v1"})"},
        {"vpnInfo event, failed before the peer answered", failedEarly,
         R"({"endTime":1700000000456,"errorCode":-1100016,"p2pInfos":null,"startTime":1700000000123,)"
         R"("wireguardConfigTime":0,"wireguardConnectTime":0})"},
        {"vpnInfo event, connected", connected,
         R"({"endTime":1700000000456,"errorCode":0,"p2pInfos":{"stage":9},"startTime":1700000000123,)"
         R"("wireguardConfigTime":1700000000300,"wireguardConnectTime":1700000000400})"},
        {"cache entry without needEncryption", CacheEntry{"k", "v", std::nullopt}, R"({"dataKey":"k","dataValue":"v"})"},
        {"cache entry with needEncryption", CacheEntry{"k", "v", false},
         R"({"dataKey":"k","dataValue":"v","needEncryption":false})"},
        {"connect info", connectInfo,
         R"({"accessResource":{"advertiseClient":false,"allowedDevices":[{"ipAddr":"192.168.5.9","model":"NX-1",)"
         R"("name":"nas","type":"nas"}],"allowedNetworks":[{"ipAddr":"192.168.5.0/24","name":"lan"}]},)"
         R"("deviceName":"Office","serverIp":"192.168.5.1","version":"2.1"})"},
        {"connect info of a failure", VpnConnectInfo{}, R"({"serverIp":""})"},
        {"invitation", DeviceInvitation{"v1", "Office", "router", "AA:BB", "https://i.test/r.png"},
         R"({"deviceIconUrl":"https://i.test/r.png","deviceMac":"AA:BB","deviceName":"Office","deviceType":"router",)"
         R"("vpnId":"v1"})"},
        {"system info", SysInfo{"en-US", "dark", "pc.example", "win", "en_US"},
         R"({"language":"en-US","pcName":"pc.example","pcType":"win","theme":"dark","userLanguage":"en_US"})"},
        {"device status", DeviceStatus{"AA:BB", 1}, R"({"deviceMac":"AA:BB","onlineStatus":1})"},
        {"outbound mode", OutboundModeResult{"global"}, R"({"mode":"global"})"},
        {"log path", LogPathResult{"logs/x"}, R"({"path":"logs/x"})"},
        {"web cache", WebCacheResult{{{"b", "2", std::nullopt}, {"a", "1", true}}},
         R"({"cacheData":[{"dataKey":"b","dataValue":"2"},{"dataKey":"a","dataValue":"1","needEncryption":true}]})"},
        {"web cache, empty", WebCacheResult{}, R"({"cacheData":[]})"},
        {"device statuses", DeviceStatusListResult{{{"m", 0}}}, R"({"deviceStatusList":[{"deviceMac":"m","onlineStatus":0}]})"},
        {"connection statuses, empty", ConnectionStatusListResult{}, R"({"connectionStatusList":[]})"},
        {"icons", ResourceIconsResult{{{"NX-1_2", "/icons/NX-1_2.png"}, {"CX", "/icons/CX.svg"}}},
         R"({"icons":{"CX":"/icons/CX.svg","NX-1_2":"/icons/NX-1_2.png"}})"},
        {"icons, empty", ResourceIconsResult{}, R"({"icons":{}})"},
    };
    // One comparison per case; the name tells the failing record apart.
    for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.expected) << c.name;
}

// bean2Json wraps a payload as errorCode, message and result. oneMemberReply gives a failure a
// result that holds the default value of its one member, e.g. {"enable":0} or {"path":""}. A
// failed OperationResponse<DeviceInvitation> instead writes result as null.
TEST(VpnModels, RepliesCarryThePayloadOrItsOneMemberResult) {
    // Only vpnId is set, and the expected reply holds only vpnId, so the invitation's empty
    // strings are left out.
    DeviceInvitation partialInvitation;
    partialInvitation.vpnId = "v1";
    struct Case {
        const char* name;
        std::string reply;
        std::string expected;
    } cases[] = {
        {"autostart on", bean2Json(oneMemberReply<EnableResult>(OperationResponse<bool>::success(true))),
         R"({"errorCode":0,"message":"success.","result":{"enable":1}})"},
        {"consent failed", bean2Json(oneMemberReply<EnableResult>(OperationResponse<bool>(-2, "Internal system error"))),
         R"({"errorCode":-2,"message":"Internal system error","result":{"enable":0}})"},
        {"log bundle failed",
         bean2Json(oneMemberReply<LogPathResult>(OperationResponse<std::string>(ErrorCode::COPY_LOGS_FAILED))),
         R"({"errorCode":-1100011,"message":"Failed to copy logs","result":{"path":""}})"},
        {"failed import", bean2Json(OperationResponse<DeviceInvitation>(-501001, "invitation expired")),
         R"({"errorCode":-501001,"message":"invitation expired","result":null})"},
        {"partial invitation", bean2Json(OperationResponse<DeviceInvitation>::success(partialInvitation)),
         R"({"errorCode":0,"message":"success.","result":{"vpnId":"v1"}})"},
        {"failed connect", bean2Json(OperationResponse<VpnConnectInfo>(ErrorCode::VPN_CONNECTION_NOT_FOUND)),
         R"({"errorCode":-1100002,"message":"VPN connection not found","result":{"serverIp":""}})"},
    };
    // Whole reply strings are compared, so key order and spacing count too.
    for (const auto& c : cases) EXPECT_EQ(c.reply, c.expected) << c.name;
}

// A device name from the cloud that is not UTF-8 must not blank the whole list.
TEST(VpnModels, InvalidUtf8InTheConnectionListIsReplacedNotDropped) {
    // The device name holds bytes that are not valid UTF-8. The expected list keeps the entry and
    // puts the three-byte replacement character in place of each bad byte.
    VpnStatusInfo bad{VpnStatus::Connected, "v1", std::nullopt, "2.1", "Caf\xE9 \xFF", "192.168.5.1", 1700000000, 0, std::nullopt};
    // A valid two-byte sequence, which must come through unchanged.
    VpnStatusInfo good{VpnStatus::Disconnected, "v2", std::nullopt, "", "Lager \xC3\xA4", "", 0, 0, std::nullopt};
    auto reply = bean2Json(OperationResponse<ConnectionStatusListResult>::success({{bad, good}}));
    // An empty reply would mean the whole list was dropped; stopping here avoids parsing nothing.
    ASSERT_FALSE(reply.empty());
    auto parsed = json::parse(reply);
    const auto& list = parsed["result"]["connectionStatusList"];
    // This is an ASSERT so that list[1] is never read from a shorter list.
    ASSERT_EQ(list.size(), 2u) << reply;
    // One replacement each for the lone \xE9 and the \xFF, with the space between them kept.
    EXPECT_EQ(list[0]["deviceName"], "Caf\xEF\xBF\xBD \xEF\xBF\xBD");
    EXPECT_EQ(list[0]["vpnId"], "v1");
    EXPECT_EQ(list[1]["deviceName"], "Lager \xC3\xA4");
    EXPECT_EQ(parsed["errorCode"], 0);
}

// LC_ALL wins over LC_MESSAGES, which wins over LANG. An empty variable is skipped. "C", "POSIX"
// and malformed values like "en_U1" give no tag. The default/locale file is read only when no
// variable is set, and only its LANG line counts.
TEST(SysInfoLanguage, LocaleVariablesGiveALanguageTag) {
    // The temporary folder stands as the etc folder; the lookup reads default/locale beneath it.
    TempDir etc;
    std::filesystem::create_directories(etc.path() / "default");
    struct Case {
        std::map<std::string, std::string> env;
        // A locale file's text is written verbatim, quotes included; the "sv_SE" case expects the
        // quotes to be stripped.
        const char* localeFile;  // nullptr: none
        std::optional<std::string> expected;
    } cases[] = {
        {{{"LANG", "en_US.UTF-8"}}, nullptr, "en-US"},
        {{{"LC_ALL", "de_AT.UTF-8@euro"}, {"LANG", "en_US.UTF-8"}}, nullptr, "de-AT"},
        {{{"LC_MESSAGES", "fr_CA.UTF-8"}, {"LANG", "en_US.UTF-8"}}, nullptr, "fr-CA"},
        // The first non-empty variable decides, also when it names no language.
        {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, nullptr, std::nullopt},
        {{{"LC_ALL", ""}, {"LANG", "pt_BR"}}, nullptr, "pt-BR"},
        {{{"LANG", "POSIX"}}, nullptr, std::nullopt},
        {{{"LANG", "C.UTF-8"}}, nullptr, std::nullopt},
        {{{"LANG", "de"}}, nullptr, "de"},
        {{{"LANG", "en_U1"}}, nullptr, std::nullopt},
        {{}, "LANG=\"sv_SE.UTF-8\"\n", "sv-SE"},
        {{}, "LANGUAGE=en\n", std::nullopt},
        {{}, nullptr, std::nullopt},
    };
    // The same TempDir is reused for every case.
    for (const auto& c : cases) {
        // The file is removed first so one case's file cannot leak into the next; removing a
        // missing file only returns false.
        std::filesystem::remove(etc.path() / "default/locale");
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the lookup reads it.
        if (c.localeFile) std::ofstream(etc.path() / "default/locale") << c.localeFile;
        platform::SystemFactSources sources;
        sources.etcFolder = etc.path();
        // Only the case's map answers; any other name reads as unset. The lambda captures c by
        // reference, which is valid because it is used within this iteration only.
        sources.environment = [&c](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        // On failure this prints the file text or the map's first value. The map is sorted, so
        // LANG comes before any LC_ name.
        EXPECT_EQ(platform::localeLanguageTag(sources), c.expected)
            << (c.env.empty() ? std::string(c.localeFile ? c.localeFile : "<none>") : c.env.begin()->second);
    }
}
