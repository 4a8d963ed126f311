#pragma once
// The GTK side of the desktop program's main window: the window itself and
// what the controller (shell/MainWindow.h), the web view and the service link
// act on. Everything here runs on the GTK thread, except GtkLinkWindow, whose
// calls come from the link's threads and reach the window through a UiQueue.
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/ArdWebsocketManager.h"
#include "shell/MainWindow.h"
#include "shell/WebView2Manager.h"

namespace desktop {

class UiQueue;
namespace WebView2Manager {
class GtkWebView;
}

// The main window, not shown yet: undecorated, no smaller than the minimum,
// at its first place on the primary monitor. Held for this object's life and
// destroyed with it unless something destroyed it before (its close).
class GtkMainWindow {
public:
    GtkMainWindow();
    ~GtkMainWindow();
    GtkMainWindow(const GtkMainWindow&) = delete;
    GtkMainWindow& operator=(const GtkMainWindow&) = delete;

    GtkWindow* get() const { return window_; }

private:
    GtkWindow* window_;
    bool destroyed_ = false;
};

class GtkMainWindowView : public MainWindowView {
public:
    // `ui` queues the window's destruction; both outlive the view.
    GtkMainWindowView(GtkWindow* window, const UiQueue& ui);
    ~GtkMainWindowView() override;
    GtkMainWindowView(const GtkMainWindowView&) = delete;
    GtkMainWindowView& operator=(const GtkMainWindowView&) = delete;

    bool isMinimized() override { return minimized_; }
    void bringToFront() override;
    void hide() override;
    void postDestroy() override;
    void quit() override;
    // The indicator shows its menu itself, on any click.
    void showTrayMenu() override {}

private:
    static gboolean onState(GtkWidget*, GdkEventWindowState* event, gpointer self);

    GtkWindow* window_;
    const UiQueue& ui_;
    bool minimized_ = false;
};

class GtkMainWebView : public MainWebView, public WebViewHost {
public:
    // `post` queues a message for the controller; `programFolder` holds
    // service.port and the service's certificate.
    GtkMainWebView(GtkWindow* window, WebView2Manager::GtkWebView& view, std::filesystem::path programFolder,
                   std::function<void(int)> post);

    bool exists() override;
    void navigate(const std::string& address) override;
    void reload() override;
    void teardown() override;
    [[nodiscard]] int initialize(const std::string& shareLink) override;
    void postMessage(int message) override { post_(message); }
    // Read by the service link's threads.
    bool present() const { return present_.load(); }

private:
    GtkWindow* window_;
    WebView2Manager::GtkWebView& view_;
    const std::filesystem::path programFolder_;
    std::function<void(int)> post_;
    std::atomic<bool> present_{false};
};

class GtkLinkWindow : public LinkWindow {
public:
    // `post` queues a message for the controller; the window's close goes
    // through `ui`. All outlive the link's use of this object.
    GtkLinkWindow(GtkWindow* window, const GtkMainWebView& webView, const UiQueue& ui, std::function<void(int)> post);

    bool hasWebView() const override { return webView_.present(); }
    void servicePortChanged() override { post_(WM_SERVICE_PORT_CHANGED); }
    void close() override;

private:
    GtkWindow* window_;
    const GtkMainWebView& webView_;
    const UiQueue& ui_;
    std::function<void(int)> post_;
};

}  // namespace desktop
