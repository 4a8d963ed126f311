#pragma once
// Everything one run of the desktop program is made of, built by the
// constructor in the order below and destroyed in reverse: the language, the
// session with the service, the client database, the service link, the main
// window with its view, web view and controller, and the tray item. Each part
// gets what it uses by reference. The process's own set-up (log, display,
// signals, instance channel) is DesktopProcess's.
//
//   DesktopRuntime runtime(host, process.logger(), settings, folder, arguments);
//   return runtime.serve();
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/LanguageConfig.h"
#include "platform/Instance.h"
#include "shell/ArdWebsocketManager.h"
#include "shell/ClientDatabase.h"
#include "shell/ServerContext.h"
#include "shell/gtk/UiQueue.h"

class ClientLogger;
class ProgramSettings;

namespace desktop {

class DesktopHost;
class GtkLinkWindow;
class GtkMainWebView;
class GtkMainWindow;
class GtkMainWindowView;
class GtkTray;
class MainWindow;
namespace WebView2Manager {
class GtkWebView;
}

class DesktopRuntime {
public:
    // Builds every part in `folder` (the program folder: service.port, the
    // service's certificate, the client database) and shows the window, on the
    // GTK thread; `arguments` are the program's (an invitation in the first).
    // `link` gives the service link's stand-ins; its session token is the
    // runtime's own. Throws DesktopStartEnded (said on standard error, in the
    // log and in a message box) when this user may not read the secrets.
    DesktopRuntime(DesktopHost& host, ClientLogger& logger, ProgramSettings& settings, std::filesystem::path folder,
                   const std::vector<std::string>& arguments, ServiceLinkOptions link = {});
    // Stops the link, then lets the parts go in reverse order (the window
    // last, destroyed when no close did that).
    ~DesktopRuntime();
    DesktopRuntime(const DesktopRuntime&) = delete;
    DesktopRuntime& operator=(const DesktopRuntime&) = delete;

    // Once: opens the service link on a thread of its own, makes the web view
    // and runs the loop until the window goes; then stops the link. The exit
    // code: 0, or 1 when no web view could be made (no loop then).
    [[nodiscard]] int serve();

    // On the loop (through the host): a closing signal and a second start.
    void closeWindow();
    void handOver(const platform::InstanceMessage& message);

private:
    void checkSecrets(ProgramSettings& settings);
    void buildWindow();
    ServiceLinkOptions linkOptions(ServiceLinkOptions options);
    void loadSessionToken();
    void logMain(int level, const std::string& text);
    // Hands `message` to the controller on the loop.
    void post(int message);

    DesktopHost& host_;
    ClientLogger& logger_;
    const std::filesystem::path folder_;
    LanguageConfig language_;
    ServerContext session_;
    ClientDatabase database_;
    ArdWebsocketManager link_;
    UiQueue ui_;
    std::string shareLink_;  // the invitation of the start, for the first web view

    std::unique_ptr<GtkMainWindow> window_;
    std::unique_ptr<GtkMainWindowView> view_;
    std::unique_ptr<WebView2Manager::GtkWebView> pageView_;
    std::unique_ptr<GtkMainWebView> webView_;
    std::unique_ptr<MainWindow> controller_;
    std::unique_ptr<GtkTray> tray_;
};

}  // namespace desktop
