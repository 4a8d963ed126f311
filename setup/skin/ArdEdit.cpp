/*
 * Implements the text field and combo box of the setup pages as real GTK widgets on the page's
 * child layer, plus a pure input filter that decides what one keystroke does to a number or digits
 * field, and the round-cornered frame painted under each control. Each control first creates its
 * CRoundRectStatic frame on the page and lifts itself above it. Only when the page has a child
 * layer does it then create its widget, style it through its own CSS provider registered for the
 * whole screen, and place it inside the frame. Frame and widget stay together: OnPaint re-places
 * the control when the frame has moved, OnSize moves the widget, and OnShow and OnEnable act on
 * frame, strips and widget alike. The CSS must be rebuilt by applyColours after any change of
 * colour, font, item height or frame width.
 */
#include "setup/skin/ArdEdit.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "setup/skin/ArdDialogBase.h"

namespace {

// g_unichar_to_utf8 writes at most 6 bytes and no terminator, so the string is built from the
// returned byte count.
std::string utf8Of(char32_t ch) {
    char buf[8];
    int n = g_unichar_to_utf8(static_cast<gunichar>(ch), buf);
    return std::string(buf, static_cast<size_t>(n));
}

// Counts characters, not bytes: "é1" is 3 bytes but 2 characters. Caret and limit arithmetic use
// this count.
int charCount(const std::string& s) { return static_cast<int>(g_utf8_strlen(s.c_str(), static_cast<gssize>(s.size()))); }

// Walks forward `chars` code points and stops at the end, so an index past the end gives s.size().
// For "é1" and 1 the answer is 2.
size_t byteOffset(const std::string& s, int chars) {
    const char* p = s.c_str();
    const char* end = p + s.size();
    for (int i = 0; i < chars && p < end; ++i) p = g_utf8_next_char(p);
    return static_cast<size_t>(p - s.c_str());
}

bool isDigit(char32_t ch) { return ch >= U'0' && ch <= U'9'; }

// Writes the colour's red, green and blue parts as "#rrggbb" for CSS.
std::string cssColour(COLORREF c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", skin::Red(c), skin::Green(c), skin::Blue(c));
    return buf;
}

// Divides the Pango size by PANGO_SCALE and writes it as px. The weight is always written as 100,
// and a description without a family falls back to sans-serif.
std::string cssFont(const skin::Font& font, FontMetrics* metrics) {
    PangoFontDescription* d = skin::FontDescription(font, metrics);
    double px = static_cast<double>(pango_font_description_get_size(d)) / PANGO_SCALE;
    const char* family = pango_font_description_get_family(d);
    char buf[256];
    std::snprintf(buf, sizeof buf, "font-family: \"%s\"; font-size: %.2fpx; font-weight: 100;",
                  family ? family : "sans-serif", px);
    pango_font_description_free(d);
    return buf;
}

// A widget's CSS lives in a screen provider keyed by a name of its own: the
// widget's address, unique while it lives.
std::string uniqueName(const char* kind, const GtkWidget* widget) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s-%p", kind, static_cast<const void*>(widget));
    return buf;
}

// The first call creates the provider and adds it to the default screen one level above
// application priority, so its rules outrank application-level ones. Each later call replaces the
// provider's whole stylesheet.
void setCss(GtkCssProvider*& provider, const std::string& css) {
    if (!provider) {
        provider = gtk_css_provider_new();
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    }
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
}

// A null provider is ignored, and the pointer is reset so a second call does nothing.
void dropCss(GtkCssProvider*& provider) {
    if (!provider) return;
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider));
    g_object_unref(provider);
    provider = nullptr;
}

// Does nothing without a page, widget or child layer (no display). Sizes are raised to at least 1
// so an empty or inverted rect never asks for 0 or -1, which GTK reads as "natural size".
void placeWidget(CArdDialogBase* page, GtkWidget* w, const skin::Rect& r) {
    if (!page || !w || !page->GetChildLayer()) return;
    gtk_fixed_move(GTK_FIXED(page->GetChildLayer()), w, r.left, r.top);
    gtk_widget_set_size_request(w, std::max(1, r.width()), std::max(1, r.height()));
}

skin::Font thinFont(const std::string& face, int height) {
    return skin::Font{face, height, FW_THIN, false, false, false, 0};
}

}  // namespace

// Input filter

