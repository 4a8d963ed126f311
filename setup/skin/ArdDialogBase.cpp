#include "setup/skin/ArdDialogBase.h"

#include <gtk/gtk.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <mutex>

#include "setup/skin/Skin.h"

#if defined(__SANITIZE_THREAD__)
#define QUON_SETUP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUON_SETUP_TSAN 1
#endif
#endif
#if defined(QUON_SETUP_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

// In-memory window

void DetachedWindow::setShape(const cairo_region_t* region) {
    // Any earlier shape is freed first. A null region clears the shape, and otherwise the window
    // keeps its own copy, so the caller still owns and frees `region`.
    if (shape_) cairo_region_destroy(shape_);
    shape_ = region ? cairo_region_copy(region) : nullptr;
}

DetachedWindow::~DetachedWindow() {
    if (shape_) cairo_region_destroy(shape_);
}

// The GTK window of a page: an undecorated top-level window whose only child is
// the canvas (a GtkDrawingArea) that the page and its controls draw on.
class GtkPageWindow : public PageWindow {
public:
    // Only the canvas takes pointer events and the tooltip query; keys, geometry, maximise state
    // and closing are taken from the top-level window. Every handler gets `this` as its data,
    // which lets the destructor disconnect them all at once.
    explicit GtkPageWindow(CArdDialogBase* page) : page_(page) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
        canvas_ = gtk_drawing_area_new();
        gtk_widget_set_can_focus(canvas_, TRUE);
        gtk_widget_add_events(canvas_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                           GDK_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_ENTER_NOTIFY_MASK);
        gtk_widget_set_has_tooltip(canvas_, TRUE);
        // Real widgets of a page (an HTML view) sit on a layer over the canvas;
        // where the layer has none, input passes through to the canvas.
        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(overlay), canvas_);
        layer_ = gtk_fixed_new();
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer_);
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), layer_, TRUE);
        gtk_container_add(GTK_CONTAINER(window_), overlay);
        g_signal_connect(canvas_, "draw", G_CALLBACK(&GtkPageWindow::onDraw), this);
        g_signal_connect(canvas_, "button-press-event", G_CALLBACK(&GtkPageWindow::onPress), this);
        g_signal_connect(canvas_, "button-release-event", G_CALLBACK(&GtkPageWindow::onRelease), this);
        g_signal_connect(canvas_, "motion-notify-event", G_CALLBACK(&GtkPageWindow::onMotion), this);
        g_signal_connect(canvas_, "leave-notify-event", G_CALLBACK(&GtkPageWindow::onLeave), this);
        g_signal_connect(canvas_, "enter-notify-event", G_CALLBACK(&GtkPageWindow::onEnter), this);
        g_signal_connect(canvas_, "scroll-event", G_CALLBACK(&GtkPageWindow::onScroll), this);
        g_signal_connect(canvas_, "query-tooltip", G_CALLBACK(&GtkPageWindow::onTooltip), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkPageWindow::onKey), this);
        g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkPageWindow::onConfigure), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkPageWindow::onState), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkPageWindow::onDelete), this);
    }
    // Handlers are disconnected before the widget is destroyed, so signals raised during
    // destruction cannot call into a page through this object.
    ~GtkPageWindow() override {
        g_signal_handlers_disconnect_by_data(canvas_, this);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }

    GtkWidget* window() const { return window_; }
    GtkWidget* canvas() const { return canvas_; }
    GtkWidget* layer() const { return layer_; }

    skin::Rect rect() const override { return rect_; }
    // The canvas's size request is dropped to 1×1 so that it cannot keep the window from
    // shrinking. gtk_window_resize needs sizes above zero, so an empty rectangle becomes 1×1.
    void setRect(const skin::Rect& r) override {
        rect_ = r;
        gtk_window_move(GTK_WINDOW(window_), r.left, r.top);
        gtk_widget_set_size_request(canvas_, 1, 1);
        gtk_window_resize(GTK_WINDOW(window_), std::max(1, r.width()), std::max(1, r.height()));
    }
    std::uint32_t style() const override { return style_; }
    // Decorations are shown only when every bit of kWsCaption is set in the new style.
    void setStyle(std::uint32_t style) override {
        style_ = style;
        gtk_window_set_decorated(GTK_WINDOW(window_), (style & kWsCaption) == kWsCaption);
    }
    void setShape(const cairo_region_t* region) override {
        gtk_widget_shape_combine_region(window_, const_cast<cairo_region_t*>(region));
    }
    bool isMaximised() const override { return maximised_; }
    void maximise() override { gtk_window_maximize(GTK_WINDOW(window_)); }
    void restore() override { gtk_window_unmaximize(GTK_WINDOW(window_)); }
    void minimise() override { gtk_window_iconify(GTK_WINDOW(window_)); }
    skin::Rect monitorRect() const override { return monitorArea(false); }
    skin::Rect workArea() const override { return monitorArea(true); }
    void show(bool visible) override {
        if (visible)
            gtk_widget_show_all(window_);
        else
            gtk_widget_hide(window_);
    }
    bool isVisible() const override { return gtk_widget_get_visible(window_); }
    void invalidate(const skin::Rect& r) override {
        gtk_widget_queue_draw_area(canvas_, r.left, r.top, r.width(), r.height());
    }
    void beginMove(int button, int rootX, int rootY, std::uint32_t time) override {
        gtk_window_begin_move_drag(GTK_WINDOW(window_), button, rootX, rootY, time);
    }

