#include "setup/skin/ArdHtmlView.h"

#include <webkit2/webkit2.h>

#include <algorithm>

#include "setup/skin/ArdDialogBase.h"

namespace {

// Alerts, confirmations and prompts are answered with their defaults, unseen.
gboolean swallowScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

}  // namespace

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
    CArdControl* placeholder = page->GetDlgItem(kArdPlaceholderId);
    if (!placeholder || placeholder == this) return false;
    GtkWidget* layer = page->GetChildLayer();
    if (!layer) return false;
    const ArdRect rc = placeholder->GetRect();
    placeholder->DestroyWindow();
    destroyView();
    m_view = webkit_web_view_new();
    g_object_add_weak_pointer(G_OBJECT(m_view), reinterpret_cast<gpointer*>(&m_view));
    g_signal_connect(m_view, "script-dialog", G_CALLBACK(swallowScriptDialog), nullptr);
    gtk_fixed_put(GTK_FIXED(layer), m_view, rc.left, rc.top);
    Create(page, kArdPlaceholderId, rc, true);
    return true;
}

void CArdHtmlView::Navigate(const std::string& uri) {
    if (m_view) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(m_view), uri.c_str());
}

bool CArdHtmlView::IsLoading() const { return m_view && webkit_web_view_is_loading(WEBKIT_WEB_VIEW(m_view)); }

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