int skin::InputFilter::LeadingNumber(const std::string& utf8) {
    // Works like atoi. It skips leading blanks (space and \t through \r), takes one optional sign,
    // then reads digits up to the first non-digit. " 12a" gives 12, and "", "-" and "abc" give 0.
    size_t i = 0;
    while (i < utf8.size() && (utf8[i] == ' ' || (utf8[i] >= '\t' && utf8[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < utf8.size() && (utf8[i] == '+' || utf8[i] == '-')) negative = utf8[i++] == '-';
    long long n = 0;
    for (; i < utf8.size() && utf8[i] >= '0' && utf8[i] <= '9'; ++i) {
        n = n * 10 + (utf8[i] - '0');
        // The magnitude saturates at INT_MAX+1 after each digit, so long digit runs cannot
        // overflow. "-2147483648" still yields INT_MIN, and "99999999999" yields INT_MAX.
        if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) n = -n;
    if (n > INT_MAX) n = INT_MAX;
    return static_cast<int>(n);
}

// Applies one keystroke to the selection [selStart, selEnd), in character indices, and answers the
// new text and caret. Indices are clamped into the text, with the end never before the start. For
// example "abc" with 1,1 and 'x' gives "axbc" with caret 2.
skin::InputResult skin::InputFilter::Insert(const std::string& text, int selStart, int selEnd, char32_t ch) {
    const int count = charCount(text);
    selStart = std::clamp(selStart, 0, count);
    selEnd = std::clamp(selEnd, selStart, count);
    const size_t a = byteOffset(text, selStart), b = byteOffset(text, selEnd);
    // Backspace removes the selection, or else the character before the caret. With no selection
    // at position 0 nothing changes. "abc" with 1,3 gives "a" and caret 1.
    if (ch == kArdBackspace) {
        if (selEnd > selStart) return {text.substr(0, a) + text.substr(b), selStart};
        if (selStart == 0) return {text, 0};
        const size_t p = byteOffset(text, selStart - 1);
        return {text.substr(0, p) + text.substr(a), selStart - 1};
    }
    // The limit counts the characters left after the selection is removed plus the new one. A full
    // field with no selection refuses the key and keeps the caret at selEnd, while a full field
    // with one character selected replaces it.
    if (count - (selEnd - selStart) + 1 > kArdEditLimit) return {text, selEnd};
    return {text.substr(0, a) + utf8Of(ch) + text.substr(b), selStart + 1};
}

skin::InputResult skin::InputFilter::Type(int mode, const std::string& text, int selStart, int selEnd, char32_t ch) {
    // Rejected keys leave the text alone and put the caret at the clamped selection end.
    const skin::InputResult unchanged{text, std::clamp(selEnd, 0, charCount(text))};
    // Digits mode passes only 0-9 and backspace. Modes other than digits and number pass every
    // character.
    if (mode == kArdInputDigits) {
        if (isDigit(ch) || ch == kArdBackspace) return Insert(text, selStart, selEnd, ch);
        return unchanged;
    }
    if (mode != kArdInputNumber) return Insert(text, selStart, selEnd, ch);
    if (ch == kArdBackspace) return Insert(text, selStart, selEnd, ch);
    if (!isDigit(ch) && ch != U'.') return unchanged;
    // The old value is read from at most the first 511 bytes; LeadingNumber only looks at ASCII.
    const std::string kept = text.substr(0, std::min<size_t>(text.size(), 511));
    const int before = LeadingNumber(kept);
    skin::InputResult inserted = Insert(text, selStart, selEnd, ch);
    auto backTo = [](const std::string& t) { return skin::InputResult{t, charCount(t)}; };
    if (isDigit(ch)) {
        const int after = LeadingNumber(inserted.text);
        // A digit is kept only while the leading number stays within 0-255. Otherwise the field is
        // reset to the old number with the caret at the end. "25" plus '6' gives "256", which is
        // refused and leaves "25". "-" plus '5' gives -5, which is refused and leaves "0".
        if (after >= 0 && after <= 255) return inserted;
        return backTo(std::to_string(before));
    }
    // A dot is never inserted. It cuts the field back to the bare number ("12.5x" gives "12"). If
    // the value is 0 and the text is shorter than 2 bytes, it empties the field instead ("0" plus
    // '.' gives "").
    if (before > 0 || kept.size() >= 2) return backTo(std::to_string(before));
    return backTo("");
}

// Frame

void CRoundRectStatic::OnPaint(cairo_t* cr) {
    // Paints in local coordinates. The clip comes from the rounded region built with radius minus
    // one, so the fill and border drawn with m_radius stay inside the rounded corners. In corner
    // mode only the corners in m_cornerBits are rounded, and an empty rect paints nothing.
    const int w = m_rect.width(), h = m_rect.height();
    if (w <= 0 || h <= 0) return;
    cairo_region_t* region = nullptr;
    const int bits = m_cornerMode ? m_cornerBits : kArdCornersAll;
    CreateRoundRegion(&region, skin::Rect{0, 0, w, h}, m_radius - 1, bits);
    cairo_save(cr);
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, i, &r);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    }
    cairo_clip(cr);
    // The region can go once the clip is set. cairo_save/restore keeps the clip from reaching
    // controls painted afterwards.
    cairo_region_destroy(region);
    if (m_cornerMode) {
        FillRoundRectCorners(cr, 0, 0, w, h, m_radius, m_fillColour, m_cornerBits);
        DrawRoundFrameCorners(cr, w, h, m_radius, m_borderColour, m_cornerBits);
    } else {
        FillRoundRect(cr, 0, 0, w, h, m_radius, m_fillColour);
        DrawRoundFrame(cr, 0, 0, w, h, m_radius, m_borderColour);
    }
    cairo_restore(cr);
}

void CRoundRectStatic::OnLButtonUp(int x, int y) {
    // Fires only when the release lies inside the frame, so pressing and dragging off the frame
    // clicks nothing.
    if (m_onClick && x >= 0 && y >= 0 && x < m_rect.width() && y < m_rect.height()) m_onClick();
}

// Edit

CArdEdit::CArdEdit() : m_font(thinFont("Microsoft YaHei", 14)) {}

// The control holds its own reference on its widget: the page's window may
// destroy the widget first, and the object must outlive that.
static void releaseWidget(GtkWidget*& widget, gpointer owner) {
    if (!widget) return;
    // Handlers are disconnected first so no callback reaches the owner while the widget goes.
    // Destroying it removes it from the child layer, and the unref drops the reference taken by
    // g_object_ref_sink. A null widget (no display) is ignored.
    g_signal_handlers_disconnect_by_data(widget, owner);
    gtk_widget_destroy(widget);
    g_object_unref(widget);
    widget = nullptr;
}

CArdEdit::~CArdEdit() {
    releaseWidget(m_entry, this);
    dropCss(m_css);
}

int CArdEdit::AttachItem(int id, CArdDialogBase* page, ArdFontStyle style, int dpi) {
    // The style is stored even without a page. Then 0 is answered and no control is made.
    m_font = thinFont(style.fontFace, skin::Scale(style.fontSize, dpi));
    m_imeAllowed = style.imeAllowed;
    m_password = style.password;
    m_inputMode = style.inputMode;
    if (!page) return 0;
    Placement place = TakePlaceholder(id, page, false);
    // m_windowRect keeps the placeholder's rect as the frame's. The control itself is later shrunk
    // inside it by placeInFrame.
    m_windowRect = place.rect;
    Create(page, id, place.rect, place.visible);
    PreSubclassWindow();
    return 1;
}

void CArdEdit::PreSubclassWindow() {
    CArdDialogBase* page = GetParent();
    m_frame.m_fillColour = m_backNormal;
    // The frame is created first and the edit then lifted above it, so the frame paints
    // underneath.
    m_frame.Create(page, kArdFrameId, m_windowRect, true);
    // The frame lies under the edit.
    page->BringToTop(this);
    // Without a display no entry exists, and GetText and SetText use the control's window text
    // alone.
    if (GtkWidget* layer = page->GetChildLayer()) {
        // g_object_ref_sink gives the control its own reference, which releaseWidget drops.
        m_entry = GTK_WIDGET(g_object_ref_sink(gtk_entry_new()));
        gtk_widget_set_name(m_entry, uniqueName("ard-edit", m_entry).c_str());
        // Matches kArdEditLimit so text typed straight into GTK obeys the same limit as Insert and
        // SetText. A width of one character keeps the entry's natural width from exceeding the
        // size placeWidget requests.
        gtk_entry_set_max_length(GTK_ENTRY(m_entry), kArdEditLimit);
        gtk_entry_set_has_frame(GTK_ENTRY(m_entry), FALSE);
        gtk_entry_set_width_chars(GTK_ENTRY(m_entry), 1);
        gtk_entry_set_text(GTK_ENTRY(m_entry), GetWindowText().c_str());
        if (m_password) {
            gtk_entry_set_visibility(GTK_ENTRY(m_entry), FALSE);
            gtk_entry_set_invisible_char(GTK_ENTRY(m_entry), kArdPasswordChar);
            // Password fields accept no dropped text; paste and middle-click paste are blocked in
            // onPaste and onButton.
            gtk_drag_dest_unset(m_entry);
        }
        if (!m_imeAllowed || m_inputMode == kArdInputNumber)
            g_object_set(m_entry, "im-module", "gtk-im-context-simple", nullptr);
        if (m_inputMode == kArdInputNumber || m_inputMode == kArdInputDigits)
            gtk_entry_set_input_purpose(GTK_ENTRY(m_entry), GTK_INPUT_PURPOSE_DIGITS);
        g_signal_connect(m_entry, "key-press-event", G_CALLBACK(&CArdEdit::onKey), this);
        g_signal_connect(m_entry, "paste-clipboard", G_CALLBACK(&CArdEdit::onPaste), this);
        g_signal_connect(m_entry, "button-press-event", G_CALLBACK(&CArdEdit::onButton), this);
        // Connected after the default handler so the placeholder is drawn over the entry's own
        // drawing.
        g_signal_connect_after(m_entry, "draw", G_CALLBACK(&CArdEdit::onDraw), this);
        g_signal_connect(m_entry, "focus-in-event", G_CALLBACK(&CArdEdit::onFocus), this);
        g_signal_connect(m_entry, "focus-out-event", G_CALLBACK(&CArdEdit::onFocus), this);
        gtk_fixed_put(GTK_FIXED(layer), m_entry, 0, 0);
    }
    applyColours();
    placeInFrame();
    OnShow(IsWindowVisible());
}

void CArdEdit::placeInFrame() {
    const skin::Rect& f = m_frame.GetRect();
    const int fh = m_font.height;
    // Insets 10 on each side and centres vertically at the font's height. A 200x40 frame at (0,0)
    // with a 14-high font gives (10,13) and a size of 180x14.
    MoveWindow(f.left + 10, f.top + (f.height() - fh) / 2, f.width() - 20, fh);
}

void CArdEdit::OnSize() { placeWidget(GetParent(), m_entry, m_rect); }

// Draws nothing itself, since the entry draws the text. It only re-places the control when the
// frame's rect no longer matches.
void CArdEdit::OnPaint(cairo_t*) {
    // The page may have moved the frame: the edit follows it.
    const skin::Rect& f = m_frame.GetRect();
    const int fh = m_font.height;
    if (m_rect.left != f.left + 10 || m_rect.top != f.top + (f.height() - fh) / 2 ||
        m_rect.width() != f.width() - 20 || m_rect.height() != fh)
        placeInFrame();
}

void CArdEdit::OnShow(bool visible) {
    if (m_frame.IsCreated()) m_frame.ShowWindow(visible);
    if (m_entry) gtk_widget_set_visible(m_entry, visible);
}

// Swaps background and text colours, repaints the frame and rebuilds the CSS so the entry matches.
void CArdEdit::OnEnable(bool enabled) {
    m_backCurrent = enabled ? m_backNormal : m_backDisabled;
    m_textCurrent = enabled ? m_textNormal : m_textDisabled;
    m_frame.m_fillColour = m_backCurrent;
    m_frame.Invalidate();
    if (m_entry) gtk_widget_set_sensitive(m_entry, enabled);
    applyColours();
}

void CArdEdit::applyColours() {
    if (!m_entry) return;
    const std::string name = "#" + std::string(gtk_widget_get_name(m_entry));
    const std::string body = "{ background-color: " + cssColour(m_backCurrent) +
                             "; background-image: none; color: " + cssColour(m_textCurrent) +
                             "; caret-color: " + cssColour(m_textCurrent) +
                             "; border-style: none; border-width: 0; border-radius: 0; box-shadow: none;"
                             " outline-style: none; padding: 0; margin: 0; min-height: 0; min-width: 0; " +
                             cssFont(m_font, Fonts()) + " }\n";
    // One rule covers normal, disabled, focused and backdrop states, so the theme cannot recolour
    // the entry on focus or when the window is inactive. Zero border, padding and minimum sizes
    // let the entry fit the font-high rect from placeInFrame.
    setCss(m_css, "entry" + name + ", entry" + name + ":disabled, entry" + name + ":focus, entry" + name +
                      ":backdrop " + body);
    gtk_widget_queue_draw(m_entry);
}

std::string CArdEdit::GetText() const {
    if (m_entry) return gtk_entry_get_text(GTK_ENTRY(m_entry));
    return GetWindowText();
}

void CArdEdit::SetText(const std::string& text) {
    std::string t = text;
    // Truncates to kArdEditLimit characters at a character boundary, then updates entry and window
    // text alike and puts the caret at the end.
    if (charCount(t) > kArdEditLimit) t.resize(byteOffset(t, kArdEditLimit));
    if (m_entry) gtk_entry_set_text(GTK_ENTRY(m_entry), t.c_str());
    SetWindowText(t);
    m_caret = charCount(t);
}

void CArdEdit::setCaret(int caret) {
    m_caret = caret;
    if (m_entry) gtk_editable_set_position(GTK_EDITABLE(m_entry), caret);
}

bool CArdEdit::OnChar(char32_t ch) {
    // Other modes answer false and let GTK insert the key itself. Backspace always goes to GTK's
    // own deletion.
    if (m_inputMode != kArdInputNumber && m_inputMode != kArdInputDigits) return false;
    if (ch == kArdBackspace) return false;
    const std::string text = GetText();
    int start = m_caret, end = m_caret;
    if (m_entry) {
        // Takes the selection from the entry; with none, both ends sit at the cursor. Without an
        // entry m_caret is used.
        if (!gtk_editable_get_selection_bounds(GTK_EDITABLE(m_entry), &start, &end))
            start = end = gtk_editable_get_position(GTK_EDITABLE(m_entry));
    }
    if (m_inputMode == kArdInputNumber) m_utf8Text = text.substr(0, std::min<size_t>(text.size(), 511));
    skin::InputResult r = skin::InputFilter::Type(m_inputMode, text, start, end, ch);
    if (r.text != text) SetText(r.text);
    setCaret(r.caret);
    // True consumes the key, so GTK inserts nothing and the filter's text stands alone.
    return true;
}

void CArdEdit::Paste() {
    if (m_password) return;
    // Emitting paste-clipboard runs GTK's own paste; onPaste stops it for password fields as well.
    if (m_entry) g_signal_emit_by_name(m_entry, "paste-clipboard");
}

bool CArdEdit::ShowsPlaceholder() const {
    // Shown only while the text is empty, a placeholder is set and the entry lacks focus. Without
    // an entry, focus counts as false.
    const bool focused = m_entry && gtk_widget_has_focus(m_entry);
    return GetText().empty() && !m_placeholder.empty() && !focused;
}

gboolean CArdEdit::onKey(GtkWidget*, GdkEventKey* e, CArdEdit* self) {
    // Ctrl and Alt combinations, backspace, and keys without a printable character (Enter, Tab,
    // arrows) go to GTK unfiltered. Only printable characters reach OnChar.
    if (e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return FALSE;
    if (e->keyval == GDK_KEY_BackSpace) return FALSE;
    const gunichar ch = gdk_keyval_to_unicode(e->keyval);
    if (ch == 0 || g_unichar_iscntrl(ch)) return FALSE;
    return self->OnChar(ch) ? TRUE : FALSE;
}

void CArdEdit::onPaste(GtkEntry* entry, CArdEdit* self) {
    // Stopping the emission keeps the default handler from pasting.
    if (self->m_password) g_signal_stop_emission_by_name(entry, "paste-clipboard");
}

gboolean CArdEdit::onButton(GtkWidget*, GdkEventButton* e, CArdEdit* self) {
    // The middle button pastes the primary selection.
    return (self->m_password && e->button == 2) ? TRUE : FALSE;
}

gboolean CArdEdit::onDraw(GtkWidget* w, cairo_t* cr, CArdEdit* self) {
    // Runs after the entry drew. It covers the entry with the current background and draws the
    // placeholder vertically centred, then answers FALSE so later handlers still run.
    if (!self->ShowsPlaceholder()) return FALSE;
    const int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
    skin::SetSourceColour(cr, self->m_backCurrent);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    skin::DrawText(cr, self->m_placeholder, self->m_font, self->m_placeholderColour, skin::Rect{0, 0, width, height},
                   DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX, self->Fonts());
    return FALSE;
}

gboolean CArdEdit::onFocus(GtkWidget* w, GdkEvent*, CArdEdit*) {
    // A redraw makes the placeholder appear or vanish as focus changes; FALSE leaves focus
    // handling to GTK.
    gtk_widget_queue_draw(w);
    return FALSE;
}

// Combo box

CArdComboBox::CArdComboBox() : m_font(thinFont("Microsoft YaHei", 14)) {}

CArdComboBox::~CArdComboBox() {
    // m_menu points into the combo's popup, so it is cleared before the combo goes.
    m_menu = nullptr;
    releaseWidget(m_combo, this);
    dropCss(m_css);
}

int CArdComboBox::AttachItem(int id, CArdDialogBase* page, ArdFontStyle style, int dpi) {
    m_font = thinFont(style.fontFace, skin::Scale(style.fontSize, dpi));
    m_imeAllowed = style.imeAllowed;
    m_password = style.password;
    m_inputMode = style.inputMode;
    // The dpi is kept for scaling the strips and the arrow column later.
    m_dpi = dpi;
    if (!page) return 0;
    Placement place = TakePlaceholder(id, page, false);
    m_windowRect = place.rect;
    Create(page, id, place.rect, place.visible);
    PreSubclassWindow();
    return 1;
}

void CArdComboBox::PreSubclassWindow() {
    CArdDialogBase* page = GetParent();
    m_frame.m_fillColour = m_backNormal;
    m_frame.Create(page, kArdFrameId, m_windowRect, true);
    // A click on the frame, outside the field, opens the list.
    m_frame.m_onClick = [this] { ShowDropDown(); };
    // Strips exist only with decorations. Each is lifted above the frame, and the combo above them
    // all.
    if (m_hasDecorations) {
        for (CArdStatic& s : m_strips) {
            s.m_backColour = m_backNormal;
            s.m_fillBackground = 1;
            s.Create(page, kArdFrameId, m_windowRect, true);
            page->BringToTop(&s);
        }
    }
    page->BringToTop(this);
    if (GtkWidget* layer = page->GetChildLayer()) {
        m_combo = GTK_WIDGET(g_object_ref_sink(gtk_combo_box_text_new()));
        gtk_widget_set_name(m_combo, uniqueName("ard-combo", m_combo).c_str());
        // Items and the selection recorded by AddString and SetCurSel before the widget existed
        // are copied into it.
        for (const std::string& item : m_items) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(m_combo), item.c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(m_combo), m_cursel);
        g_signal_connect(m_combo, "changed", G_CALLBACK(+[](GtkComboBox* c, CArdComboBox* self) {
                             // Keeps m_cursel in step with choices made in the widget.
                             self->m_cursel = gtk_combo_box_get_active(c);
                         }),
                         this);
        if (AtkObject* a = gtk_combo_box_get_popup_accessible(GTK_COMBO_BOX(m_combo)))
            if (GtkWidget* menu = gtk_accessible_get_widget(GTK_ACCESSIBLE(a))) {
                // The popup is named "<name>-list" so the list rules from applyColours reach it.
                // It is kept only if it is a GtkMenu, which fitListToFrame needs.
                gtk_widget_set_name(menu, (std::string(gtk_widget_get_name(m_combo)) + "-list").c_str());
                if (GTK_IS_MENU(menu)) m_menu = menu;
            }
        // GTK opens the list as wide as the field, under the field's left
        // edge: it is moved under the frame and made as wide.
        g_signal_connect(m_combo, "notify::popup-shown", G_CALLBACK(+[](GObject* c, GParamSpec*, CArdComboBox* self) {
                             gboolean shown = FALSE;
                             g_object_get(c, "popup-shown", &shown, nullptr);
                             if (shown) self->fitListToFrame();
                         }),
                         this);
        gtk_fixed_put(GTK_FIXED(layer), m_combo, 0, 0);
    }
    applyColours();
    SetFrameRect(m_windowRect);
    OnShow(IsWindowVisible());
}

void CArdComboBox::SetFrameRect(const skin::Rect& rc) {
    m_frame.MoveWindow(rc.left, rc.top, rc.width(), rc.height());
    if (m_hasDecorations && m_strips[0].IsCreated()) {
        const int arrow = skin::Scale(24, m_dpi);
        // Uses m_strips[0] to [2]: a band along the top, a 5-wide band down the left, and an
        // arrow-wide column at the right edge, each inset from the frame.
        m_strips[0].MoveWindow(rc.left + 10, rc.top + 3, rc.width() - 20, skin::Scale(5, m_dpi));
        m_strips[1].MoveWindow(rc.left + 10, rc.top + 3, 5, rc.height() - 6);
        m_strips[2].MoveWindow(rc.right - arrow - 10, rc.top + 3, arrow, rc.height() - 6);
    }
    placeInFrame();
    applyColours();  // the list's width follows the frame
}

// The field inside the frame. With the decorations the right-hand column
// stays the page's: its strip and the arrow drawn there show.
skin::Rect CArdComboBox::fieldRect() const {
    const skin::Rect& f = m_frame.GetRect();
    const int arrow = m_hasDecorations ? skin::Scale(24, m_dpi) : 0;
    const int width = std::max(1, f.width() - 20 - arrow);
    // With an item height set, the field is exactly that tall and centred. A frame with top 0 and
    // height 40 and an item height of 24 gives top 8.
    if (m_itemHeight > 0) {
        const int top = f.top + (f.height() - m_itemHeight) / 2;
        return skin::Rect{f.left + 10, top, f.left + 10 + width, top + m_itemHeight};
    }
    const int fh = m_font.height;
    // Otherwise the field is fh+6 tall. For a 40-high frame and fh 14 the top is (40-14+4)/2-5 =
    // 10, so the field spans 10 to 30. A 200-wide frame without decorations gives a width of 180.
    const int top = f.top + (f.height() - fh + 4) / 2 - 5;
    return skin::Rect{f.left + 10, top, f.left + 10 + width, top + fh + 6};
}

void CArdComboBox::placeInFrame() {
    const skin::Rect r = fieldRect();
    MoveWindow(r.left, r.top, r.width(), r.height());
}

void CArdComboBox::SetItemHeight(int height) {
    // Negative heights become 0, which means the font-based height of fieldRect.
    m_itemHeight = std::max(0, height);
    placeInFrame();
    // The text's cell keeps that height whatever the font would take; the
    // items have no padding of their own (applyColours).
    if (m_combo) {
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(m_combo));
        for (GList* c = cells; c; c = c->next)
            gtk_cell_renderer_set_fixed_size(GTK_CELL_RENDERER(c->data), -1, m_itemHeight > 0 ? m_itemHeight : -1);
        g_list_free(cells);
    }
    applyColours();
}