private:
    // Before the window is realised there is no GdkWindow, so the monitor under the stored
    // top-left corner is used instead. With no monitor at all, the window's own rectangle is
    // returned. GDK's x/y/width/height is turned into left/top/right/bottom: {10, 20, 300, 200}
    // becomes {10, 20, 310, 220}.
    skin::Rect monitorArea(bool work) const {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkWindow* gw = gtk_widget_get_window(window_);
        GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(display, gw)
                                 : gdk_display_get_monitor_at_point(display, rect_.left, rect_.top);
        if (!monitor) return rect_;
        GdkRectangle g;
        if (work)
            gdk_monitor_get_workarea(monitor, &g);
        else
            gdk_monitor_get_geometry(monitor, &g);
        return skin::Rect{g.x, g.y, g.x + g.width, g.y + g.height};
    }

    // Returning TRUE ends the draw signal here; the page paints the whole canvas itself.
    static gboolean onDraw(GtkWidget*, cairo_t* cr, GtkPageWindow* self) {
        self->page_->PaintCanvas(cr);
        return TRUE;
    }
    static gboolean onPress(GtkWidget*, GdkEventButton* e, GtkPageWindow* self) {
        if (e->type != GDK_BUTTON_PRESS) return TRUE;  // double and triple clicks come as presses too
        self->page_->HandlePress(static_cast<int>(e->button), static_cast<int>(e->x), static_cast<int>(e->y),
                                 static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time);
        return TRUE;
    }
    // Releases are passed on for every button; HandleRelease then ignores all but the left one.
    static gboolean onRelease(GtkWidget*, GdkEventButton* e, GtkPageWindow* self) {
        self->page_->HandleRelease(static_cast<int>(e->button), static_cast<int>(e->x), static_cast<int>(e->y));
        return TRUE;
    }
    static gboolean onMotion(GtkWidget*, GdkEventMotion* e, GtkPageWindow* self) {
        self->page_->HandleMotion(static_cast<int>(e->x), static_cast<int>(e->y));
        return TRUE;
    }
    // A pointer coming from a widget on the layer (an HTML view) may bring no
    // motion with it: the crossing counts as one.
    static gboolean onEnter(GtkWidget*, GdkEventCrossing* e, GtkPageWindow* self) {
        self->page_->HandleMotion(static_cast<int>(e->x), static_cast<int>(e->y));
        return FALSE;
    }
    // FALSE lets the crossing event go on to other handlers.
    static gboolean onLeave(GtkWidget*, GdkEventCrossing*, GtkPageWindow* self) {
        self->page_->HandleLeave();
        return FALSE;
    }
    // Only whole up and down steps become ±120; any other direction (left, right, smooth) arrives
    // as 0. The page's answer decides whether GTK goes on handling the scroll.
    static gboolean onScroll(GtkWidget*, GdkEventScroll* e, GtkPageWindow* self) {
        int delta = 0;
        if (e->direction == GDK_SCROLL_UP) delta = 120;
        if (e->direction == GDK_SCROLL_DOWN) delta = -120;
        return self->page_->OnMouseWheel(delta) ? TRUE : FALSE;
    }
    // Tooltips asked for by keyboard are declined. The tip area is set to the rectangle of the
    // control under the pointer, so GTK asks again once the pointer leaves that control.
    static gboolean onTooltip(GtkWidget*, gint x, gint y, gboolean keyboard, GtkTooltip* tip, GtkPageWindow* self) {
        if (keyboard) return FALSE;
        CControl* c = self->page_->ChildAt(x, y);
        if (!c || c->GetTooltip().empty()) return FALSE;
        gtk_tooltip_set_text(tip, c->GetTooltip().c_str());
        const skin::Rect& r = c->GetRect();
        GdkRectangle area{r.left, r.top, r.width(), r.height()};
        gtk_tooltip_set_tip_area(tip, &area);
        return TRUE;
    }
    // A key that the page consumes (by default Return, keypad Enter, ISO Enter and Escape) is
    // stopped here and never reaches GTK's own key handling.
    static gboolean onKey(GtkWidget*, GdkEventKey* e, GtkPageWindow* self) {
        return self->page_->PreTranslateKeyDown(e->keyval) ? TRUE : FALSE;
    }
    // rect_ follows the real geometry, since the window manager may move or resize the window
    // after setRect. FALSE keeps GTK's default configure handling.
    static gboolean onConfigure(GtkWidget*, GdkEventConfigure* e, GtkPageWindow* self) {
        self->rect_ = skin::Rect{e->x, e->y, e->x + e->width, e->y + e->height};
        self->page_->notifySize(e->width, e->height);
        return FALSE;
    }
    // Only changes to the maximised bit are reported. Other state changes, such as iconify, leave
    // maximised_ unchanged.
    static gboolean onState(GtkWidget*, GdkEventWindowState* e, GtkPageWindow* self) {
        if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
            self->maximised_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
            self->page_->OnMaximisedChanged(self->maximised_);
        }
        return FALSE;
    }
    // TRUE stops GTK from destroying the window. What closing does is left to the page's OnClose.
    static gboolean onDelete(GtkWidget*, GdkEvent*, GtkPageWindow* self) {
        self->page_->OnClose();
        return TRUE;
    }

    CArdDialogBase* page_;
    GtkWidget* window_;
    GtkWidget* canvas_;
    GtkWidget* layer_;
    skin::Rect rect_{};
    // A freshly made GTK window starts out as an undecorated popup with a system menu, which
    // matches its constructor.
    std::uint32_t style_ = kWsPopup | kWsSysMenu;
    bool maximised_ = false;
};

