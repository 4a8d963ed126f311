/*
 * Checks that parseDottedIpv4 takes four-part dotted addresses, edges included, and refuses short,
 * out-of-range, named, IPv6 or prefixed text.
 */
#include <gtest/gtest.h>

#include "platform/LatencyProbe.h"

TEST(LatencyProbe, DottedAddressesOnly) {
    for (const char* ok : {"10.66.0.1", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(platform::parseDottedIpv4(ok)) << ok;
    for (const char* bad : {"", "10.66.0", "10.66.0.256", "dns.1", "::1", "10.66.0.1/24"})
        EXPECT_FALSE(platform::parseDottedIpv4(bad)) << bad;
}