void CArdComboBox::fitListToFrame() {
    if (!m_menu) return;
    // Shifts the open list by the distance from the field's left edge to the frame's, so it starts
    // under the frame. A frame at 50 and a field at 60 give dx -10.
    g_object_set(m_menu, "rect-anchor-dx", m_frame.GetRect().left - m_rect.left, nullptr);
    gtk_menu_reposition(GTK_MENU(m_menu));
}

void CArdComboBox::ShowDropDown() {
    // Does nothing without a widget, or while the combo is hidden or disabled.
    if (m_combo && IsWindowVisible() && IsWindowEnabled()) gtk_combo_box_popup(GTK_COMBO_BOX(m_combo));
}

void CArdComboBox::OnSize() { placeWidget(GetParent(), m_combo, m_rect); }

void CArdComboBox::SetDarkBackground() {
    // Only the normal and current backgrounds change; selected and text colours stay.
    m_backNormal = m_backCurrent = 0x272727;
    m_frame.m_fillColour = 0x272727;
    m_frame.Invalidate();
    if (m_hasDecorations)
        for (CArdStatic& s : m_strips) {
            s.m_backColour = 0x272727;
            s.m_fillBackground = 1;
            s.Invalidate();
        }
    applyColours();
    Invalidate();
}

void CArdComboBox::OnShow(bool visible) {
    if (m_frame.IsCreated()) m_frame.ShowWindow(visible);
    if (m_hasDecorations)
        for (CArdStatic& s : m_strips)
            if (s.IsCreated()) s.ShowWindow(visible);
    if (m_combo) gtk_widget_set_visible(m_combo, visible);
}

