#pragma once
// Skinned push buttons of the setup pages: a rounded button with four looks
// (disabled, normal, pressed, hover) and its variant with an icon box and a
// second set of pictures. A page fills a style record, calls AttachItem and then
// SetBounds; a click (press and release on the button) sends the button's id
// to the page as a command. Keys never operate these buttons.
#include <array>
#include <string>

#include "setup/skin/Control.h"
#include "setup/skin/Text.h"

// State indices of the colour and picture arrays.
inline constexpr int kArdStateDisabled = 0;
inline constexpr int kArdStateNormal = 1;
inline constexpr int kArdStatePressed = 2;
inline constexpr int kArdStateHover = 3;

// Outline bits of ArdButtonStyle::borderStates.
inline constexpr int kArdBorderNormal = 1;
inline constexpr int kArdBorderHover = 2;
inline constexpr int kArdBorderPressed = 4;
inline constexpr int kArdBorderDisabled = 8;

inline constexpr COLORREF kArdSelectionBarColour = 0xE67E5A;

struct ArdButtonStyle {
    COLORREF textDisabled = 0xA09E9C;
    COLORREF textNormal = 0xFFFFFF;
    COLORREF textPressed = 0xFFFFFF;
    COLORREF textHover = 0xFFFFFF;
    COLORREF backDisabled = 0xA09E9C;
    COLORREF backNormal = 0xFFFFFF;
    COLORREF backPressed = 0xFFFFFF;
    COLORREF backHover = 0xFFFFFF;
    int imageDisabled = 0;
    int imageNormal = 0;  // the four pictures are loaded only when this one is set
    int imagePressed = 0;
    int imageHover = 0;
    COLORREF borderColour = 0;
    COLORREF canvasColour = 0;
    int fontSize = 0;  // cell height at 96 dpi
    std::string fontFace;
    int radius = 0;  // pixels, not scaled
    int borderStates = 0;
};

struct ArdIconButtonStyle {
    COLORREF textDisabled = 0xA09E9C;
    COLORREF textNormal = 0xFFFFFF;
    COLORREF textPressed = 0xFFFFFF;
    COLORREF textHover = 0xFFFFFF;
    COLORREF backDisabled = 0xA09E9C;
    COLORREF backNormal = 0xFFFFFF;
    COLORREF backPressed = 0xFFFFFF;
    COLORREF backHover = 0xFFFFFF;
    int imageDisabled = 0;
    int imageNormal = 0;
    int imagePressed = 0;
    int imageHover = 0;
    // Everything below but the picture ids and the face is scaled by dpi / 96.
    int iconX = 0, iconY = 0, iconWidth = 0, iconHeight = 0;
    int textX = 0, textY = 0;
    int fontSize = 0;
    std::string fontFace;
    int radius = 0;
    int iconDisabled = 0;
    int iconNormal = 0;  // the second set is loaded only when this one is set
    int iconPressed = 0;
    int iconHover = 0;
};

class CArdButton : public CControl {
public:
    CArdButton();
    ~CArdButton() override;

    int m_hasImages = 0;
    int m_borderStates = 0;
    int m_fillBackground = 1;
    std::array<COLORREF, 4> m_textColour;
    std::array<COLORREF, 4> m_backColour;
    std::array<skin::Image, 4> m_image;
    COLORREF m_currentText = 0;
    COLORREF m_currentBack = 0;
    skin::Image m_currentImage;
    COLORREF m_borderColour = 0;
    COLORREF m_canvasColour = 0xFFFFFF;
    int m_radius = 0;
    int m_fontHeight = 0;
    std::string m_fontFace;
    skin::Font m_font;
    unsigned m_textFormat = 0;  // 0: centred on one line
    int m_underline = 0;
    int m_showSelectionBar = 0;
    int m_selected = 0;  // sticky (tab-like) selection, drawn as pressed
    int m_hover = 0;
    int m_tracking = 0;
    skin::Rect m_drawRect{};  // empty until SetBounds
    const skin::Image* m_parentBackground = nullptr;
    int m_toolTipCreated = 0;
    int m_cursorMode = 1;  // 1 hand while hovering, 2 arrow, else untouched
    int m_cornerFill = 0;
    int m_cornerBits = kArdCornersAll;

    // Places the button on `page` in place of the item `id` (when the page holds
    // one, its rectangle and text are taken over) with `style`; 1 when attached.
    virtual int AttachItem(int id, CArdDialogBase* page, ArdButtonStyle style, int dpi);
    void SetBounds(int x, int y, int w, int h);
    void SetToolTip(const std::string& text);
    void SetText(const std::string& text) { SetWindowText(text); }
    int GetTextWidth() const;

    // The state drawn now (kArdState*).
    virtual int CurrentState() const;
    // Whether the pointer is held down on the button.
    bool IsBeingPressed() const { return m_pressed; }

    virtual void OnHoverEnter();
    virtual void OnHoverLeave();

    void OnPaint(cairo_t* cr) override;
    void OnLButtonDown(int x, int y) override;
    void OnLButtonUp(int x, int y) override;
    void OnMouseEnter() override;
    void OnMouseLeave() override;

protected:
    // Takes the place of the page's item `id`; creates the font.
    int subclass(int id, CArdDialogBase* page);
    void chooseState(int state);
    void copyParentBackground(cairo_t* cr) const;
    void setCursor(bool hovering) const;

    bool m_pressed = false;
    cairo_region_t* m_region = nullptr;  // the window's round cut, from SetBounds
};

class CArdIconButton : public CArdButton {
public:
    CArdIconButton();

    int m_iconX = 0, m_iconY = 0, m_textX = 0, m_textY = 0;
    int m_iconWidth = 20, m_iconHeight = 20;
    int m_drawBorder = 0;
    int m_iconNaturalSize = 0;
    std::array<skin::Image, 4> m_icon;  // shown while m_selected

    int AttachItem(int id, CArdDialogBase* page, ArdButtonStyle style, int dpi) override {
        return CArdButton::AttachItem(id, page, style, dpi);
    }
    virtual int AttachItem(int id, CArdDialogBase* page, ArdIconButtonStyle style, int dpi);
    int CurrentState() const override;
    void OnPaint(cairo_t* cr) override;

    // Where a picture of `image` pixels goes in a box of `box` pixels at natural size.
    static int NaturalOffset(int box, int image);
};
