#pragma once
// The tray item of the desktop program through Ayatana AppIndicator: the
// three menu entries (open, settings, exit) in the current language. The
// indicator shows its menu on any click, so there is no left-click event.
#include <gtk/gtk.h>

#include <functional>
#include <string>

typedef struct _AppIndicator AppIndicator;
class LanguageConfig;

namespace desktop {

class GtkTray {
public:
    // `command` gets ID_TRAY_OPEN, ID_TRAY_SETTINGS or ID_TRAY_EXIT; the
    // texts come from `language`, which outlives the tray.
    GtkTray(const LanguageConfig& language, std::function<void(int command)> command);
    ~GtkTray();
    GtkTray(const GtkTray&) = delete;
    GtkTray& operator=(const GtkTray&) = delete;

    // Sets the entries' texts from the language (those that changed).
    void refreshTexts();

private:
    static void onActivate(GtkMenuItem* item, gpointer self);
    std::string translated(const char* key) const;

    const LanguageConfig& language_;
    std::function<void(int)> command_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* settings_ = nullptr;
    GtkWidget* exit_ = nullptr;
    guint refreshSource_ = 0;
};

}  // namespace desktop
