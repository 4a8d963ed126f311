#include "setup/skin/ArdHtmlView.h"

#include <dlfcn.h>
// Types and signatures only: the library itself is opened when a view is made.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "setup/skin/ArdDialogBase.h"
#include "setup/skin/HtmlText.h"

// The web view library's calls this control makes.
struct WebKitCalls {
    decltype(&webkit_web_view_new) newView = nullptr;
    decltype(&webkit_web_view_load_uri) loadUri = nullptr;
    decltype(&webkit_web_view_is_loading) isLoading = nullptr;
};

namespace {

// The calls of `library`, or none when it cannot be opened. The library stays
// open for the rest of the process (GTK keeps its types registered); opening
// it again only counts one more user.
std::shared_ptr<const WebKitCalls> openWebKit(const std::string& library) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) return nullptr;
    auto calls = std::make_shared<WebKitCalls>();
    calls->newView = reinterpret_cast<decltype(calls->newView)>(::dlsym(handle, "webkit_web_view_new"));
    calls->loadUri = reinterpret_cast<decltype(calls->loadUri)>(::dlsym(handle, "webkit_web_view_load_uri"));
    calls->isLoading = reinterpret_cast<decltype(calls->isLoading)>(::dlsym(handle, "webkit_web_view_is_loading"));
    if (!calls->newView || !calls->loadUri || !calls->isLoading) return nullptr;
    return calls;
}

WebKitWebView* asWebView(GtkWidget* view) { return reinterpret_cast<WebKitWebView*>(view); }

// Alerts, confirmations and prompts are answered with their defaults, unseen.
gboolean swallowScriptDialog(GtkWidget*, gpointer, gpointer) { return TRUE; }

// A scrolled, read-only, word-wrapped text box.
GtkWidget* newTextBox() {
    GtkWidget* text = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(text), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(text), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(text), 12);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(text), 12);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(text), 12);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(scrolled), text);
    gtk_widget_show(text);
    return scrolled;
}

// The text of the document a file: address names; empty for other addresses,
// a missing file or one too large to be a page.
std::string documentText(const std::string& uri) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (!path) return {};
    std::ifstream in(path, std::ios::binary);
    g_free(path);
    constexpr std::streamsize kLargest = 4 << 20;
    std::string html(static_cast<size_t>(kLargest) + 1, '\0');
    in.read(html.data(), kLargest + 1);
    if (in.gcount() > kLargest) return {};
    html.resize(static_cast<size_t>(in.gcount()));
    return HtmlToText(html);
}

}  // namespace

bool skin::HtmlViewAvailable(const std::string& library) { return openWebKit(library) != nullptr; }

CArdHtmlView::~CArdHtmlView() { destroyView(); }

void CArdHtmlView::destroyView() {
    if (!m_view) return;
    GtkWidget* view = m_view;
    g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&m_view));
    m_view = nullptr;
    gtk_widget_destroy(view);
}

bool CArdHtmlView::CreateFromPlaceholder(CArdDialogBase* page) {
    if (!page) return false;
    CControl* placeholder = page->GetDlgItem(kArdPlaceholderId);
    if (!placeholder || placeholder == this) return false;
    GtkWidget* layer = page->GetChildLayer();
    if (!layer) return false;
    std::shared_ptr<const WebKitCalls> calls = openWebKit(m_library);
    const skin::Rect rc = placeholder->GetRect();
    placeholder->DestroyWindow();
    destroyView();
    m_webKit = calls;
    m_textOnly = !calls;
    m_view = calls ? calls->newView() : newTextBox();
    g_object_add_weak_pointer(G_OBJECT(m_view), reinterpret_cast<gpointer*>(&m_view));
    if (calls) g_signal_connect(m_view, "script-dialog", G_CALLBACK(swallowScriptDialog), nullptr);
    gtk_fixed_put(GTK_FIXED(layer), m_view, rc.left, rc.top);
    Create(page, kArdPlaceholderId, rc, true);
    return true;
}

void CArdHtmlView::Navigate(const std::string& uri) {
    if (!m_view) return;
    if (!m_textOnly) {
        m_webKit->loadUri(asWebView(m_view), uri.c_str());
        return;
    }
    const std::string text = documentText(uri);
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(GetTextView())), valid, -1);
    g_free(valid);
}

bool CArdHtmlView::IsLoading() const { return m_view && !m_textOnly && m_webKit->isLoading(asWebView(m_view)); }

void CArdHtmlView::OnSize() {
    if (!m_view || !m_page) return;
    GtkWidget* layer = gtk_widget_get_parent(m_view);
    if (GTK_IS_FIXED(layer)) gtk_fixed_move(GTK_FIXED(layer), m_view, m_rect.left, m_rect.top);
    gtk_widget_set_size_request(m_view, std::max(1, m_rect.width()), std::max(1, m_rect.height()));
}

void CArdHtmlView::OnShow(bool visible) {
    if (!m_view) return;
    if (visible)
        gtk_widget_show(m_view);
    else
        gtk_widget_hide(m_view);
}