namespace {

// Marks the GTK windows of pages among the process's top-level windows.
constexpr const char* kPageWindowKey = "quon-setup-page";

}  // namespace

// Only windows that carry the page marker and are visible are touched. Each one is de-iconified
// and then presented in list order.
void skin::BringPagesToFront() {
    // GTK lists its top-level windows in the order they were made: a page's
    // window is made when the page opens.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWindow* window = GTK_WINDOW(w->data);
        if (!g_object_get_data(G_OBJECT(window), kPageWindowKey) || !gtk_widget_get_visible(GTK_WIDGET(window)))
            continue;
        gtk_window_deiconify(window);
        gtk_window_present(window);
    }
    // This frees only the list; the windows themselves are not released.
    g_list_free(windows);
}

// Page base

CArdDialogBase::CArdDialogBase(int templateId, CArdDialogBase* parent)
    : m_scrollBar(this),
      m_templateId(templateId),
      m_parent(parent),
      m_window(std::make_unique<DetachedWindow>()),
      m_uiThread(std::this_thread::get_id()),
      m_alive(std::make_shared<bool>(true)) {}

// Timers are killed first, and the alive flag is cleared, so that timer ticks, posted messages and
// cross-thread sends already queued do nothing once this page is gone. Children keep no pointer
// back to the freed page.
CArdDialogBase::~CArdDialogBase() {
    killTimers();
    *m_alive = false;
    m_window.reset();
    for (CControl* c : m_children) c->m_page = nullptr;
    m_children.clear();
}

// The window is installed before OnInitDialog, because initialisation reads the client rectangle
// from it. m_ended is reset so that an EndDialog called inside OnInitDialog can still stop the
// page from being shown. The last size is set to -1 so that the first notifySize always reaches
// OnSize.
void CArdDialogBase::openWindow(std::unique_ptr<PageWindow> window) {
    m_window = std::move(window);
    m_ended = false;
    m_result = 0;
    m_lastWidth = m_lastHeight = -1;
    OnInitDialog();
    m_initialised = true;
}

void CArdDialogBase::CreateDetached() { openWindow(std::make_unique<DetachedWindow>()); }

// Create is refused off the user-interface thread. It makes the GTK window, records its widgets,
// ties it to the parent's window when the parent has one, marks it for BringPagesToFront,
// initialises the page and shows it unless it was ended during initialisation.
bool CArdDialogBase::Create() {
    if (!skin::IsUiThread()) {
        // GTK on a second thread corrupts the first one's state: refused.
        std::fprintf(stderr, "setup pages: a page was opened off the user-interface thread; not shown\n");
        return false;
    }
    if (!SkinInitGtk()) return false;
    auto window = std::make_unique<GtkPageWindow>(this);
    m_gtkWindow = window->window();
    m_canvas = window->canvas();
    m_childLayer = window->layer();
    if (m_parent && m_parent->m_gtkWindow)
        gtk_window_set_transient_for(GTK_WINDOW(m_gtkWindow), GTK_WINDOW(m_parent->m_gtkWindow));
    g_object_set_data(G_OBJECT(m_gtkWindow), kPageWindowKey, GINT_TO_POINTER(1));
    openWindow(std::move(window));
    if (!m_ended && ShowsOnCreate()) {
        m_window->show(true);
        gtk_widget_grab_focus(m_canvas);
    }
    return true;
}

