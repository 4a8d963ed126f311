#pragma once
// The desktop program's main window as a controller over three seams: the
// window itself, its web view and the close handshake with the service. The
// GTK program (shell/gtk/) turns window-system events into the calls below and
// runs them on its main loop; tests drive them with fakes.
//
// Also here: the command-line splitter, the hand-over of a second start's
// command line to the running instance, the page addresses and the window's
// first geometry.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Instance.h"

class ClientLogger;

namespace desktop {

class ClientDatabase;
class ServerContext;

// Messages of the main window (values as the window system numbers them).
inline constexpr int WM_CLOSE = 16;
inline constexpr int WM_DESTROY = 2;
inline constexpr int WM_COMMAND = 273;
inline constexpr int WM_COPYDATA = 74;
inline constexpr int WM_TRAY_NOTIFY = 1025;
inline constexpr int WM_SERVICE_PORT_CHANGED = 1028;
inline constexpr int WM_APP_ACTIVATE = 0x8001;
// Tray mouse events (second parameter of WM_TRAY_NOTIFY).
inline constexpr int WM_LBUTTONUP = 514;
inline constexpr int WM_RBUTTONUP = 517;
// Tray menu commands.
inline constexpr int ID_TRAY_EXIT = 1001;
inline constexpr int ID_TRAY_SETTINGS = 1002;
inline constexpr int ID_TRAY_OPEN = 1003;
// Data kind of a second start's command line.
inline constexpr int COPYDATA_COMMAND_LINE = 1;

inline constexpr const char* kMainLogTag = "[Main] ";
inline constexpr const char* kWindowTitle = "Quon";
inline constexpr const char* kInstanceName = "Quon";
inline constexpr const char* kTrayOpenText = "Trevad Corvalin VPN";

// Tokens of a command line: blanks outside double quotes separate, quotes
// toggle and are dropped, empty tokens are left out; tabs are ordinary.
std::vector<std::string> splitCommandLine(std::string_view text);
// The same over 16-bit units, each narrowed to its low byte.
std::vector<std::string> splitCommandLine(std::u16string_view text);

// Hand-over of a second start: its arguments as one command line (each in
// double quotes, joined by blanks), carried as 16-bit units (each byte
// sign-extended, then a zero unit) and read back from them (low bytes up to
// the first zero unit).
std::string joinCommandLine(const std::vector<std::string>& arguments);
std::u16string commandLineToUnits(std::string_view commandLine);
std::string commandLineFromUnits(std::u16string_view units);

// What a second start sends: an activate request when its command line has no
// token, else the command line.
platform::InstanceMessage handOverMessage(const std::vector<std::string>& arguments);
// The command line of a received hand-over as the window takes it (16-bit units).
std::u16string handOverData(const platform::InstanceMessage& message);

// The invitation link of a command line's tokens: what follows the first
// "info=" of the first token; nullopt when there is no token or it has no "info=".
std::optional<std::string> shareLinkOf(const std::vector<std::string>& tokens);

std::string settingsAddress(int port);
// The dashboard with the invitation as received (not escaped) and a time stamp.
std::string invitationAddress(int port, std::string_view link, std::time_t now);

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
inline constexpr int kDesignWidth = 1480;
inline constexpr int kDesignHeight = 940;
inline constexpr int kMinWidth = 616;
inline constexpr int kMinHeight = 499;
// The window's first place in the given work area (the monitor without its
// panels). The full size, 1480 × 940 scaled by dpi / 96 (single precision,
// truncated), where it fits; otherwise scaled down to fit, keeping its aspect,
// never below the minimum size. Centred (integer division), its top-left
// corner never above or left of the work area, so that the page's own title
// bar stays reachable. An empty work area (none known) leaves the full
// size at its top-left corner.
WindowGeometry startGeometry(double dpi, const WindowGeometry& workArea);

// The "Xft.dpi" value of an X resource text ("Xft.dpi:\t144" lines); 96 when
// it has none or no finite positive number (read with a decimal point in any
// locale).
double dpiFromResources(std::string_view resources);

// The window as the controller acts on it.
class MainWindowView {
public:
    virtual ~MainWindowView() = default;
    virtual bool isMinimized() = 0;
    // Restores a minimised window, raises it and gives it the focus.
    virtual void bringToFront() = 0;
    virtual void hide() = 0;
    // Queues the window's destruction (WM_DESTROY arrives on the loop).
    virtual void postDestroy() = 0;
    // Ends the main loop.
    virtual void quit() = 0;
    // Shows the tray menu at the pointer.
    virtual void showTrayMenu() = 0;
};

// The web view as the controller acts on it.
class MainWebView {
public:
    virtual ~MainWebView() = default;
    virtual bool exists() = 0;
    virtual void navigate(const std::string& address) = 0;
    virtual void reload() = 0;
    virtual void teardown() = 0;
    // Makes a new web view loading the dashboard (with the share link when not
    // empty); negative when none could be made.
    [[nodiscard]] virtual int initialize(const std::string& shareLink) = 0;
};

struct MainWindowHooks {
    // The close handshake with the service; true when it was acknowledged.
    std::function<bool()> sendCloseAndWait;
    // Re-reads the session token (a restarted service has a new one).
    std::function<void()> reloadSessionToken;
    // The service's current port; empty: ServerContext::kDefaultPort.
    std::function<int()> port;
    // Empty: the system clock.
    std::function<std::time_t()> now;
    // A log line (level of ClientLogger); empty: none.
    std::function<void(int level, const std::string& text)> log;
};

class MainWindow {
public:
    MainWindow(MainWindowView& window, MainWebView& webView, MainWindowHooks hooks);

    // The messages the program handles; the result is the window procedure's.
    void onTrayNotify(int mouseMessage);
    void onCommand(int command);
    void onActivate();
    // A second start: `kind` and its data as 16-bit units.
    void onCopyData(int kind, std::u16string_view data);
    void onWebViewReload();
    void onWebViewRecreate();
    void onServicePortChanged();
    void onDestroy();

    // Dispatch by number (messages without data).
    void handle(int message, int param = 0);

private:
    void bringToFront();
    // A new web view without an invitation.
    void remakeWebView();
    void log(int level, const std::string& text);
    int port();

    MainWindowView& window_;
    MainWebView& webView_;
    MainWindowHooks hooks_;
};

// The steps of the program from the web view on: a failed web view skips the
// loop (exit code 1), and the start-up thread is joined last either way.
struct RunSteps {
    std::function<int()> initializeWebView;
    std::function<void()> initializeToasts;
    std::function<void()> runLoop;
    std::function<void()> stopServiceLink;
    std::function<void()> joinStartUpThread;
    std::function<void(int level, const std::string& text)> log;
};
[[nodiscard]] int runMainWindow(const RunSteps& steps);

// Loads the session token ("frontend_context" of the client database, opened
// on first use and again while it cannot be) into the session; empty (and
// "Can not find Ck" logged) when there is none.
void loadFrontendContext(ClientDatabase& database, ServerContext& session, ClientLogger& log);

}  // namespace desktop
