// The log capture: what it keeps, and that an installed one hands the process's
// log back as it found it.
#include <gtest/gtest.h>

#include "test_support/LogCapture.h"

using testsupport::LogCapture;
using qlog::LogLevel;

TEST(LogCapture, KeepsLinesWithTheirLevels) {
    LogCapture log;
    log.log("[VPN] one", LogLevel::Info);
    log.log("[VPN] two", LogLevel::Warning);
    log.log("[VPN] two again", LogLevel::Error);

    // count() matches lines holding the text: "[VPN] two" and "[VPN] two again" give 2.
    EXPECT_EQ(log.count("two"), 2u);
    // The level is a minimum: the Warning and the Error line both count, the Info line does not.
    EXPECT_EQ(log.count("[VPN]", LogLevel::Warning), 2u);
    EXPECT_FALSE(log.contains("one", LogLevel::Warning));
    EXPECT_TRUE(log.has("[VPN] two", LogLevel::Warning));
    EXPECT_FALSE(log.has("[VPN] two", LogLevel::Error)) << "the level counts";
    EXPECT_FALSE(log.has("[VPN] tw", LogLevel::Warning)) << "the whole line counts";
    EXPECT_EQ(log.levelOf("two"), LogLevel::Warning) << "the first line holding it";
    EXPECT_EQ(log.levelOf("again"), LogLevel::Error);
    EXPECT_EQ(log.levelOf("three"), std::nullopt);
    EXPECT_EQ(log.all(), "[VPN] one\n[VPN] two\n[VPN] two again\n");
    EXPECT_EQ(log.lines().size(), 3u);
    log.clear();
    EXPECT_EQ(log.all(), "");
}

TEST(LogCapture, InstalledTakesEveryLevelAndGivesTheLogBack) {
    LogCapture outer;
    qlog::logger::setHandler(&outer);
    qlog::logger::setLogLevel(LogLevel::Warning);
    {
        // An installed capture receives Debug lines although the process's threshold is Warning.
        LogCapture inner(LogCapture::Install::Yes);
        QLOG_DEBUG << "debug line";
        EXPECT_TRUE(inner.has("debug line", LogLevel::Debug));
    }
    // Leaving the scope restored both the handler and the threshold that were in place before.
    EXPECT_EQ(qlog::logger::handler(), &outer);
    EXPECT_EQ(qlog::logger::logLevel(), LogLevel::Warning);
    QLOG_DEBUG << "below the threshold";
    QLOG_WARNING << "warning line";
    EXPECT_EQ(outer.all(), "warning line\n");
    // outer is a local, so it must not stay installed after the case.
    qlog::logger::setHandler(nullptr);
}