// On the user-interface thread this returns nothing and the caller goes on as usual. On any other
// thread the call blocks until `modal` has run on the user-interface thread and returns its result
// (or -1 if it did not set one). From then on, SendMessage calls on that thread dispatch directly.
std::optional<int> CArdDialogBase::RunModalOnUiThread(const std::function<int()>& modal) {
    if (skin::IsUiThread()) return std::nullopt;
    int result = -1;
    skin::RunOnUiThread([&] {
        // From now on the page belongs to the user-interface thread.
        m_uiThread = std::this_thread::get_id();
        result = modal();
    });
    return result;
}

int CArdDialogBase::DoModal() {
    // Off the user-interface thread, DoModal calls itself again on that thread, where
    // RunModalOnUiThread returns nothing, and hands back that call's result.
    if (auto result = RunModalOnUiThread([this] { return DoModal(); })) return *result;
    if (!Create()) return kArdPageNotShown;
    if (m_gtkWindow) gtk_window_set_modal(GTK_WINDOW(m_gtkWindow), TRUE);
    // The nested main loop is skipped when the page already ended during OnInitDialog; otherwise
    // EndDialog's quitLoop stops it.
    if (!m_ended) {
        m_loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(m_loop);
        g_main_loop_unref(m_loop);
        m_loop = nullptr;
    }
    // After the loop the page falls back to a detached window, so m_window is never null. m_result
    // keeps the value that EndDialog gave it.
    DestroyWindow();
    return m_result;
}

void CArdDialogBase::EndDialog(int result) {
    m_result = result;
    m_ended = true;
    m_window->show(false);
    quitLoop();
}

void CArdDialogBase::quitLoop() {
    if (m_loop) g_main_loop_quit(m_loop);
}

// Capture and hover are cleared, because their controls will get no more mouse events through the
// old window. The GTK pointers are nulled so that later calls such as BringToFront do nothing.
void CArdDialogBase::DestroyWindow() {
    killTimers();
    m_capture = m_hover = nullptr;
    m_window = std::make_unique<DetachedWindow>();
    m_gtkWindow = m_canvas = m_childLayer = nullptr;
}

namespace {

struct TimerTick {
    CArdDialogBase* page;
    std::shared_ptr<bool> alive;
    int id;
};

}  // namespace

// Re-using an id replaces the running timer. Each tick carries its own copy of the alive flag and
// is freed by GLib when its source is removed. The source repeats until KillTimer or killTimers
// removes it, and each tick is dispatched as kWmTimer with the id as wParam.
int CArdDialogBase::SetTimer(int id, unsigned ms) {
    KillTimer(id);
    auto* tick = new TimerTick{this, m_alive, id};
    m_timers[id] = g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<TimerTick*>(data);
            if (*t->alive) t->page->dispatch(kWmTimer, static_cast<std::uintptr_t>(t->id), 0);
            return G_SOURCE_CONTINUE;
        },
        tick, [](gpointer data) { delete static_cast<TimerTick*>(data); });
    return id;
}

void CArdDialogBase::KillTimer(int id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return;
    g_source_remove(it->second);
    m_timers.erase(it);
}

// All sources are removed, and their TimerTick records are freed through the destroy callback
// given to g_timeout_add_full.
void CArdDialogBase::killTimers() {
    for (auto& [id, source] : m_timers) g_source_remove(source);
    m_timers.clear();
}

// The scroll bar and the spinner are created with rectangles that LayoutChildren replaces at once.
// The bar is stretched to the full client height at the right edge, and the 50×50 spinner is
// centred and raised above the other children.
int CArdDialogBase::OnInitDialog() {
    m_window->setStyle(m_window->style() | kWsClipSiblings | kWsClipChildren);
    m_backgroundColour = 0x1C1C1C;
    skin::Rect rc = GetClientRect();
    m_scrollBar.Create(this, kArdScrollBarId,
                       skin::Rect{rc.right - m_scrollBar.thickness, rc.top + 15, rc.right, rc.bottom - 15}, false);
    m_spinner.Create(this, kArdSpinnerId, skin::Rect{50, 50, 100, 100}, false);
    m_spinner.Load(kArdSpinnerGif);
    LayoutChildren();
    return 1;
}

