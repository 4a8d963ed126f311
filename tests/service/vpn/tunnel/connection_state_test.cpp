/*
 * These tests cover the per-connection records of ConnectionTable, the copy rules of
 * VpnConnectionState, and how buildWireGuardConfig turns a VpnInfo into a tunnel record. entry(n)
 * makes records that differ in every member, and fields and configFields tie those members into
 * tuples so whole records can be compared with ==. The table tests drive beginConnect,
 * markConnected, markFailed, reset and erase in sequence and check what each step keeps or clears.
 * The build test shows how the outbound mode, the DNS servers and the peer list each shape the
 * record.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "service/vpn/ConnectionTable.h"
#include "service/vpn/WireGuardConfig.h"

namespace {

// std::tie builds a tuple of references, so comparing two results compares the records member by
// member, and gtest prints the tuple when they differ.
auto configFields(const WireGuardConfig& c) {
    return std::tie(c.privateKey, c.address, c.listenPort, c.publicKey, c.keepAlive, c.endPointAddress, c.endPointPort,
                    c.allowedIPs, c.outboundMode, c.dnsServer1, c.dnsServer2);
}

auto fields(const VpnConnectionState& s) {
    // Joins the state's own members, its WireGuard record's members and the remaining state
    // members into one tuple, so one == covers the whole entry.
    return std::tuple_cat(std::tie(s.status, s.vpnId, s.accessResource, s.version, s.deviceName, s.serverIp,
                                   s.allowedIpText),
                          configFields(s.wireGuardConfig),
                          std::tie(s.connectedAt, s.deviceType, s.lastErrorCode, s.dnsWarning));
}

// An entry whose every member tells it apart from the others.
VpnConnectionState entry(int n) {
    // Worked example: for n = 1, allowedNetworks has 1%4+1 = 2 items and allowedDevices has 1; the
    // access resource is kept and a dnsWarning is set. For n = 5, the access resource is left
    // empty (5%5 == 0) and dnsServer2 is "".
    VpnConnectionState s;
    std::string k = std::to_string(n);
    s.status = static_cast<VpnStatus>(n % 3);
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

}  // namespace

TEST(ConnectionStateRecord, NewEntryDefaults) {
    VpnConnectionState s;
    EXPECT_EQ(s.status, VpnStatus::Connecting);
    EXPECT_FALSE(s.accessResource);
    EXPECT_EQ(s.connectedAt, 0);
    EXPECT_EQ(s.lastErrorCode, 0);
    EXPECT_EQ(configFields(s.wireGuardConfig), configFields(WireGuardConfig{}));
}

TEST(ConnectionTable, EntriesKeepTheOrderTheyWereAddedInAndLookupIsByteForByte) {
    ConnectionTable table;
    // Six ids go in, one of them a second "abc": "ABC" is a different case, "" is empty, "abc "
    // has a trailing space, and one holds an embedded NUL. With 40 more ids after them, that makes
    // 45 entries.
    for (const std::string& id : std::vector<std::string>{"abc", "ABC", "", "abc ", "abc", std::string("ab\0c", 4)})
        table.beginConnect(id);
    // Past several reallocations of the table.
    for (int n = 0; n < 40; ++n) table.beginConnect("vpn-" + std::to_string(n));
    auto all = table.entries();
    ASSERT_EQ(all.size(), 45u);  // the second "abc" found the first
    EXPECT_EQ(all[0].vpnId, "abc");
    // The entries keep insertion order: abc, ABC, "", "abc ", then the four-byte id with the NUL
    // at index 4.
    EXPECT_EQ(all[4].vpnId, std::string("ab\0c", 4));
    EXPECT_EQ(all[44].vpnId, "vpn-39");
    for (const auto& e : all) EXPECT_EQ(e.status, VpnStatus::Connecting);

    struct Case {
        std::string id;
        bool found;
    } cases[] = {
        {"abc", true}, {"ABC", true}, {"Abc", false}, {"", true}, {"abc ", true},
        {" abc", false}, {"ab", false}, {std::string("ab\0c", 4), true}, {std::string("ab\0d", 4), false},
    };
    // Lookup matches whole byte strings. "Abc", " abc" and the prefix "ab" are absent, and the NUL
    // is compared as a byte rather than ending the key, so "ab\0d" is not found.
    for (const auto& k : cases) {
        auto e = table.find(k.id);
        EXPECT_EQ(e.has_value(), k.found) << k.id;
        if (e) {
            EXPECT_EQ(e->vpnId, k.id);
        }
    }
}

TEST(ConnectionTable, ConnectFailResetAndEraseChangeOnlyWhatTheySay) {
    ConnectionTable table;
    ConnectedTunnel tunnel;
    // entry(1) supplies an access resource and entry(3) a WireGuard record, so the connected entry
    // holds data that a failure must clear.
    tunnel.accessResource = entry(1).accessResource;
    tunnel.version = "2.1";
    tunnel.deviceName = "Office";
    tunnel.serverIp = "192.168.5.1";
    tunnel.config = entry(3).wireGuardConfig;
    tunnel.allowedIpText = "10.8.0.0/24";
    tunnel.deviceType = "router";
    tunnel.dnsWarning = "DNS not applied: x";
    tunnel.connectedAt = 1700000000;

    table.beginConnect("a");
    table.markFailed("a", -7);
    table.beginConnect("b");
    table.markConnected("b", tunnel);
    auto b = table.find("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, VpnStatus::Connected);
    EXPECT_EQ(b->allowedIpText, "10.8.0.0/24");
    EXPECT_EQ(b->deviceType, "router");
    EXPECT_EQ(b->lastErrorCode, 0);
    EXPECT_EQ(table.deviceTypeOf("b"), "router");
    // connectedOthers lists the connected entries other than the one named. "b" is the only
    // connected entry, so asking for "b" gives an empty list.
    EXPECT_EQ(table.connectedOthers("a"), std::vector<std::string>{"b"});
    EXPECT_TRUE(table.connectedOthers("b").empty());
    // Only "b" holds an access resource; "a" failed before ever connecting.
    EXPECT_EQ(table.accessResources().size(), 1u);

    // A connect of "a" takes the tunnel: "b" is marked disconnected, its data kept.
    table.beginConnect("a");
    EXPECT_TRUE(table.resetAndCheckOtherOwner("b"));  // "a" is connecting
    table.markConnected("a", tunnel);
    EXPECT_EQ(table.find("a")->lastErrorCode, 0);
    EXPECT_EQ(table.find("b")->status, VpnStatus::Disconnected);

    // A failed connect: the tunnel's data goes, id, name and type stay.
    table.markFailed("a", -9);
    auto a = table.find("a");
    EXPECT_EQ(a->status, VpnStatus::Disconnected);
    EXPECT_EQ(a->deviceName, "Office");
    EXPECT_EQ(a->lastErrorCode, -9);
    EXPECT_FALSE(a->accessResource);
    EXPECT_EQ(a->allowedIpText, "");
    EXPECT_EQ(a->deviceType, "router");
    EXPECT_EQ(a->dnsWarning, "");
    EXPECT_EQ(configFields(a->wireGuardConfig), configFields(WireGuardConfig{}));
    // The one reset clears the type too.
    EXPECT_FALSE(table.resetAndCheckOtherOwner("a"));
    EXPECT_EQ(table.deviceTypeOf("a"), "");

    // The snapshot keeps table order, so view[0] is "a". Its empty warning comes out as no
    // dnsWarning at all.
    auto view = table.snapshot();
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(view[0].lastErrorCode, -9);
    EXPECT_FALSE(view[0].dnsWarning);
    table.erase("a");
    // Erasing, resetting or failing an id that is not in the table changes nothing, so only "b"
    // remains.
    table.erase("missing");
    table.reset("missing");
    table.markFailed("missing", -1);
    ASSERT_EQ(table.entries().size(), 1u);
    EXPECT_EQ(table.entries()[0].vpnId, "b");
}

TEST(ConnectionTable, OnlyTheFirstConnectedEntryIsHandedToTheOutboundRestart) {
    ConnectionTable table;
    int calls = 0;
    // With no connected entry, the callback is never called.
    table.withFirstConnected([&](VpnConnectionState&) { ++calls; });
    EXPECT_EQ(calls, 0);
    table.beginConnect("a");
    table.beginConnect("b");
    table.markConnected("b", ConnectedTunnel{});
    // "a" is still connecting, so the first connected entry is "b". The callback receives a
    // reference into the table, which is why the change made below persists.
    table.withFirstConnected([&](VpnConnectionState& e) {
        ++calls;
        EXPECT_EQ(e.vpnId, "b");
        // The table is held meanwhile: nobody else reads it.
        EXPECT_FALSE(table.trySnapshot());
        e.dnsWarning = "changed";
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(table.find("b")->dnsWarning, "changed");
    EXPECT_TRUE(table.trySnapshot());
}

TEST(WireGuardConfigBuild, ModeDnsAndPeerMakeTheRecordAndNothingElseDoes) {
    VpnInfo info;
    info.wgConfig.wgInterface.privateKey = "PRIV";
    info.wgConfig.wgInterface.address = "10.8.0.2/32";
    info.listenPort = 51820;
    info.endPointAddress = "198.51.100.7";
    info.endPointPort = 40000;
    WgPeer peer;
    peer.publicKey = "PUB";
    peer.keepAlive = 25;
    peer.allowedIpList = {"10.8.0.0/24", "192.168.5.0/24"};
    info.wgConfig.wgPeer = {peer};

    // In pac mode the peer's allowed addresses are joined with commas in list order, both for the
    // text and for the record's allowedIPs.
    auto pac = buildWireGuardConfig(info, "pac");
    EXPECT_EQ(pac.allowedIpText, "10.8.0.0/24,192.168.5.0/24");
    EXPECT_EQ(pac.config.allowedIPs, "10.8.0.0/24,192.168.5.0/24");
    EXPECT_EQ(pac.config.outboundMode, "pac");
    EXPECT_EQ(pac.config.publicKey, "PUB");
    EXPECT_EQ(pac.config.keepAlive, 25);
    EXPECT_EQ(pac.config.listenPort, 51820);
    EXPECT_EQ(pac.config.endPointPort, 40000);
    // No DNS given: both public resolvers.
    EXPECT_EQ(pac.config.dnsServer1, "8.8.8.8");
    EXPECT_EQ(pac.config.dnsServer2, "8.8.4.4");

    auto global = buildWireGuardConfig(info, "global");
    EXPECT_EQ(global.allowedIpText, "10.8.0.0/24,192.168.5.0/24");
    // global mode routes everything through the full-tunnel constant, while allowedIpText still
    // lists the peer's own addresses.
    EXPECT_EQ(global.config.allowedIPs, kFullTunnelAllowedIps);

    // A later configuration without allowed addresses: the whole traffic, not
    // the addresses of an earlier build.
    info.wgConfig.wgPeer[0].allowedIpList.clear();
    // Only dnsServer2 is given here, so dnsServer1 stays "" instead of falling back to a public
    // resolver. The fallback applies only when neither server is given.
    info.wgConfig.wgInterface.dnsServer2 = "10.66.0.54";
    auto bare = buildWireGuardConfig(info, "pac");
    EXPECT_EQ(bare.allowedIpText, "");
    EXPECT_EQ(bare.config.allowedIPs, kFullTunnelAllowedIps);
    EXPECT_EQ(bare.config.dnsServer1, "");
    EXPECT_EQ(bare.config.dnsServer2, "10.66.0.54");

    // No peer: the record's defaults, the mode not applied.
    info.wgConfig.wgPeer.clear();
    auto none = buildWireGuardConfig(info, "pac");
    EXPECT_EQ(none.config.outboundMode, "global");
    EXPECT_EQ(none.config.allowedIPs, "0.0.0.0/0");
    EXPECT_EQ(none.config.publicKey, "");
    EXPECT_EQ(none.allowedIpText, "");
}

TEST(ConnectionStateRecord, CopiesAreDeepAndAssignmentReplacesEveryMember) {
    VpnConnectionState with = entry(1);
    ASSERT_TRUE(with.accessResource);
    VpnConnectionState without = entry(5);
    ASSERT_FALSE(without.accessResource);

    VpnConnectionState target = with;
    // Changing the copy's networks and key must leave the original untouched, which the next two
    // lines check.
    target.accessResource->allowedNetworks.clear();
    target.wireGuardConfig.privateKey = "changed";
    EXPECT_EQ(with.accessResource->allowedNetworks.size(), 2u);  // the copy did not share them
    EXPECT_EQ(with.wireGuardConfig.privateKey, "key1");

    target = without;
    EXPECT_FALSE(target.accessResource);
    EXPECT_EQ(fields(target), fields(without));

    VpnConnectionState moved = std::move(target);
    EXPECT_EQ(fields(moved), fields(without));
    // A moved-from entry can be assigned again and then equals its source in every member.
    target = with;  // a moved-from entry takes a new value
    EXPECT_EQ(fields(target), fields(with));

    // A copy of VpnStatusInfo keeps its access resource after the original's is reset, and
    // assignment also carries over the absence of one.
    VpnStatusInfo info{VpnStatus::Connected, "vpn", with.accessResource, "v", "d", "s", 7, 0, std::nullopt};
    VpnStatusInfo copy = info;
    info.accessResource.reset();
    EXPECT_TRUE(copy.accessResource);
    copy = info;
    EXPECT_FALSE(copy.accessResource);
}
