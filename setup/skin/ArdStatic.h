#pragma once
// Skinned static of the setup pages: a text in the page's own font, colours and
// alignment, or a PNG picture stretched over its rectangle. Presses pass through
// it to the page.
#include <array>
#include <string>

#include "setup/skin/Control.h"
#include "setup/skin/Text.h"

// ArdStaticStyle::flags.
inline constexpr int kArdStaticBold = 0x1;
inline constexpr int kArdStaticItalic = 0x2;
inline constexpr int kArdStaticUnderline = 0x4;
inline constexpr int kArdStaticStrikeOut = 0x8;
inline constexpr int kArdStaticAntialiased = 0x10;
inline constexpr int kArdStaticCentred = 0x20;
inline constexpr int kArdStaticRight = 0x80;
inline constexpr int kArdStaticSingleLine = 0x100;
inline constexpr int kArdStaticWordWrap = 0x200;

inline constexpr COLORREF kArdStaticBottomLineColour = 0xDADCDE;

struct ArdStaticStyle {
    COLORREF textColour = 0xFFFFFF;
    COLORREF backColour = 0;
    int fontSize = 0;  // cell height at 96 dpi
    std::string fontFace;
    int flags = 0;
    int reserved = 0;
    std::array<int, 4> imageIds{};  // only the second is shown, when set
};

class CArdStatic : public CControl {
public:
    skin::Font m_font;
    int m_fontWeight = FW_NORMAL;
    int m_fontQuality = DEFAULT_QUALITY;
    unsigned m_textFormat = DT_END_ELLIPSIS | DT_NOPREFIX | DT_EXTERNALLEADING | DT_SINGLELINE | DT_VCENTER;
    int m_fontHeight = 0;
    int m_italic = 0;
    int m_underline = 0;
    int m_strikeOut = 0;
    int m_underlineMode = 0;
    int m_bottomLine = 0;
    int m_imageMode = 0;
    int m_stretchImage = 0;
    int m_directPaint = 1;  // 0: drawn over a copy of the page's background
    std::string m_fontFace;
    std::string m_text;
    COLORREF m_textColour = 0;
    COLORREF m_backColour = 0;
    skin::Image m_image;
    skin::Rect m_clientRect{};
    int m_fillBackground = 0;
    const skin::Image* m_parentBackground = nullptr;

    // Places the static on `page` in place of the item `id` (its rectangle and
    // text are taken over) with `style`; 1 when attached.
    int AttachItem(int id, CArdDialogBase* page, ArdStaticStyle style, int dpi);
    void SetText(const std::string& text);
    int GetTextWidth() const;
    virtual void DrawContent(cairo_t* cr);

    void OnPaint(cairo_t* cr) override;
    void OnSize() override;
    bool IsHitTransparent() const override { return true; }
};
