/*
 * Tests readVpnInfo, which turns the cloud's JSON into the VpnInfo tree: peer addresses, wg
 * interface and peers, DNS settings and access rules. It also tests the AccessResource writer and
 * readStunHost. Missing members take defaults, optional members keep null apart from an empty
 * value, and a wrong type anywhere fails the whole read with json::type_error. kCloudText is the
 * one full sample, and the other texts each target a single member.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/JsonText.h"
#include "common/VpnInfo.h"

using nlohmann::json;

namespace {

// Parses before reading, so syntax faults surface as parse_error and field faults as type_error.
VpnInfo readText(const std::string& text) { return readVpnInfo(parseJsonText(text)); }

// Sets most members once, with dnsServer2 and one model null and several entries missing optional
// fields. The unknown nested member must be ignored.
const char* kCloudText = R"({
  "p2pInfo": {"sessionId": "s-1", "ipList": [
    {"priIp": "192.168.1.10", "priPort": 51820, "natType": 3,
     "publicIpList": [{"pubIp": "198.51.100.7", "pubPort": 40000}, {"pubIp": "198.51.100.8"}]},
    {"priIp": "10.0.0.2", "publicIpList": [{"pubIp": "203.0.113.5", "pubPort": 1}]}]},
  "wgConfig": {
    "wgInterface": {"privateKey": "cHJpdmF0ZQ==", "address": "10.66.0.2/32", "dnsServer1": "10.66.0.1", "dnsServer2": null},
    "wgPeer": [{"publicKey": "cHVibGlj", "keepAlive": 25, "allowedIpList": ["10.66.0.0/24", "192.168.1.0/24"]},
               {"publicKey": "c2Vjb25k"}]},
  "veskDns": {"veskDnsServer": "10.66.0.1", "veskDnsSuffix": "site.lan"},
  "accessResource": {"allowInternet": true, "advertiseClient": false,
    "allowedNetworks": [{"name": "Büro", "ipAddr": "192.168.1.0/24"}],
    "allowedDevices": [{"name": "cam", "ipAddr": "192.168.1.20", "veskDns": "cam.site.lan", "type": "camera",
                        "model": "X1", "modelVersion": "2"}, {"name": "nas", "model": null}]},
  "version": "3.1", "deviceName": "Site router", "listenPort": 1, "endPointAddress": "cloud", "endPointPort": 2,
  "unknown": {"deep": [1, 2, 3]}
})";

}  // namespace

TEST(VpnInfo, ReadsEveryMemberInListOrder) {
    VpnInfo v = readText(kCloudText);

    VpnInfo expected;
    expected.p2pInfo.sessionId = "s-1";
    // The PeerIpInfo order is priIp, priPort, publicIpList and natType. The missing priPort,
    // pubPort and natType read as 0.
    expected.p2pInfo.ipList = {
        {"192.168.1.10", 51820, {{"198.51.100.7", 40000}, {"198.51.100.8", 0}}, 3},
        {"10.0.0.2", 0, {{"203.0.113.5", 1}}, 0},
    };
    // The null dnsServer2 becomes nullopt, not an empty string.
    expected.wgConfig.wgInterface = {"cHJpdmF0ZQ==", "10.66.0.2/32", "10.66.0.1", std::nullopt};
    // The second peer, given only a publicKey, gets keepAlive 0 and an empty allowed list.
    expected.wgConfig.wgPeer = {{"cHVibGlj", 25, {"10.66.0.0/24", "192.168.1.0/24"}}, {"c2Vjb25k", 0, {}}};
    expected.veskDns = {"10.66.0.1", "site.lan"};
    expected.accessResource.allowInternet = true;
    expected.accessResource.advertiseClient = false;
    expected.accessResource.allowedNetworks = {{"Büro", "192.168.1.0/24"}};
    // For nas, the missing ipAddr and type read as empty strings. veskDns, model and modelVersion
    // read as nullopt, whether missing or null.
    expected.accessResource.allowedDevices = std::vector<AllowedDevice>{
        {"cam", "192.168.1.20", "cam.site.lan", "camera", "X1", "2"},
        {"nas", "", std::nullopt, "", std::nullopt, std::nullopt},
    };
    expected.version = "3.1";
    expected.deviceName = "Site router";
    expected.listenPort = 1;
    expected.endPointAddress = "cloud";
    expected.endPointPort = 2;
    EXPECT_EQ(v, expected);

    // Copies are deep.
    VpnInfo copy = v;
    // The edits reach two levels, the optional device list and a peer's vector, and the original
    // must stay unchanged.
    copy.accessResource.allowedDevices->front().model = "changed";
    copy.wgConfig.wgPeer.front().allowedIpList.clear();
    EXPECT_EQ(v, expected);
}

TEST(VpnInfo, DefaultsNullsAndOptionalForms) {
    struct Case {
        const char* text;
        std::function<void(const VpnInfo&)> check;
    };
    // A null dnsServer1 reads as nullopt, but an empty one stays "". Null allowedDevices and
    // allowInternet give the defaults, while an empty allowedDevices array gives an engaged, empty
    // list.
    const std::vector<Case> cases = {
        {"{}", [](auto& v) { EXPECT_EQ(v, VpnInfo{}); }},
        {R"({"wgConfig":{"wgInterface":{"dnsServer1":null}}})",
         [](auto& v) { EXPECT_EQ(v.wgConfig.wgInterface.dnsServer1, std::nullopt); }},
        {R"({"wgConfig":{"wgInterface":{"dnsServer1":"","dnsServer2":"9.9.9.9"}}})",
         [](auto& v) {
             EXPECT_EQ(v.wgConfig.wgInterface.dnsServer1, "");
             EXPECT_EQ(v.wgConfig.wgInterface.dnsServer2, "9.9.9.9");
         }},
        {R"({"accessResource":{"allowedDevices":null,"allowInternet":null}})",
         [](auto& v) { EXPECT_EQ(v.accessResource, AccessResource{}); }},
        {R"({"accessResource":{"allowedDevices":[],"allowedNetworks":[]}})",
         [](auto& v) {
             ASSERT_TRUE(v.accessResource.allowedDevices);
             EXPECT_TRUE(v.accessResource.allowedDevices->empty());
         }},
        {R"({"wgConfig":{"wgPeer":[{"publicKey":"k"}]}})",
         [](auto& v) { EXPECT_EQ(v.wgConfig.wgPeer, (std::vector<WgPeer>{{"k", 0, {}}})); }},
        {R"({"p2pInfo":{"ipList":[{"priIp":"10.1.1.1","publicIpList":[{"pubIp":"198.51.100.1"}]}]}})",
         [](auto& v) {
             EXPECT_EQ(v.p2pInfo.ipList, (std::vector<PeerIpInfo>{{"10.1.1.1", 0, {{"198.51.100.1", 0}}, 0}}));
         }},
        {R"({"accessResource":{"allowedDevices":[{"veskDns":"d.lan"}]}})",
         [](auto& v) { EXPECT_EQ(v.accessResource.allowedDevices->at(0).veskDns, "d.lan"); }},
        {R"({"listenPort":true,"endPointPort":65535.9,"wgConfig":{"wgPeer":[{"keepAlive":false}]}})",
         [](auto& v) {
             EXPECT_EQ(v.listenPort, 1);
             EXPECT_EQ(v.endPointPort, 65535);
             EXPECT_EQ(v.wgConfig.wgPeer.at(0).keepAlive, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        c.check(readText(c.text));
    }
}

TEST(VpnInfo, WrongTypeAnywhereFailsTheWholeRead) {
    // Unlike allowedDevices, allowedNetworks and the other lists reject null, and the booleans
    // reject 1 and "true". One wrong value deep in a list, such as an integer in allowedIpList or
    // a 70000000000 port, fails the whole VpnInfo.
    for (const char* bad : {
             "null", "[]", "\"{}\"", "3",
             R"({"accessResource":{"allowedNetworks":null}})",
             R"({"accessResource":{"allowedNetworks":{}}})",
             R"({"accessResource":{"allowedNetworks":["net"]}})",
             R"({"accessResource":{"allowInternet":1}})",
             R"({"accessResource":{"advertiseClient":"true"}})",
             R"({"accessResource":{"allowedDevices":{}}})",
             R"({"accessResource":{"allowedDevices":[{"veskDns":{}}]}})",
             R"({"accessResource":{"allowedDevices":[{"model":5}]}})",
             R"({"accessResource":{"allowedDevices":[null]}})",
             R"({"veskDns":"dns.lan"})",
             R"({"veskDns":{"veskDnsServer":null}})",
             R"({"wgConfig":null})",
             R"({"wgConfig":{"wgInterface":null}})",
             R"({"wgConfig":{"wgInterface":{"privateKey":null}}})",
             R"({"wgConfig":{"wgInterface":{"dnsServer2":1}}})",
             R"({"wgConfig":{"wgPeer":{}}})",
             R"({"wgConfig":{"wgPeer":[[]]}})",
             R"({"wgConfig":{"wgPeer":[{"allowedIpList":"10.0.0.0/8"}]}})",
             R"({"wgConfig":{"wgPeer":[{"allowedIpList":["10.0.0.0/8",1]}]}})",
             R"({"wgConfig":{"wgPeer":[{"keepAlive":"25"}]}})",
             R"({"p2pInfo":{"ipList":null}})",
             R"({"p2pInfo":{"ipList":[{"publicIpList":[{"pubPort":70000000000}]}]}})",
             R"({"p2pInfo":{"sessionId":7}})",
             R"({"listenPort":-1e10})",
             R"({"version":null})",
             R"({"accessResource":[]})",
         }) {
        EXPECT_THROW(readText(bad), json::type_error) << bad;
    }
}

TEST(AccessResource, WritesPresentOptionalsOnlyAndReadsBack) {
    AccessResource minimal;
    minimal.allowInternet = true;
    // Only optionals that are set are written, so advertiseClient and allowedDevices are left out
    // here. allowedNetworks is written even when empty.
    EXPECT_EQ(toJsonText(json(minimal)), R"({"allowInternet":true,"allowedNetworks":[]})");

    AccessResource full;
    full.advertiseClient = false;
    full.allowedNetworks = {{"LAN", "192.168.1.0/24"}};
    full.allowedDevices = std::vector<AllowedDevice>{{"cam", "192.168.1.20", std::nullopt, "camera", "X1", std::nullopt},
                                                     {"nas", "192.168.1.30", "nas.lan", "storage", std::nullopt, "7"}};
    // Each device omits its unset optional members, so cam has no veskDns or modelVersion and nas
    // has no model.
    const std::string text = toJsonText(json(full));
    EXPECT_EQ(text,
              R"({"advertiseClient":false,"allowedDevices":[)"
              R"({"ipAddr":"192.168.1.20","model":"X1","name":"cam","type":"camera"},)"
              R"({"ipAddr":"192.168.1.30","modelVersion":"7","name":"nas","type":"storage","veskDns":"nas.lan"}],)"
              R"("allowedNetworks":[{"ipAddr":"192.168.1.0/24","name":"LAN"}]})");

    AccessResource back;
    from_json(parseJsonText(text), back);
    // Reading back restores the same optionals, including those left out of the text.
    EXPECT_EQ(back, full);

    AccessResource empty;
    // An engaged but empty device list is written as [], unlike an unset one whose key is omitted.
    empty.allowedDevices.emplace();
    EXPECT_EQ(toJsonText(json(empty)), R"({"allowedDevices":[],"allowedNetworks":[]})");
}

TEST(StunHost, ReadsHostOfResult) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: type error
    };
    // readStunHost returns result.host and gives "" when either is missing. It throws type_error
    // when result or host is present with the wrong type, null included.
    for (auto [text, host] : {
             Case{R"({"errorCode":0,"msg":"ok","result":{"host":"stun.example.test"}})", "stun.example.test"},
             Case{R"({"result":{"host":""}})", ""},
             Case{R"({"result":{}})", ""},
             Case{R"({"errorCode":-1,"msg":"no"})", ""},
             Case{"{}", ""},
             Case{R"({"result":null})", nullptr},
             Case{R"({"result":"stun.example.test"})", nullptr},
             Case{R"({"result":[{"host":"h"}]})", nullptr},
             Case{R"({"result":{"host":5}})", nullptr},
             Case{R"({"result":{"host":null}})", nullptr},
             Case{"[]", nullptr},
             Case{"null", nullptr},
         }) {
        if (host) {
            EXPECT_EQ(readStunHost(parseJsonText(text)), host) << text;
        } else {
            EXPECT_THROW(readStunHost(parseJsonText(text)), json::type_error) << text;
        }
    }
}
