#pragma once
// Input controls of the setup pages: a single-line edit and a drop-down combo
// box, both real GTK widgets laid over the page's canvas without a native
// frame, each inside a flat frame drawn on the canvas (CRoundRectStatic).
// The edit's numeric input modes go through skin::InputFilter, a pure function
// of the text before and the typed character.
#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "setup/skin/ArdStatic.h"
#include "setup/skin/Control.h"
#include "setup/skin/Text.h"

inline constexpr int kArdEditLimit = 512;    // characters
inline constexpr char32_t kArdPasswordChar = 0x25CF;
inline constexpr char32_t kArdBackspace = 0x08;
inline constexpr int kArdFrameId = 0xFFFF;
inline constexpr int FW_THIN = 100;

// Input modes.
inline constexpr int kArdInputFree = 0;
inline constexpr int kArdInputNumber = 1;  // a number 0-255
inline constexpr int kArdInputDigits = 2;

struct ArdFontStyle {
    ArdFontStyle(std::string face, int imeAllowed, int password, int inputMode)
        : fontFace(std::move(face)), imeAllowed(imeAllowed), password(password), inputMode(inputMode) {}
    int fontSize = 20;  // at 96 dpi
    std::string fontFace;
    int imeAllowed = 1;
    int password = 0;
    int inputMode = 0;
};

namespace skin {

// What one typed character does to a single-line text, by input mode. The
// selection [selStart, selEnd) is in characters; typing replaces it,
// backspace deletes it or the character before the caret.
struct InputResult {
    std::string text;
    int caret = 0;  // characters
};

class InputFilter {
public:
    static InputResult Type(int mode, const std::string& text, int selStart, int selEnd, char32_t ch);
    // The leading decimal number in the C way: blanks, a sign, digits; 0 when
    // there is none. Held within the int range.
    static int LeadingNumber(const std::string& utf8);

private:
    // What the control does with the character when nothing filters it.
    static InputResult Insert(const std::string& text, int selStart, int selEnd, char32_t ch);
};

}  // namespace skin

// A flat frame drawn on the canvas: filled and outlined, round or per corner.
// A click on the frame itself (not on the widget inside) runs `m_onClick`.
class CRoundRectStatic : public CControl {
public:
    COLORREF m_fillColour = 0xFFFFFF;
    COLORREF m_borderColour = 0xEBEBEA;
    int m_radius = 0;
    int m_cornerMode = 0;
    int m_cornerBits = 15;
    std::function<void()> m_onClick;

    void OnPaint(cairo_t* cr) override;
    void OnLButtonUp(int x, int y) override;
};

class CArdEdit : public CControl {
public:
    CArdEdit();
    ~CArdEdit() override;

    std::string m_utf8Text;  // the text as UTF-8 for number parsing (at most 511 bytes)
    skin::Rect m_windowRect{};
    CRoundRectStatic m_frame;
    skin::Font m_font;
    COLORREF m_backCurrent = 0xFFFFFF;
    COLORREF m_backNormal = 0xFFFFFF;
    COLORREF m_backDisabled = 0xFAFAF7;
    COLORREF m_textCurrent = 0x4D4D4D;
    COLORREF m_textNormal = 0x4D4D4D;
    COLORREF m_textDisabled = 0xA09E9C;
    COLORREF m_placeholderColour = 0xA09E9C;
    std::string m_placeholder;
    int m_password = 0;
    int m_inputMode = 0;
    int m_imeAllowed = 1;

    // Takes the place of the page's item `id` with the font and modes of `style`;
    // 1 when attached.
    int AttachItem(int id, CArdDialogBase* page, ArdFontStyle style, int dpi);

    std::string GetText() const;
    void SetText(const std::string& text);
    // A typed character, as a key press delivers it; false when the default
    // handling should run (free text, backspace).
    bool OnChar(char32_t ch);
    // Paste from the clipboard; refused in password mode.
    void Paste();
    // Whether the placeholder is what shows now.
    bool ShowsPlaceholder() const;

    // The GtkEntry, or null without a display.
    GtkWidget* GetEntry() const { return m_entry; }

    void OnSize() override;
    void OnPaint(cairo_t* cr) override;
    void OnShow(bool visible) override;
    void OnEnable(bool enabled) override;

private:
    void PreSubclassWindow();
    void placeInFrame();
    void applyColours();
    void setCaret(int caret);
    static gboolean onKey(GtkWidget*, GdkEventKey* e, CArdEdit* self);
    static void onPaste(GtkEntry* entry, CArdEdit* self);
    static gboolean onButton(GtkWidget*, GdkEventButton* e, CArdEdit* self);
    static gboolean onDraw(GtkWidget* w, cairo_t* cr, CArdEdit* self);
    static gboolean onFocus(GtkWidget* w, GdkEvent*, CArdEdit* self);

    GtkWidget* m_entry = nullptr;
    GtkCssProvider* m_css = nullptr;
    int m_caret = 0;
};

class CArdComboBox : public CControl {
public:
    CArdComboBox();
    ~CArdComboBox() override;

    std::string m_utf8Text;
    skin::Rect m_windowRect{};
    CRoundRectStatic m_frame;
    int m_hasDecorations = 1;
    std::array<CArdStatic, 3> m_strips;
    skin::Font m_font;
    COLORREF m_backCurrent = 0xFFFFFF;
    COLORREF m_backNormal = 0xFFFFFF;
    COLORREF m_backSelected = 0x1C1C1C;  // also the disabled background
    COLORREF m_textCurrent = 0x4D4D4D;
    COLORREF m_textNormal = 0x4D4D4D;
    COLORREF m_textSelected = 0x5A8600;
    COLORREF m_textDisabled = 0xA09E9C;
    int m_password = 0;
    int m_inputMode = 0;
    int m_imeAllowed = 1;
    int m_dpi = 96;

    int AttachItem(int id, CArdDialogBase* page, ArdFontStyle style, int dpi);
    void SetDarkBackground();
    void SetFrameRect(const skin::Rect& rc);
    // Height in pixels of the selection field and of each item of the list
    // (already scaled); 0: the font's own.
    void SetItemHeight(int height);
    int GetItemHeight() const { return m_itemHeight; }
    // Opens the list (a click on the frame around the field, its arrow column
    // included, does the same).
    void ShowDropDown();

    int AddString(const std::string& text);
    int GetCount() const { return static_cast<int>(m_items.size()); }
    int GetCurSel() const;
    void SetCurSel(int index);
    std::string GetLBText(int index) const;
    // Paste into the combo box's text; refused in password mode.
    bool AcceptsPaste() const { return !m_password; }

    // A list item in its colours: selected ones in the selection colours.
    void DrawItem(cairo_t* cr, const skin::Rect& rc, const std::string& text, bool selected) const;
    // -1, 0 or 1 as the texts compare.
    static int CompareItem(const std::string& a, const std::string& b);

    GtkWidget* GetCombo() const { return m_combo; }

    void OnPaint(cairo_t* cr) override;
    void OnShow(bool visible) override;
    void OnEnable(bool enabled) override;
    void OnSize() override;

private:
    void PreSubclassWindow();
    skin::Rect fieldRect() const;
    void placeInFrame();
    void applyColours();
    // The opened list under the whole frame, as wide as it.
    void fitListToFrame();

    std::vector<std::string> m_items;
    int m_cursel = -1;
    int m_itemHeight = 0;
    GtkWidget* m_combo = nullptr;
    GtkWidget* m_menu = nullptr;  // the combo box's list, owned by it
    GtkCssProvider* m_css = nullptr;
};
