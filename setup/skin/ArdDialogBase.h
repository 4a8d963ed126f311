#pragma once
// Setup pages: one borderless, round-cornered window per page with one cairo
// canvas on which the page paints its background and its controls draw.
//
//   class CMyPage : public CArdFrameDialog {
//       int OnInitDialog() override { CArdFrameDialog::OnInitDialog(); SetPageSize(...); ... }
//   };
//   CMyPage page(templateId); page.m_dpi = skin::DesktopDpi(); int result = page.DoModal();
//
// A press on a spot that no control covers moves the window; Enter and Esc do
// nothing. Commands (control ids) and messages go to handlers registered with
// OnCommandId / OnMessageId, or to the virtual OnCommand / WindowProc.
//
// Threads: GTK runs on one thread only, the user-interface thread, which is
// the process's main thread. Every page is built and run there. A worker that
// needs a page (a message box) hands the whole of it over and waits:
//   skin::RunOnUiThread([&] { CMsgDlg page(silent); page.m_message = text; page.DoModal(); });
// The main thread serves such work whenever it runs a main loop (a page's
// DoModal, or a wait that iterates the default main context). A DoModal
// called on another thread is handed over the same way. SendMessage and
// PostMessage may be called from any thread.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "setup/skin/PageResults.h"
#include "setup/skin/Control.h"
#include "setup/skin/Drawing.h"
#include "setup/skin/PageWindow.h"
#include "setup/skin/Resources.h"
#include "setup/skin/StringTable.h"
#include "setup/skin/Text.h"

namespace skin {

// True on the user-interface thread (the process's main thread).
bool IsUiThread();
// Runs `work` on the user-interface thread and waits until it has ended; on
// that thread it runs at once. The user-interface thread must not be blocked
// waiting for the caller meanwhile.
void RunOnUiThread(const std::function<void()>& work);
// Queues `work` for the user-interface thread's main loop; returns at once.
void PostToUiThread(std::function<void()> work);
// Brings every open page window to the front, the page opened last on top
// (a message page above the page it belongs to). User-interface thread only.
void BringPagesToFront();

}  // namespace skin


inline constexpr unsigned kWmTimer = 0x0113;
inline constexpr unsigned kWmVScroll = 0x0115;
inline constexpr unsigned kWmSetFullScreen = 12045;

// Scroll codes of kWmVScroll (low word of wParam; the high word is the position).
inline constexpr int SB_LINEUP = 0, SB_LINEDOWN = 1, SB_PAGEUP = 2, SB_PAGEDOWN = 3, SB_THUMBPOSITION = 4,
                     SB_THUMBTRACK = 5, SB_TOP = 6, SB_BOTTOM = 7;

// Ids of the base page's own children and resources.
inline constexpr int kArdScrollBarId = 106;
inline constexpr int kArdSpinnerId = 104;
inline constexpr int kArdSpinnerGif = 105;

class CArdDialogBase {
public:
    explicit CArdDialogBase(int templateId, CArdDialogBase* parent = nullptr);
    virtual ~CArdDialogBase();
    CArdDialogBase(const CArdDialogBase&) = delete;
    CArdDialogBase& operator=(const CArdDialogBase&) = delete;

    // Pages set these, most of them before they size themselves.
    // The page's rendered background, when a page makes one; controls copy the
    // part behind them from it. Empty = none.
    skin::Image m_backgroundSnapshot;
    int m_hasBackgroundImage = 0;
    skin::Image m_backgroundImage;
    COLORREF m_backgroundColour = 0;
    int m_cornerRadius = 0;
    int m_designHeight = 0;
    int m_designWidth = 0;
    int m_dpi = 96;
    CArdScrollBar m_scrollBar;
    CArdSpinner m_spinner;

    // Opens the page and runs a nested main loop until EndDialog; answers the
    // result, or -1 when no display can be opened. Off the user-interface
    // thread the page is run there and the caller waits.
    virtual int DoModal();
    // Opens the page without waiting (tests, galleries); false without a
    // display, and off the user-interface thread.
    [[nodiscard]] bool Create();
    // Opens the page on an in-memory window (no display); runs OnInitDialog.
    void CreateDetached();
    void EndDialog(int result);
    // Sends kWmTimer with `id` as wParam every `ms` milliseconds from the main
    // loop until killed or the window goes; a second call with the same id
    // restarts it. Answers `id`.
    int SetTimer(int id, unsigned ms);
    void KillTimer(int id);
    bool HasTimer(int id) const { return m_timers.count(id) != 0; }
    bool IsEnded() const { return m_ended; }
    int GetResult() const { return m_result; }
    void DestroyWindow();

    virtual int OnInitDialog();
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // The window's close request.
    virtual void OnClose() { OnCancel(); }

    void SetCornerRadius(int radius);
    void SetPageSize(int width, int height);
    void LayoutChildren();

    // Answers true when the key is swallowed before any control sees it: Enter
    // and Esc always are.
    virtual bool PreTranslateKeyDown(unsigned keyval);
    // Wheel delta in the Windows way (+120 per notch away from the user); true
    // when the page consumed it.
    bool OnMouseWheel(int delta);
    void OnVScroll(int code, int position);
    virtual void OnSize(int cx, int cy);
    virtual void OnPaint(cairo_t* cr);
    // A press that no control takes; starts a move of the window.
    virtual void OnBackgroundPress(int button, int rootX, int rootY, std::uint32_t time);
    // Whether Create shows the window once the page is initialised.
    virtual bool ShowsOnCreate() const { return true; }
    // The window system maximised or restored the window.
    virtual void OnMaximisedChanged(bool) {}

