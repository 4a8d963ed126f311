// A toast pushed by the service reaches the desktop's notification server (a
// mock on a private session bus) with the title as summary, the message as
// body and the image as icon; its closing comes back as the handler's line.
#include <glib.h>

#include <sstream>

#include <gtest/gtest.h>

#include "test_support/DbusSession.h"
#include "test_support/HubFixture.h"
#include "ServiceLinkFixture.h"

using namespace linktest;

namespace {

class ServiceLinkToast : public hubtest::HubTest {};

TEST_F(ServiceLinkToast, APushedToastReachesTheNotificationServer) {
    DbusSession bus;
    ASSERT_TRUE(bus.ready()) << bus.error();
    bus.useInThisProcess();

    start();
    LinkBench bench;
    std::ofstream(bench.folder() / "QuonService.crt") << hubtest::cert().certPem;
    bench.writePort(app->port());
    auto options = bench.options(std::make_shared<FakeLinkClock>(true), bench.folder() / "QuonService.crt",
                                 [] { return std::string("t"); });
    std::ostringstream lines;  // written on this thread only, by the closed event below
    options.toasts = std::make_shared<desktop::NotifyToastPresenter>(lines);
    auto link = bench.link(options);
    ASSERT_TRUE(link->start()) << bench.log();
    ASSERT_TRUE(hubtest::eventually([&] { return log.count("\"topic\":\"/topic/vpn/winToast\"") >= 1; }));

    hub->publish("/topic/vpn/winToast",
                 R"({"title":"VPN Connected","message":"VPN connection established successfully","imagePath":"network-vpn"})");
    ASSERT_TRUE(bus.waitForNotification(
        R"(Notify "Quon" 0 "network-vpn" "VPN Connected" "VPN connection established successfully")"))
        << bus.notificationLog() << bench.log();

    // The server closes it (the mock's close reports "expired").
    const std::string close = "gdbus call --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications "
                              "-m org.freedesktop.Notifications.CloseNotification 1 >/dev/null 2>&1";
    ASSERT_EQ(system(close.c_str()), 0);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (lines.str().empty() && std::chrono::steady_clock::now() < end)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(lines.str(), "The toast has timed out\n");
    link->stop();
}

}  // namespace