// The shape is built in window-local coordinates from (0,0) and is only as current as the window's
// size at the time of the call, which is why SetPageSize calls this again after resizing. The
// temporary region is freed once the window has taken its shape.
void CArdDialogBase::SetCornerRadius(int radius) {
    m_cornerRadius = radius;
    skin::Rect wr = m_window->rect();
    cairo_region_t* region = nullptr;
    CreateRoundRegion(&region, skin::Rect{0, 0, wr.width(), wr.height()}, radius, kArdCornersAll);
    m_window->setShape(region);
    cairo_region_destroy(region);
}

// The page is placed at the origin, reshaped, laid out through notifySize and then repainted as a
// whole.
void CArdDialogBase::SetPageSize(int width, int height) {
    m_window->setRect(skin::Rect{0, 0, width, height});
    SetCornerRadius(m_cornerRadius);
    notifySize(width, height);
    Invalidate();
}

// Sizes that repeat are dropped, so configure events that do not change the size cause no new
// layout.
void CArdDialogBase::notifySize(int cx, int cy) {
    if (cx == m_lastWidth && cy == m_lastHeight) return;
    m_lastWidth = cx;
    m_lastHeight = cy;
    OnSize(cx, cy);
}

void CArdDialogBase::OnSize(int, int) { LayoutChildren(); }

// The spinner keeps its size and is centred: in a 400×300 client a 50×50 spinner goes to (175,
// 125).
void CArdDialogBase::LayoutChildren() {
    skin::Rect rc = GetClientRect();
    if (m_scrollBar.IsCreated())
        m_scrollBar.MoveWindow(rc.right - m_scrollBar.thickness, rc.top, m_scrollBar.thickness, rc.height());
    if (m_spinner.IsCreated()) {
        const skin::Rect& s = m_spinner.GetRect();
        m_spinner.MoveWindow(rc.left + (rc.width() - s.width()) / 2, rc.top + (rc.height() - s.height()) / 2,
                             s.width(), s.height());
        BringToTop(&m_spinner);
    }
}

// By default only the Enter keys and Escape are consumed, and nothing else is done with them here.
bool CArdDialogBase::PreTranslateKeyDown(unsigned keyval) {
    return keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter ||
           keyval == GDK_KEY_Escape;
}

// Wheel events are consumed only while the scroll bar exists and is visible. A step is 40 pixels,
// clamped to the range from 0 to maxPosition. For example, moving down from position 130 with
// maxPosition 150 gives min(170, 150) = 150.
bool CArdDialogBase::OnMouseWheel(int delta) {
    if (!m_scrollBar.IsCreated() || !m_scrollBar.IsWindowVisible()) return false;
    int p = m_scrollBar.position, target = p;
    if (delta < 0) target = std::min(p + 40, m_scrollBar.maxPosition);
    if (delta > 0) target = std::max(p - 40, 0);
    ScrollContent(target);
    return true;
}

// Line steps move 40 pixels and page steps move pageSize, each clamped to the range from 0 to
// maxPosition. Thumb codes take `position` as given, and unknown codes leave the target at the
// current position.
void CArdDialogBase::OnVScroll(int code, int position) {
    const CArdScrollBar& b = m_scrollBar;
    int target = b.position;
    switch (code) {
        case SB_LINEUP: target = std::max(b.position - 40, 0); break;
        case SB_LINEDOWN: target = std::min(b.position + 40, b.maxPosition); break;
        case SB_PAGEUP: target = std::max(b.position - b.pageSize, 0); break;
        case SB_PAGEDOWN: target = std::min(b.position + b.pageSize, b.maxPosition); break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK: target = position; break;
        case SB_TOP: target = 0; break;
        case SB_BOTTOM: target = b.maxPosition; break;
        default: break;
    }
    ScrollContent(target);
}

// A positive d moves every child up by d pixels, while the scroll bar itself is first moved down
// by d. Children are moved from a copy of the list, because MoveWindow may change m_children. The
// stored position is clamped to the range from 0 to maxPosition, and to 0 when maxPosition is
// negative.
void CArdDialogBase::ScrollContent(int target) {
    const int d = target - m_scrollBar.position;
    if (d != 0) {
        const skin::Rect& s = m_scrollBar.GetRect();
        m_scrollBar.MoveWindow(s.left, s.top + d, s.width(), s.height());
        std::vector<CControl*> children = m_children;
        for (CControl* c : children) {
            const skin::Rect& r = c->GetRect();
            c->MoveWindow(r.left, r.top - d, r.width(), r.height());
        }
        Invalidate();
    }
    m_scrollBar.position = std::clamp(target, 0, std::max(0, m_scrollBar.maxPosition));
    m_scrollBar.Invalidate();
}

