#pragma once
// The top-level window under a setup page. The page keeps its logic in itself and
// asks this interface for what a window manager does, so that the logic also runs
// without a display: DetachedWindow keeps the state in memory, GtkPageWindow is
// an undecorated GtkWindow holding the page's one cairo canvas.
#include <cairo.h>

#include <cstdint>

#include "setup/skin/Drawing.h"

// Window style bits in the Windows way; pages keep and restore them as a value.
inline constexpr std::uint32_t kWsCaption = 0x00C00000;
inline constexpr std::uint32_t kWsThickFrame = 0x00040000;
inline constexpr std::uint32_t kWsSysMenu = 0x00080000;
inline constexpr std::uint32_t kWsMinimizeBox = 0x00020000;
inline constexpr std::uint32_t kWsMaximizeBox = 0x00010000;
inline constexpr std::uint32_t kWsVisible = 0x10000000;
inline constexpr std::uint32_t kWsChild = 0x40000000;
inline constexpr std::uint32_t kWsClipSiblings = 0x04000000;
inline constexpr std::uint32_t kWsClipChildren = 0x02000000;
inline constexpr std::uint32_t kWsPopup = 0x80000000;

class PageWindow {
public:
    virtual ~PageWindow() = default;
    // Screen rectangle; the client area is the whole window (no frame).
    virtual skin::Rect rect() const = 0;
    virtual void setRect(const skin::Rect& r) = 0;
    virtual std::uint32_t style() const = 0;
    virtual void setStyle(std::uint32_t style) = 0;
    // The window takes its own copy of the region.
    virtual void setShape(const cairo_region_t* region) = 0;
    virtual bool isMaximised() const = 0;
    virtual void maximise() = 0;
    virtual void restore() = 0;
    virtual void minimise() = 0;
    // Rectangles of the monitor nearest to the window and of its work area.
    virtual skin::Rect monitorRect() const = 0;
    virtual skin::Rect workArea() const = 0;
    virtual void show(bool visible) = 0;
    virtual bool isVisible() const = 0;
    virtual void invalidate(const skin::Rect& clientArea) = 0;
    // Hands the pointer press (root coordinates) to the window manager as a move.
    virtual void beginMove(int button, int rootX, int rootY, std::uint32_t time) = 0;
};

// In-memory window: what a page does to its window, without a display.
class DetachedWindow : public PageWindow {
public:
    skin::Rect rect() const override { return rect_; }
    void setRect(const skin::Rect& r) override { rect_ = r; }
    std::uint32_t style() const override { return style_; }
    void setStyle(std::uint32_t style) override { style_ = style; }
    void setShape(const cairo_region_t* region) override;
    bool isMaximised() const override { return maximised_; }
    void maximise() override { maximised_ = true; }
    void restore() override { maximised_ = false; }
    void minimise() override { minimised_ = true; }
    skin::Rect monitorRect() const override { return monitor; }
    skin::Rect workArea() const override { return work; }
    void show(bool visible) override { visible_ = visible; }
    bool isVisible() const override { return visible_; }
    void invalidate(const skin::Rect&) override { ++invalidations; }
    void beginMove(int, int, int, std::uint32_t) override { ++moves; }
    ~DetachedWindow() override;

    // The last shape, or null.
    const cairo_region_t* shape() const { return shape_; }
    bool minimised() const { return minimised_; }

    skin::Rect monitor{0, 0, 1920, 1080};
    skin::Rect work{0, 0, 1920, 1040};
    int invalidations = 0;
    int moves = 0;

private:
    skin::Rect rect_{};
    std::uint32_t style_ = kWsPopup | kWsSysMenu;
    cairo_region_t* shape_ = nullptr;
    bool maximised_ = false, minimised_ = false, visible_ = false;
};
