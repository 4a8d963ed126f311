#pragma once
// HTML view of a setup page: a web view that takes the place and size of the
// page's placeholder item (id -1). It shows no script dialogs.
//
// The web view library (WebKitGTK) is opened when a view is made, not linked:
// the setup programs start where it is not installed yet. Without it the view
// shows the document's text (file: addresses only) in a read-only text box
// instead.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "setup/skin/Control.h"

inline constexpr int kArdPlaceholderId = -1;
inline constexpr const char* kArdWebKitLibrary = "libwebkit2gtk-4.1.so.0";

namespace skin {

// True when the web view library can be opened.
[[nodiscard]] bool HtmlViewAvailable(const std::string& library = kArdWebKitLibrary);

}  // namespace skin

struct WebKitCalls;

class CArdHtmlView : public CControl {
public:
    ~CArdHtmlView() override;

    // Replaces the page's placeholder with the view; false when the page has no
    // placeholder or no window to hold a view.
    [[nodiscard]] bool CreateFromPlaceholder(CArdDialogBase* page);
    // Loads `uri` (the page's own document, e.g. a file: URI).
    void Navigate(const std::string& uri);
    bool IsLoading() const;
    // The WebKitWebView, or null (also when the view shows text only).
    GtkWidget* GetWebView() const { return m_textOnly ? nullptr : m_view; }
    // The text box of a view without the web view library, or null.
    GtkWidget* GetTextView() const { return m_textOnly && m_view ? gtk_bin_get_child(GTK_BIN(m_view)) : nullptr; }
    bool IsTextOnly() const { return m_textOnly; }
    // The web view library a view made from now on opens (tests: one that is not there).
    void SetWebKitLibrary(const std::string& library) { m_library = library; }

    void OnSize() override;
    void OnShow(bool visible) override;

private:
    void destroyView();

    GtkWidget* m_view = nullptr;  // the web view, or the text box's scrolled window
    bool m_textOnly = false;
    std::string m_library = kArdWebKitLibrary;
    std::shared_ptr<const WebKitCalls> m_webKit;  // the library's calls, for a web view
};
