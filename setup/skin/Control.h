#pragma once
// Controls of a setup page: light objects drawn on the page's one canvas, not
// GTK widgets. A control has an id, a rectangle in the page's client coordinates,
// visible and enabled flags and a tooltip; the page hands it the pointer events
// that fall on it (in the control's own coordinates) and asks it to draw itself
// with the context's origin at the control's top-left corner.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <array>
#include <string>

#include "setup/skin/Drawing.h"
#include "setup/skin/Resources.h"

class CArdDialogBase;
class FontMetrics;

class CControl {
public:
    explicit CControl(int id = 0) : m_id(id) {}
    virtual ~CControl();
    CControl(const CControl&) = delete;
    CControl& operator=(const CControl&) = delete;

    // Places the control on `page` (on top of the others) over `rc`.
    void Create(CArdDialogBase* page, int id, const skin::Rect& rc, bool visible);
    // Takes the control off its page.
    void DestroyWindow();
    bool IsCreated() const { return m_page != nullptr; }

    int GetDlgCtrlID() const { return m_id; }
    CArdDialogBase* GetParent() const { return m_page; }
    const skin::Rect& GetRect() const { return m_rect; }
    void MoveWindow(int x, int y, int w, int h);
    void ShowWindow(bool visible);
    bool IsWindowVisible() const { return m_page && m_visible; }
    void EnableWindow(bool enabled);
    bool IsWindowEnabled() const { return m_enabled; }
    void SetTooltip(const std::string& text) { m_tooltip = text; }
    const std::string& GetTooltip() const { return m_tooltip; }
    void SetWindowText(const std::string& text);
    const std::string& GetWindowText() const { return m_windowText; }
    void Invalidate();
    // A control that lets presses through to what lies under it (a plain static).
    virtual bool IsHitTransparent() const { return false; }

    virtual void OnPaint(cairo_t*) {}
    virtual void OnSize() {}
    virtual void OnLButtonDown(int, int) {}
    virtual void OnLButtonUp(int, int) {}
    virtual void OnMouseMove(int, int) {}
    virtual void OnMouseEnter() {}
    virtual void OnMouseLeave() {}
    virtual void OnShow(bool) {}
    // After the enabled flag changed.
    virtual void OnEnable(bool) {}

protected:
    friend class CArdDialogBase;
    struct Placement {
        skin::Rect rect;
        bool visible;
    };
    // The place of the page's placeholder control with this id (its rectangle,
    // visibility and, with takeText, its text when this control has none); the
    // placeholder goes. Without one: this control's own rectangle, visible.
    Placement TakePlaceholder(int id, CArdDialogBase* page, bool takeText);
    // Its page's font measures for the control's text; null off a page.
    FontMetrics* Fonts() const;

    int m_id;
    CArdDialogBase* m_page = nullptr;
    skin::Rect m_rect{};
    bool m_visible = false;
    bool m_enabled = true;
    std::string m_tooltip;
    std::string m_windowText;
};

// The page's own scroll bar. No page of the product activates it, so in the
// product it stays hidden and inert.
class CArdScrollBar : public CControl {
public:
    explicit CArdScrollBar(CArdDialogBase* owner) : owner(owner) {}

    COLORREF trackColour = 0xFFFFFF;
    COLORREF thumbColour = 0xEBEBEA;
    COLORREF thumbBorderColour = 0;
    int drawThumbBorder = 0;
    int horizontal = 0;
    int thumbRadius = 0;
    int thumbLength = 0;
    int thickness = 10;
    int position = 0;
    int dragPosition = 0;
    int dragStartPosition = 0;
    int dragStartX = 0;
    int dragStartY = 0;
    int contentRange = 0;
    int pageSize = 0;
    int maxPosition = 0;
    int dragging = 0;
    int active = 0;
    CArdDialogBase* owner;

    void OnSize() override;
    void OnPaint(cairo_t* cr) override;
    void OnLButtonDown(int x, int y) override;
    void OnMouseMove(int x, int y) override;
    void OnLButtonUp(int x, int y) override;

private:
    int length() const;  // client length along the bar
};

// An animated picture (GIF) drawn at its natural size, advancing while shown.
class CArdSpinner : public CControl {
public:
    ~CArdSpinner() override;
    // Loads GIF resource `id`; false (and no picture) when it is missing.
    bool Load(int gifId);
    bool HasPicture() const { return m_animation != nullptr; }
    bool IsAnimated() const { return m_animation && !gdk_pixbuf_animation_is_static_image(m_animation); }
    // The frame shown now (owned by the spinner), or null; whether its timer runs.
    GdkPixbuf* CurrentFrame() const { return m_iter ? gdk_pixbuf_animation_iter_get_pixbuf(m_iter) : nullptr; }
    bool IsAnimating() const { return m_timer != 0; }

    void OnPaint(cairo_t* cr) override;
    void OnShow(bool visible) override;

private:
    void schedule();
    void stop();
    static gboolean tick(gpointer self);

    GdkPixbufAnimation* m_animation = nullptr;
    GdkPixbufAnimationIter* m_iter = nullptr;
    guint m_timer = 0;
};

// The caption close button of a frame page: a background colour and a picture
// for each state (disabled, normal, pressed, hover). A press and release on it
// sends its id to the page as a command.
class CArdCaptionButton : public CControl {
public:
    enum State { Disabled = 0, Normal = 1, Pressed = 2, Hover = 3 };

    void SetColours(const std::array<COLORREF, 4>& backgrounds, COLORREF canvas, COLORREF border);
    void SetRadius(int radius) { m_radius = radius; }
    // Loads the four PNG resources of the states (0 = none).
    void LoadImages(const std::array<int, 4>& pngIds);
    void SetBounds(int x, int y, int w, int h) { MoveWindow(x, y, w, h); }
    State CurrentState() const;

    void OnPaint(cairo_t* cr) override;
    void OnLButtonDown(int x, int y) override;
    void OnLButtonUp(int x, int y) override;
    void OnMouseMove(int x, int y) override;
    void OnMouseEnter() override;
    void OnMouseLeave() override;

private:
    std::array<COLORREF, 4> m_back{};
    std::array<skin::Image, 4> m_images{};
    COLORREF m_canvas = 0, m_border = 0;
    int m_radius = 0;
    bool m_pressed = false, m_hover = false, m_inside = false;
};