void CArdComboBox::OnEnable(bool enabled) {
    // A disabled combo takes m_backSelected as its background.
    m_backCurrent = enabled ? m_backNormal : m_backSelected;
    m_textCurrent = enabled ? m_textNormal : m_textDisabled;
    m_frame.m_fillColour = m_backCurrent;
    m_frame.Invalidate();
    if (m_hasDecorations)
        for (CArdStatic& s : m_strips) {
            s.m_backColour = m_backCurrent;
            s.m_fillBackground = 1;
            s.Invalidate();
        }
    if (m_combo) gtk_widget_set_sensitive(m_combo, enabled);
    applyColours();
}

void CArdComboBox::applyColours() {
    if (!m_combo) return;
    const std::string name = "#" + std::string(gtk_widget_get_name(m_combo));
    const std::string back = cssColour(m_backCurrent), text = cssColour(m_textCurrent);
    const std::string flat =
        "background-image: none; border-style: none; border-width: 0; border-radius: 0; box-shadow: none;"
        " outline-style: none; padding: 0; margin: 0; min-height: 0; min-width: 0; text-shadow: none; ";
    std::string css;
    // The field's inner button in every state and the combo itself get the current colours,
    // flattened to no border, padding or shadow.
    for (const char* state : {"", ":hover", ":active", ":checked", ":disabled", ":backdrop"})
        css += name + " button" + state + ", ";
    css += name + " { background-color: " + back + "; color: " + text + "; " + flat + cssFont(m_font, Fonts()) +
           " }\n";
    css += name + " cellview { color: " + text + "; }\n";
    // Removes the theme's arrow icon from the field.
    css += name + " arrow { -gtk-icon-source: none; min-width: 0; min-height: 0; }\n";
    const std::string list = name + "-list";
    // The list in the field's colours from edge to edge: no padding, border or
    // shadow of the theme's menus above or below the items.
    css += list + ", " + list + " arrow { background-color: " + cssColour(m_backNormal) +
           "; background-image: none; border-style: none; box-shadow: none; padding: 0; margin: 0; min-height: 0; }\n";
    const std::string height =
        m_itemHeight > 0 ? "min-height: " + std::to_string(m_itemHeight) + "px; padding-top: 0; padding-bottom: 0; " : "";
    // As wide as the frame: GTK makes the list no narrower than its items.
    const std::string width =
        m_frame.IsCreated() ? "min-width: " + std::to_string(std::max(0, m_frame.GetRect().width() - 10)) + "px; " : "";
    css += list + " menuitem { background-color: " + cssColour(m_backNormal) + "; color: " + cssColour(m_textNormal) +
           "; padding-left: 10px; padding-right: 0; " + width + height + cssFont(m_font, Fonts()) + " }\n";
    if (m_itemHeight > 0) css += list + " menuitem cellview { min-height: 0; padding: 0; margin: 0; }\n";
    css += list + " menuitem:hover { background-color: " + cssColour(m_backSelected) +
           "; color: " + cssColour(m_textSelected) + "; }\n";
    css += list + " menuitem:hover * { color: " + cssColour(m_textSelected) + "; }\n";
    setCss(m_css, css);
    gtk_widget_queue_draw(m_combo);
}