// The background image is stretched on both axes to fill the client area, so its aspect ratio is
// lost. For example, 200×100 drawn in 400×300 is scaled by 2 and 3.
void CArdDialogBase::OnPaint(cairo_t* cr) {
    skin::Rect rc = GetClientRect();
    skin::SetSourceColour(cr, m_backgroundColour);
    cairo_rectangle(cr, 0, 0, rc.width(), rc.height());
    cairo_fill(cr);
    if (m_hasBackgroundImage && m_backgroundImage) {
        cairo_surface_t* img = m_backgroundImage.get();
        int iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
        if (iw > 0 && ih > 0) {
            cairo_save(cr);
            cairo_scale(cr, static_cast<double>(rc.width()) / iw, static_cast<double>(rc.height()) / ih);
            cairo_set_source_surface(cr, img, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
        }
    }
}

// Save and restore around OnPaint keep the page's cairo state away from the children. Each visible
// child is clipped to its rectangle and drawn in its own coordinates. Children are painted in list
// order from a copy of the list, so later children cover earlier ones, which matches ChildAt's
// reverse scan.
void CArdDialogBase::PaintCanvas(cairo_t* cr) {
    cairo_save(cr);
    OnPaint(cr);
    cairo_restore(cr);
    std::vector<CControl*> children = m_children;
    for (CControl* c : children) {
        if (!c->IsWindowVisible()) continue;
        const skin::Rect& r = c->GetRect();
        cairo_save(cr);
        cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
        cairo_clip(cr);
        cairo_translate(cr, r.left, r.top);
        c->OnPaint(cr);
        cairo_restore(cr);
    }
}

// Only pages without kWsChild can be dragged by pressing their background.
void CArdDialogBase::OnBackgroundPress(int button, int rootX, int rootY, std::uint32_t time) {
    if (m_window->style() & kWsChild) return;
    m_window->beginMove(button, rootX, rootY, time);
}

// Only the left button is handled. The control under the pointer is captured even when disabled,
// but only an enabled one gets OnLButtonDown. Coordinates are passed relative to the control's
// top-left corner.
void CArdDialogBase::HandlePress(int button, int x, int y, int rootX, int rootY, std::uint32_t time) {
    if (button != 1) return;
    CControl* c = ChildAt(x, y);
    if (!c) {
        OnBackgroundPress(button, rootX, rootY, time);
        return;
    }
    m_capture = c;
    if (c->IsWindowEnabled()) c->OnLButtonDown(x - c->GetRect().left, y - c->GetRect().top);
}

// The captured control gets the release even when the pointer has left it. The motion call that
// follows brings hover up to date with where the release happened.
void CArdDialogBase::HandleRelease(int button, int x, int y) {
    if (button != 1) return;
    if (CControl* c = m_capture) {
        m_capture = nullptr;
        c->OnLButtonUp(x - c->GetRect().left, y - c->GetRect().top);
    }
    HandleMotion(x, y);
}

// While a control is captured it receives every move. m_hover follows the control under the
// pointer even when that control is disabled, but a disabled control gets no OnMouseEnter.
void CArdDialogBase::HandleMotion(int x, int y) {
    if (CControl* c = m_capture) c->OnMouseMove(x - c->GetRect().left, y - c->GetRect().top);
    CControl* under = ChildAt(x, y);
    if (under == m_hover) return;
    CControl* old = m_hover;
    m_hover = under;
    if (old) old->OnMouseLeave();
    if (under && under->IsWindowEnabled()) under->OnMouseEnter();
}

// While a control is captured, leaving the canvas changes nothing, so a pressed control keeps its
// hover until the release.
void CArdDialogBase::HandleLeave() {
    if (m_capture || !m_hover) return;
    CControl* old = m_hover;
    m_hover = nullptr;
    old->OnMouseLeave();
}

// One handler is kept per id, and registering the id again replaces it.
void CArdDialogBase::OnCommandId(int id, std::function<void()> handler) { m_commands[id] = std::move(handler); }

void CArdDialogBase::OnMessageId(unsigned message,
                                 std::function<std::intptr_t(std::uintptr_t, std::intptr_t)> handler) {
    m_messages[message] = std::move(handler);
}

// Calling a copy keeps the running handler alive even if it overwrites its own entry in
// m_commands. Ids with no handler fall through to the virtual OnCommand.
void CArdDialogBase::SendCommand(int id) {
    auto it = m_commands.find(id);
    if (it != m_commands.end()) {
        auto handler = it->second;  // the handler may replace itself
        handler();
        return;
    }
    OnCommand(id);
}

// Only IDOK and IDCANCEL are handled here; the return value tells whether the id was handled.
bool CArdDialogBase::OnCommand(int id) {
    if (id == IDOK) {
        OnOK();
        return true;
    }
    if (id == IDCANCEL) {
        OnCancel();
        return true;
    }
    return false;
}

// wParam packs the scroll code in its low 16 bits and the thumb position in the next 16 bits, so
// (200 << 16) | code asks for position 200. Other messages are ignored and answered with 0.
std::intptr_t CArdDialogBase::WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t) {
    if (message == kWmVScroll) {
        OnVScroll(static_cast<int>(wParam & 0xFFFF), static_cast<int>((wParam >> 16) & 0xFFFF));
        return 0;
    }
    return 0;
}

