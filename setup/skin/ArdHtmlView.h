#pragma once
// HTML view of a setup page: a web view that takes the place and size of the
// page's placeholder item (id -1). It shows no script dialogs.
#include <gtk/gtk.h>

#include <string>

#include "setup/skin/ArdControl.h"

inline constexpr int kArdPlaceholderId = -1;

class CArdHtmlView : public CArdControl {
public:
    ~CArdHtmlView() override;

    // Replaces the page's placeholder with the view; false when the page has no
    // placeholder or no window to hold a view.
    bool CreateFromPlaceholder(CArdDialogBase* page);
    // Loads `uri` (the page's own document, e.g. a file: URI).
    void Navigate(const std::string& uri);
    bool IsLoading() const;
    // The WebKitWebView, or null.
    GtkWidget* GetWebView() const { return m_view; }

    void OnSize() override;
    void OnShow(bool visible) override;

private:
    void destroyView();

    GtkWidget* m_view = nullptr;
};
