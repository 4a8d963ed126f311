/*
 * Tests ArdHostInfo, a cache of name lookups, using a fake resolver and a clock the test moves by
 * hand, so hits, misses and expiry happen at exact times. GetHostInfo returns a name's preferred
 * address and how many addresses it has. MarkLastAddrValid moves that preference, and
 * GetNextHostInfo walks the IPv4 entries of the cached list. The fake's call counts show whether
 * the cache answered or the resolver was asked. The last test uses the real system resolver.
 */
#include <netdb.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ardcommon/ArdHostInfo.h"

namespace {

// A resolver answering from a table and counting its calls; a clock the test moves.
struct FakeDns {
    std::map<std::string, std::vector<std::string>> table;
    std::map<std::string, int> calls;
    int64_t now = 1000;

    // Both lambdas capture this, so the FakeDns must outlive the ArdHostInfo it returns. The
    // resolver ignores the service and answers EAI_NONAME for any name not in the table.
    ArdHostInfo cache(int64_t ttlMs = 60000) {
        return ArdHostInfo([this] { return now; },
                           [this](const std::string& name, const std::string&, std::vector<std::string>& out) {
                               // Counted before the lookup, so failed lookups are counted too.
                               ++calls[name];
                               auto it = table.find(name);
                               if (it == table.end()) return EAI_NONAME;
                               out = it->second;
                               return 0;
                           },
                           ttlMs);
    }
};

TEST(ArdHostInfo, HitMissAndExpiry) {
    FakeDns dns;
    dns.table["cloud.test"] = {"192.0.2.10", "192.0.2.11"};
    ArdHostInfo info = dns.cache(60000);
    char host[128];
    int count = 0;

    // The first call resolves. host gets the first listed address and count the number of
    // addresses.
    ASSERT_EQ(info.GetHostInfo("cloud.test", "443", host, sizeof host, &count), 0);  // miss
    EXPECT_STREQ(host, "192.0.2.10");
    EXPECT_EQ(count, 2);
    dns.table["cloud.test"] = {"198.51.100.1"};  // the name moves; the cache does not see it yet
    // An age of 59999 ms is still under the 60000 ms lifetime, so the old list is served.
    dns.now += 59999;
    ASSERT_EQ(info.GetHostInfo("cloud.test", "443", host, sizeof host, &count), 0);  // hit
    EXPECT_STREQ(host, "192.0.2.10");
    EXPECT_EQ(dns.calls["cloud.test"], 1);

    // At exactly the lifetime the entry is stale, so the resolver is asked again.
    dns.now += 1;  // expired
    ASSERT_EQ(info.GetHostInfo("cloud.test", "443", host, sizeof host, &count), 0);
    EXPECT_STREQ(host, "198.51.100.1");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(dns.calls["cloud.test"], 2);

    // Failures are reported as resolver codes and never cached; an expired
    // entry whose refresh fails is not served.
    EXPECT_EQ(info.GetHostInfo("nowhere.test", "443", host, sizeof host, &count), EAI_NONAME);
    EXPECT_EQ(info.GetHostInfo("nowhere.test", "443", host, sizeof host, &count), EAI_NONAME);
    EXPECT_EQ(dns.calls["nowhere.test"], 2);
    dns.table.erase("cloud.test");
    // Expires the cached entry. With the name gone from the table the refresh fails, and the stale
    // address is not returned.
    dns.now += 60000;
    EXPECT_EQ(info.GetHostInfo("cloud.test", "443", host, sizeof host, &count), EAI_NONAME);
}

TEST(ArdHostInfo, LiteralsAndBadArguments) {
    FakeDns dns;
    dns.table["long.test"] = {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"};
    ArdHostInfo info = dns.cache();
    char host[128];
    int count = 0;
    // A numeric address comes back as is, without asking the resolver; a null service and a null
    // count are accepted.
    ASSERT_EQ(info.GetHostInfo("203.0.113.7", "3478", host, sizeof host, &count), 0);
    EXPECT_STREQ(host, "203.0.113.7");
    ASSERT_EQ(info.GetHostInfo("::1", nullptr, host, sizeof host, nullptr), 0);
    EXPECT_STREQ(host, "::1");
    EXPECT_TRUE(dns.calls.empty());
    // Marking a literal returns 0 even though it has no cache entry.
    EXPECT_EQ(info.MarkLastAddrValid("203.0.113.7", "203.0.113.7", 1), 0);

    EXPECT_EQ(info.GetHostInfo(nullptr, "443", host, sizeof host, &count), EAI_NONAME);
    EXPECT_EQ(info.GetHostInfo("", "443", host, sizeof host, &count), EAI_NONAME);
    char small[8];
    // The long IPv6 text does not fit in 8 bytes, nor in a null buffer of size 0.
    EXPECT_EQ(info.GetHostInfo("long.test", "443", small, sizeof small, &count), EAI_OVERFLOW);
    EXPECT_EQ(info.GetHostInfo("long.test", "443", nullptr, 0, &count), EAI_OVERFLOW);
}

TEST(ArdHostInfo, MarkedAddressIsPreferred) {
    FakeDns dns;
    dns.table["cloud.test"] = {"192.0.2.10", "192.0.2.11", "192.0.2.12"};
    ArdHostInfo info = dns.cache(1000);
    char host[128];
    ASSERT_EQ(info.GetHostInfo("cloud.test", "443", host, sizeof host, nullptr), 0);
    // Marking an address valid makes it the one GetHostInfo returns.
    EXPECT_EQ(info.MarkLastAddrValid("cloud.test", "192.0.2.11", 1), 0);
    ASSERT_EQ(info.GetHostInfo("cloud.test", "443", host, sizeof host, nullptr), 0);
    EXPECT_STREQ(host, "192.0.2.11");
    EXPECT_EQ(info.MarkLastAddrValid("cloud.test", "192.0.2.12", 0), 0);  // not the preferred one: no change
    // Marking the preferred address as failed moves the preference to the next address in the
    // list.
    EXPECT_EQ(info.MarkLastAddrValid("cloud.test", "192.0.2.11", 0), 0);  // failed: move on
    ASSERT_EQ(info.GetHostInfo("cloud.test", "443", host, sizeof host, nullptr), 0);
    EXPECT_STREQ(host, "192.0.2.12");
    // The lifetime here is 1000 ms, so this forces a refresh. The preference survives because the
    // new list still holds that address.
    dns.now += 1000;  // a refresh keeps the preference while the address is still listed
    ASSERT_EQ(info.GetHostInfo("cloud.test", "443", host, sizeof host, nullptr), 0);
    EXPECT_STREQ(host, "192.0.2.12");
    EXPECT_EQ(dns.calls["cloud.test"], 2);

    // An address not in the list, or a name that is not cached, gives EAI_NONAME.
    EXPECT_EQ(info.MarkLastAddrValid("cloud.test", "198.51.100.1", 1), EAI_NONAME);
    EXPECT_EQ(info.MarkLastAddrValid("other.test", "192.0.2.10", 1), EAI_NONAME);
}

TEST(ArdHostInfo, NextHostInfoWalksIpv4Addresses) {
    FakeDns dns;
    dns.table["stun.test"] = {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"};
    ArdHostInfo info = dns.cache();
    std::vector<std::string> got;
    std::vector<int> indexes;
    char addr[128];
    int it = 0;
    // guard only stops the loop if the walk never ends.
    for (int guard = 0; guard < 10; ++guard) {
        // Returns the list index of the next IPv4 entry and moves it on, or -1 past the last. The
        // IPv6 entries at 0 and 2 are skipped, which gives 1 and 3.
        int rc = info.GetNextHostInfo("stun.test", addr, sizeof addr, &it);
        if (rc < 0) break;
        indexes.push_back(rc);
        got.emplace_back(addr);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    EXPECT_EQ(indexes, (std::vector<int>{1, 3}));
    EXPECT_EQ(dns.calls["stun.test"], 1);  // one lookup serves the whole walk

    it = 0;
    // A literal yields itself once, at index 0, then -1.
    EXPECT_EQ(info.GetNextHostInfo("198.51.100.9", addr, sizeof addr, &it), 0);
    EXPECT_STREQ(addr, "198.51.100.9");
    EXPECT_EQ(info.GetNextHostInfo("198.51.100.9", addr, sizeof addr, &it), -1);
    it = 0;
    EXPECT_EQ(info.GetNextHostInfo("nowhere.test", addr, sizeof addr, &it), -1);
    // The address does not fit in a 4-byte buffer.
    EXPECT_EQ(info.GetNextHostInfo("stun.test", addr, 4, &it), -1);  // does not fit
}

TEST(ArdHostInfo, SystemResolverGivesNumericTexts) {
    std::vector<std::string> out;
    // SystemResolve is static and uses the real resolver; a numeric name comes back as the same
    // text.
    ASSERT_EQ(ArdHostInfo::SystemResolve("127.0.0.1", "443", out), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"127.0.0.1"}));
    out.clear();
    if (ArdHostInfo::SystemResolve("localhost", "", out) != 0) GTEST_SKIP() << "localhost does not resolve here";
    for (const auto& a : out) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
}

}  // namespace
