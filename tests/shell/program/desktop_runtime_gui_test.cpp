// The desktop program's runtime built in this process under a private X
// server and session bus (tray and notification mocks), in a program folder
// of its own whose service does not answer: built, shown and torn down twice
// over, and a serve() that takes a second start's hand-over and a close
// request through the host, and ends with 0.
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ClientLogger.h"
#include "common/Properties.h"
#include "shell/gtk/DesktopHost.h"
#include "shell/gtk/DesktopRuntime.h"
#include "shell/service_link/ServiceLinkFixture.h"
#include "test_support/DbusSession.h"
#include "test_support/GuiFixture.h"
#include "test_support/LoopbackPort.h"
#include "test_support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using desktop::DesktopHost;
using desktop::DesktopRuntime;

// Runs the GTK loop until `pred` holds or the limit passes.
template <typename P>
bool pumpUntil(P pred, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The program's windows titled "Quon" that are still there (not destroyed).
std::vector<GtkWindow*> quonWindows() {
    std::vector<GtkWindow*> found;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
        if (title && std::string(title) == "Quon") found.push_back(GTK_WINDOW(it->data));
    }
    g_list_free(all);
    return found;
}

platform::InstanceMessage commandLine(const std::string& line) {
    platform::InstanceMessage message;
    message.kind = platform::InstanceMessage::Kind::CommandLine;
    message.arguments = {line};
    return message;
}

class DesktopRuntimeGui : public GuiFixture<> {
protected:
    // One bus for the whole program: the session-bus connection of GLib is
    // made once per process.
    static void SetUpTestSuite() { bus_ = new DbusSession(); }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override {
        GuiFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(bus_->ready()) << bus_->error();
        bus_->useInThisProcess();
        logger.init();
        // A service that does not answer: nothing listens on its port.
        std::ofstream(folder.path() / "service.port") << freeLoopbackPort();
    }

    std::unique_ptr<DesktopRuntime> build(const std::vector<std::string>& arguments) {
        desktop::ServiceLinkOptions link;
        link.roamingAppData = folder.path() / "config";
        // The link's waits (between attempts, for the close answer) end at once.
        link.clock = std::make_shared<linktest::FakeLinkClock>(true);
        link.toasts = std::make_shared<linktest::RecordingToasts>();
        return std::make_unique<DesktopRuntime>(host, logger, settings, folder.path(), arguments, std::move(link));
    }
    std::string log() const { return readWholeFile(logger.currentPath()); }

    static DbusSession* bus_;
    TempDir folder;
    ClientLogger logger{folder.path() / "logs", ClientLogger::kDefaultMaxBytes, ClientLogger::Debug};
    ProgramSettings settings = ProgramSettings::inFolder(folder.path());
    DesktopHost host;
};

DbusSession* DesktopRuntimeGui::bus_ = nullptr;

TEST_F(DesktopRuntimeGui, BuiltShownAndTornDownTwice) {
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        auto runtime = build({});
        const auto windows = quonWindows();
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(windows[0])));
        EXPECT_FALSE(gtk_window_get_decorated(windows[0]));
        // The tray item registers with the watcher. Only the first: the
        // indicator library gets its bus connection and watches the watcher
        // in two races of its own, which a second item in the same process
        // (the connection already there) loses now and then.
        if (run == 1) {
            EXPECT_TRUE(pumpUntil([&] {
                return bus_->watcherLog().find("RegisterStatusNotifierItem \"/org/ayatana/NotificationItem/Quon\"") !=
                       std::string::npos;
            })) << bus_->watcherLog();
        }

        // Queued for a window that goes before the loop runs again: dropped.
        host.handOver(commandLine("\"quon://x?info=abc\""));
        runtime.reset();
        EXPECT_FALSE(host.requestClose());
        pumpUntil([] { return !g_main_context_pending(nullptr); }, 10s);
        EXPECT_TRUE(quonWindows().empty());
    }
    const std::string text = log();
    EXPECT_EQ(count(text, "[Main] Can not find Ck"), 2u) << text;
    EXPECT_EQ(text.find("Received ShareLink"), std::string::npos) << text;
}

TEST_F(DesktopRuntimeGui, ServeTakesAHandOverAndEndsOnACloseRequest) {
    auto runtime = build({"quon://x?info=start-link"});
    // From another thread, as the instance channel's: it reaches the window on the loop.
    std::thread([this] { host.handOver(commandLine("\"quon://y?info=second-link\"")); }).join();
    // Once the hand-over has arrived, a closing signal's request.
    struct Closer {
        DesktopHost& host;
        const ClientLogger& logger;
        std::chrono::steady_clock::time_point limit;
        bool asked = false;
    } closer{host, logger, std::chrono::steady_clock::now() + 60s};
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Closer*>(data);
            const bool arrived =
                readWholeFile(c->logger.currentPath()).find("[Main] Received ShareLink: ") != std::string::npos;
            if (!arrived && std::chrono::steady_clock::now() < c->limit) return G_SOURCE_CONTINUE;
            c->asked = c->host.requestClose();
            return G_SOURCE_REMOVE;
        },
        &closer);

    EXPECT_EQ(runtime->serve(), 0);
    EXPECT_TRUE(closer.asked);
    EXPECT_TRUE(quonWindows().empty());
    runtime.reset();

    const std::string text = log();
    for (const char* line : {"[Main] ShareLink:", "[Main] Quon Client Initialize success", "[Main] Received ShareLink: ",
                             "[Main] WebSocket close timed out or failed.", "[Main] Quon Client stop"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The links are credentials: neither reaches the log whole.
    EXPECT_EQ(text.find("start-link"), std::string::npos) << text;
    EXPECT_EQ(text.find("second-link"), std::string::npos) << text;
}

}  // namespace