// A registered handler replaces WindowProc for its message, and it is copied before the call for
// the same reason as in SendCommand.
std::intptr_t CArdDialogBase::dispatch(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    auto it = m_messages.find(message);
    if (it != m_messages.end()) {
        auto handler = it->second;
        return handler(wParam, lParam);
    }
    return WindowProc(message, wParam, lParam);
}

namespace {

// Work for the user-interface thread: each piece on an idle source of its own
// on the default main context, whose loop runs them in the order queued.
// GLib hands the piece over under locks of its own, which the thread checker
// does not see: the hand-over is told to it.
void handOver([[maybe_unused]] void* piece) {
#if defined(QUON_SETUP_TSAN)
    __tsan_release(piece);
#endif
}

void takeOver([[maybe_unused]] void* piece) {
#if defined(QUON_SETUP_TSAN)
    __tsan_acquire(piece);
#endif
}

using UiWork = std::function<void()>;

// Each piece runs once; returning G_SOURCE_REMOVE lets GLib call the destroy function that frees
// it.
gboolean runUiWork(gpointer data) {
    takeOver(data);
    (*static_cast<UiWork*>(data))();
    return G_SOURCE_REMOVE;
}

// Default priority, the same as timers, keeps queued work from waiting behind the main loop's
// other default sources. After attaching, the context holds its own reference to the source, so
// this one is dropped.
void queueForUiThread(UiWork work) {
    auto* piece = new UiWork(std::move(work));
    handOver(piece);
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &runUiWork, piece, [](gpointer data) { delete static_cast<UiWork*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace

// This is true only on the thread whose kernel thread id equals the process id, which is the
// process's first thread.
bool skin::IsUiThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// The mutex, condition variable and flag live on this thread's stack and are captured by
// reference. This thread blocks until the queued piece sets done under the lock, so they stay in
// place for as long as the piece uses them.
void skin::RunOnUiThread(const std::function<void()>& work) {
    if (skin::IsUiThread()) {
        work();
        return;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    queueForUiThread([&] {
        work();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done; });
}

// Unlike RunOnUiThread, this never runs the work on the spot and never waits, even when called on
// the user-interface thread.
void skin::PostToUiThread(std::function<void()> work) { queueForUiThread(std::move(work)); }

// On the thread that owns the page, the message is dispatched on the spot. The queued lambda holds
// its own copy of the alive flag, so a page destroyed while the message waits in the queue returns
// 0 instead of being dispatched.
std::intptr_t CArdDialogBase::SendMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (std::this_thread::get_id() == m_uiThread) return dispatch(message, wParam, lParam);
    // Another thread: the user-interface thread's main loop runs it; this one waits.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::intptr_t result = 0;
    queueForUiThread([&, alive = m_alive] {
        std::intptr_t r = *alive ? dispatch(message, wParam, lParam) : 0;
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done; });
    return result;
}

// Nothing waits for the message. `this` is used only after the alive copy shows that the page
// still exists.
void CArdDialogBase::PostMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    queueForUiThread([this, alive = m_alive, message, wParam, lParam] {
        if (*alive) dispatch(message, wParam, lParam);
    });
}

skin::Rect CArdDialogBase::GetClientRect() const {
    skin::Rect r = m_window->rect();
    return skin::Rect{0, 0, r.width(), r.height()};
}

skin::Rect CArdDialogBase::GetWindowRect() const { return m_window->rect(); }

// The lookup goes from the page's own table to the parent chain, and then to the skin's default
// table.
const StringTable& CArdDialogBase::Strings() const {
    if (m_strings) return *m_strings;
    return m_parent ? m_parent->Strings() : SkinStrings();
}

void CArdDialogBase::Invalidate() { m_window->invalidate(GetClientRect()); }

// Windowless or hidden pages are left alone.
void CArdDialogBase::BringToFront() {
    if (!m_gtkWindow || !gtk_widget_get_visible(m_gtkWindow)) return;
    gtk_window_deiconify(GTK_WINDOW(m_gtkWindow));
    gtk_window_present(GTK_WINDOW(m_gtkWindow));
}

void CArdDialogBase::InvalidateRect(const skin::Rect& rc) { m_window->invalidate(rc); }

// Any earlier entry is removed first, so a control appears only once and ends up on top.
void CArdDialogBase::AddChild(CControl* control) {
    RemoveChild(control);
    m_children.push_back(control);
}

// Capture and hover are cleared together with the entry, so that later events do not reach a
// control that has left the page.
void CArdDialogBase::RemoveChild(CControl* control) {
    m_children.erase(std::remove(m_children.begin(), m_children.end(), control), m_children.end());
    if (m_capture == control) m_capture = nullptr;
    if (m_hover == control) m_hover = nullptr;
}

// Moving the control to the end of the list makes it paint last and be hit first. Controls not on
// the page are ignored.
void CArdDialogBase::BringToTop(CControl* control) {
    auto it = std::find(m_children.begin(), m_children.end(), control);
    if (it == m_children.end()) return;
    m_children.erase(it);
    m_children.push_back(control);
    control->Invalidate();
}

// The scan runs from the top of the list down and returns the first visible control that is not
// hit-transparent and contains the point. It returns null for the page background.
CControl* CArdDialogBase::ChildAt(int x, int y) const {
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
        if ((*it)->IsWindowVisible() && !(*it)->IsHitTransparent() && (*it)->GetRect().contains(x, y)) return *it;
    return nullptr;
}

// If several children share an id, the earliest in list order is returned.
CControl* CArdDialogBase::GetDlgItem(int id) const {
    for (CControl* c : m_children)
        if (c->GetDlgCtrlID() == id) return c;
    return nullptr;
}

// Frame page

CArdFrameDialog::CArdFrameDialog(int templateId, CArdDialogBase* parent) : CArdDialogBase(templateId, parent) {}

int CArdFrameDialog::OnInitDialog() {
    CArdDialogBase::OnInitDialog();
    return 1;
}

// Only the close images are used; the size arguments and the other image sets are ignored. The
// 28×20 button sits 38 pixels from the right edge and 6 from the top, so a client 800 wide puts it
// at x 762 to 790. Its id 100 reaches OnCommand as close.
void CArdFrameDialog::CreateCaptionButtons(int, int, const skin::ImageSet& close, const skin::ImageSet&,
                                           const skin::ImageSet&, const skin::ImageSet&) {
    constexpr COLORREF kBack = 0x2A2624;
    m_closeButton.SetColours({kBack, kBack, kBack, kBack}, kBack, kBack);
    m_closeButton.SetRadius(0);
    m_closeButton.LoadImages({close.disabled, close.normal, close.pressed, close.hover});
    skin::Rect rc = GetClientRect();
    skin::Rect button{rc.right - 38, rc.top + 6, rc.right - 38 + 28, rc.top + 6 + 20};
    m_closeButton.Create(this, 100, button, true);
    m_closeButton.SetBounds(button.left, button.top, button.width(), button.height());
    m_closeButton.SetTooltip("Close");
    m_captionButtonsCreated = 1;
    BringToTop(&m_closeButton);
}

// Style, rectangle and maximised state are saved only when entering from windowed mode, so calling
// it twice with `on` does not overwrite the saved state with full-screen values. Turning it off
// restores them and maximises again when the window was maximised before.
void CArdFrameDialog::SetFullScreen(bool on) {
    PageWindow& w = Window();
    if (!m_fullScreen) {
        m_wasZoomed = w.isMaximised() ? 1 : 0;
        m_savedStyle = w.style();
        m_savedRect = w.rect();
    }
    m_fullScreen = on ? 1 : 0;
    if (on) {
        w.setStyle(m_savedStyle & ~(kWsCaption | kWsThickFrame));
        w.setRect(w.monitorRect());
    } else {
        w.setStyle(m_savedStyle);
        w.setRect(m_savedRect);
        if (m_wasZoomed) {
            w.maximise();
            m_maximised = 1;
        }
    }
}

// This replaces the base OnSize, so frame pages do not move the scroll bar or the spinner when
// they are resized.
void CArdFrameDialog::OnSize(int, int) {}

// 100 cancels and 105 minimises. 102 toggles between maximise and restore, using m_maximised,
// which is set only here and in SetFullScreen. All other ids go to the base class.
bool CArdFrameDialog::OnCommand(int id) {
    switch (id) {
        case 100: OnCancel(); return true;
        case 105: Window().minimise(); return true;
        case 102:
            if (m_maximised) {
                Window().restore();
                m_maximised = 0;
            } else {
                Window().maximise();
                m_maximised = 1;
            }
            return true;
        default: return CArdDialogBase::OnCommand(id);
    }
}

// Any non-zero wParam turns full screen on, and zero turns it off.
std::intptr_t CArdFrameDialog::WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (message == kWmSetFullScreen) {
        SetFullScreen(wParam != 0);
        return 0;
    }
    return CArdDialogBase::WindowProc(message, wParam, lParam);
}