int CArdComboBox::AddString(const std::string& text) {
    // m_items keeps its own copy, so GetLBText and later widget creation work without a widget.
    // The answer is the new item's index.
    m_items.push_back(text);
    if (m_combo) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(m_combo), text.c_str());
    return static_cast<int>(m_items.size()) - 1;
}

int CArdComboBox::GetCurSel() const { return m_cursel; }

void CArdComboBox::SetCurSel(int index) {
    // Out-of-range indices become -1, meaning no selection, in both m_cursel and the widget.
    m_cursel = (index >= 0 && index < GetCount()) ? index : -1;
    if (m_combo) gtk_combo_box_set_active(GTK_COMBO_BOX(m_combo), m_cursel);
    Invalidate();
}

std::string CArdComboBox::GetLBText(int index) const {
    // Answers an empty string for out-of-range indices such as -1.
    return (index >= 0 && index < GetCount()) ? m_items[static_cast<size_t>(index)] : std::string();
}

void CArdComboBox::DrawItem(cairo_t* cr, const skin::Rect& rc, const std::string& text, bool selected) const {
    skin::SetSourceColour(cr, selected ? m_backSelected : m_backNormal);
    cairo_rectangle(cr, rc.left, rc.top, rc.width(), rc.height());
    cairo_fill(cr);
    // Text is inset 10 from the left and vertically centred in rc, in the selected or normal
    // colours.
    skin::DrawText(cr, text, m_font, selected ? m_textSelected : m_textNormal,
                   skin::Rect{rc.left + 10, rc.top, rc.right, rc.bottom}, DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX,
                   Fonts());
}

int CArdComboBox::CompareItem(const std::string& a, const std::string& b) {
    // Compares by locale collation, with the result reduced to -1, 0 or 1.
    const int c = g_utf8_collate(a.c_str(), b.c_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void CArdComboBox::OnPaint(cairo_t* cr) {
    const skin::Rect field = fieldRect();
    // When the frame has moved, this paint only re-places the field and returns, drawing nothing.
    if (m_rect.left != field.left || m_rect.top != field.top || m_rect.width() != field.width() ||
        m_rect.height() != field.height()) {
        // The page moved the frame: the combo box follows it.
        placeInFrame();
        return;
    }
    if (m_combo) return;  // the widget shows the selection
    // Without a widget the selected item is drawn centred; with no selection GetLBText(-1) is
    // empty.
    skin::DrawText(cr, GetLBText(m_cursel), m_font, m_textCurrent, skin::Rect{0, 0, m_rect.width(), m_rect.height()},
                   DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX, Fonts());
}
