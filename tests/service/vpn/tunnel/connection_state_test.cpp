#include <gtest/gtest.h>

#include <tuple>

#include "service/vpn/VpnConnectionState.h"

namespace {

auto configFields(const WireGuardConfig& c) {
    return std::tie(c.privateKey, c.address, c.listenPort, c.publicKey, c.keepAlive, c.endPointAddress, c.endPointPort,
                    c.allowedIPs, c.outboundMode, c.dnsServer1, c.dnsServer2);
}

auto fields(const VpnConnectionState& s) {
    return std::tuple_cat(std::tie(s.status, s.vpnId, s.accessResource, s.version, s.deviceName, s.serverIp,
                                   s.allowedIpText),
                          configFields(s.wireGuardConfig),
                          std::tie(s.connectedAt, s.deviceType, s.lastErrorCode, s.dnsWarning));
}

// An entry whose every member tells it apart from the others.
VpnConnectionState entry(int n) {
    VpnConnectionState s;
    std::string k = std::to_string(n);
    s.status = n % 3;
    s.vpnId = "vpn-" + k;
    AccessResource r;
    r.allowInternet = n % 2 == 0;
    r.allowedNetworks.resize(static_cast<size_t>(n % 4 + 1));
    r.allowedDevices = std::vector<AllowedDevice>(static_cast<size_t>(n % 3));
    if (n % 5 != 0) s.accessResource = r;
    s.version = "1." + k;
    s.deviceName = "device " + k;
    s.serverIp = "10.0.0." + k;
    s.allowedIpText = "10." + k + ".0.0/16,192.168." + k + ".0/24";
    s.wireGuardConfig.privateKey = "key" + k;
    s.wireGuardConfig.address = "10.8.0." + k + "/32";
    s.wireGuardConfig.listenPort = 5000 + n;
    s.wireGuardConfig.publicKey = "pub" + k;
    s.wireGuardConfig.keepAlive = n;
    s.wireGuardConfig.endPointAddress = "192.0.2." + k;
    s.wireGuardConfig.endPointPort = 6000 + n;
    s.wireGuardConfig.allowedIPs = "10." + k + ".0.0/16";
    s.wireGuardConfig.outboundMode = n % 2 ? "pac" : "global";
    s.wireGuardConfig.dnsServer1 = "10.66.0." + k;
    s.wireGuardConfig.dnsServer2 = n % 2 ? "" : "8.8.4.4";
    s.connectedAt = 1700000000 + n;
    s.deviceType = "type" + k;
    s.lastErrorCode = -n;
    if (n % 2) s.dnsWarning = "DNS not applied: " + k;
    return s;
}

class ConnectionStates : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(connectionStatesMutex);
        connectionStates = {};
    }
    void TearDown() override { SetUp(); }
};

}  // namespace

TEST(ConnectionStateRecord, NewEntryDefaults) {
    VpnConnectionState s;
    EXPECT_EQ(s.status, 2);
    EXPECT_FALSE(s.accessResource);
    EXPECT_EQ(s.connectedAt, 0);
    EXPECT_EQ(s.lastErrorCode, 0);
    EXPECT_EQ(configFields(s.wireGuardConfig), configFields(WireGuardConfig{}));
}

TEST_F(ConnectionStates, GrowthKeepsEveryMemberInOrder) {
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    std::vector<VpnConnectionState> expected;
    // Past several reallocations, each of which moves every entry.
    for (int n = 0; n < 40; ++n) {
        bool full = connectionStates.size() == connectionStates.capacity();
        connectionStates.push_back(entry(n));
        expected.push_back(entry(n));
        if (!full) continue;
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(fields(connectionStates[i]), fields(expected[i])) << "entry " << i << " after growth at " << n;
    }
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(fields(connectionStates[i]), fields(expected[i]));
}

TEST_F(ConnectionStates, LookupIsByteForByte) {
    std::lock_guard<std::mutex> lock(connectionStatesMutex);
    for (const char* id : {"abc", "ABC", "", "abc ", "abc", "ab\0c"}) {
        VpnConnectionState s;
        s.vpnId = id;
        s.deviceName = "#" + std::to_string(connectionStates.size());
        connectionStates.push_back(s);
    }
    connectionStates[5].vpnId = std::string("ab\0c", 4);

    struct Case {
        std::string id;
        const char* found;  // deviceName of the entry found, nullptr for none
    } cases[] = {
        {"abc", "#0"},  // the first of two
        {"ABC", "#1"},
        {"Abc", nullptr},
        {"", "#2"},
        {"abc ", "#3"},
        {" abc", nullptr},
        {"ab", nullptr},
        {std::string("ab\0c", 4), "#5"},
        {std::string("ab\0d", 4), nullptr},
    };
    for (const auto& k : cases) {
        auto it = findConnectionState(k.id);
        if (!k.found) {
            EXPECT_EQ(it, connectionStates.end()) << k.id;
        } else {
            ASSERT_NE(it, connectionStates.end()) << k.id;
            EXPECT_EQ(it->deviceName, k.found) << k.id;
        }
    }
}

TEST_F(ConnectionStates, CopiesAreDeepAndAssignmentReplacesEveryMember) {
    VpnConnectionState with = entry(1);
    ASSERT_TRUE(with.accessResource);
    VpnConnectionState without = entry(5);
    ASSERT_FALSE(without.accessResource);

    VpnConnectionState target = with;
    target.accessResource->allowedNetworks.clear();
    target.wireGuardConfig.privateKey = "changed";
    EXPECT_EQ(with.accessResource->allowedNetworks.size(), 2u);  // the copy did not share them
    EXPECT_EQ(with.wireGuardConfig.privateKey, "key1");

    target = without;
    EXPECT_FALSE(target.accessResource);
    EXPECT_EQ(fields(target), fields(without));

    VpnConnectionState moved = std::move(target);
    EXPECT_EQ(fields(moved), fields(without));
    target = with;  // a moved-from entry takes a new value
    EXPECT_EQ(fields(target), fields(with));

    VpnStatusInfo info{1, "vpn", with.accessResource, "v", "d", "s", 7, 0, std::nullopt};
    VpnStatusInfo copy = info;
    info.accessResource.reset();
    EXPECT_TRUE(copy.accessResource);
    copy = info;
    EXPECT_FALSE(copy.accessResource);
}