    // Commands: handlers registered by id win; then OnCommand.
    void OnCommandId(int id, std::function<void()> handler);
    void OnMessageId(unsigned message, std::function<std::intptr_t(std::uintptr_t, std::intptr_t)> handler);
    // Runs the command now (user-interface thread).
    void SendCommand(int id);
    virtual bool OnCommand(int id);
    // Messages without a registered handler; answers 0 by default.
    virtual std::intptr_t WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
    // Runs the message on the user-interface thread and waits for its answer.
    std::intptr_t SendMessage(unsigned message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);
    // Queues the message for the user-interface thread's main loop.
    void PostMessage(unsigned message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

    skin::Rect GetClientRect() const;
    skin::Rect GetWindowRect() const;
    PageWindow& Window() { return *m_window; }
    GtkWidget* GetGtkWindow() const { return m_gtkWindow; }
    GtkWidget* GetCanvas() const { return m_canvas; }
    // A GtkFixed over the canvas for controls that are real widgets; null
    // without a display.
    GtkWidget* GetChildLayer() const { return m_childLayer; }
    int GetTemplateId() const { return m_templateId; }
    CArdDialogBase* GetParentPage() const { return m_parent; }
    // The texts the page shows: the table it was given (which must outlive
    // it), else its parent page's, else the shared pages' own.
    void SetStrings(const StringTable& strings) { m_strings = &strings; }
    const StringTable& Strings() const;
    // The text of `id` in the thread's user-interface language.
    std::string LoadString(int id) const { return Strings().Load(id); }
    // What the text of the page's controls measured of their fonts.
    FontMetrics& Fonts() { return m_fontMetrics; }
    void Invalidate();
    void InvalidateRect(const skin::Rect& rc);
    // Shows the page's window on top of the others and gives it the focus.
    void BringToFront();

    // Children in z-order, the last on top.
    void AddChild(CControl* control);
    void RemoveChild(CControl* control);
    void BringToTop(CControl* control);
    // The topmost visible child at (x, y) that takes presses, or null.
    CControl* ChildAt(int x, int y) const;
    CControl* GetDlgItem(int id) const;
    const std::vector<CControl*>& Children() const { return m_children; }

    // Pointer and key events of the canvas, in client coordinates (public for the
    // window glue and for tests without a display).
    void HandlePress(int button, int x, int y, int rootX, int rootY, std::uint32_t time);
    void HandleRelease(int button, int x, int y);
    void HandleMotion(int x, int y);
    void HandleLeave();
    // Paints the page (OnPaint) and then its visible children in z-order.
    void PaintCanvas(cairo_t* cr);

protected:
    // Moves the scroll bar by +d and every child by -d (the content scrolls, the
    // bar stays), then stores the clamped position.
    void ScrollContent(int newPosition);
    // Off the user-interface thread: runs `modal` (this page's DoModal) there,
    // waits and answers its result. On that thread: nullopt, nothing done.
    [[nodiscard]] std::optional<int> RunModalOnUiThread(const std::function<int()>& modal);

private:
    friend class GtkPageWindow;
    void openWindow(std::unique_ptr<PageWindow> window);
    void quitLoop();
    void killTimers();
    // Calls OnSize when the client size differs from the last one told.
    void notifySize(int cx, int cy);
    std::intptr_t dispatch(unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

    int m_templateId;
    CArdDialogBase* m_parent;
    const StringTable* m_strings = nullptr;
    FontMetrics m_fontMetrics;
    std::unique_ptr<PageWindow> m_window;
    GtkWidget* m_gtkWindow = nullptr;
    GtkWidget* m_canvas = nullptr;
    GtkWidget* m_childLayer = nullptr;
    GMainLoop* m_loop = nullptr;
    bool m_ended = false;
    bool m_initialised = false;
    int m_result = 0;
    int m_lastWidth = -1, m_lastHeight = -1;
    std::thread::id m_uiThread;
    std::vector<CControl*> m_children;
    CControl* m_capture = nullptr;
    CControl* m_hover = nullptr;
    std::map<int, std::function<void()>> m_commands;
    std::map<int, unsigned> m_timers;  // id -> main-loop source
    std::map<unsigned, std::function<std::intptr_t(std::uintptr_t, std::intptr_t)>> m_messages;
    std::shared_ptr<bool> m_alive;
};

namespace skin {

// PNG ids of a caption button's states (0 = none).
struct ImageSet {
    int disabled = 0, normal = 0, pressed = 0, hover = 0;
};

}  // namespace skin

// A page with caption buttons, maximise and full-screen mode.
class CArdFrameDialog : public CArdDialogBase {
public:
    explicit CArdFrameDialog(int templateId, CArdDialogBase* parent = nullptr);

    CArdCaptionButton m_closeButton;
    int m_captionButtonsCreated = 0;
    int m_fullScreen = 0;
    int m_maximised = 0;
    int m_wasZoomed = 0;
    skin::Rect m_savedRect{};
    std::uint32_t m_savedStyle = 0;

    int OnInitDialog() override;
    // Only the first set (the close button's) is used; the others are accepted.
    void CreateCaptionButtons(int reserved1, int reserved2, const skin::ImageSet& close,
                              const skin::ImageSet& second = {}, const skin::ImageSet& third = {},
                              const skin::ImageSet& fourth = {});
    void SetFullScreen(bool on);
    void OnMaximisedChanged(bool maximised) override { m_maximised = maximised ? 1 : 0; }
    void OnSize(int cx, int cy) override;
    bool OnCommand(int id) override;
    std::intptr_t WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
};
