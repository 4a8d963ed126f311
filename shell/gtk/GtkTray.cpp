/*
 * Builds the indicator and its menu of three entries; activating an entry passes its command id to
 * the callback. Each menu item carries its id as object data, so one static handler serves all
 * three. A one-second timeout keeps the settings and exit labels translated. The destructor
 * removes that timeout before it releases the indicator and the menu.
 */
#include "shell/gtk/GtkTray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "common/LanguageConfig.h"
#include "shell/MainWindow.h"

namespace desktop {

namespace {

constexpr const char* kCommandKey = "quon-tray-command";

}  // namespace

std::string GtkTray::translated(const char* key) const {
    try {
        return language_.getText(key);
    } catch (const std::exception&) {
        return key;  // before LanguageConfig::init
    }
}

GtkTray::GtkTray(const LanguageConfig& language, std::function<void(int)> command)
    : language_(language), command_(std::move(command)) {
    indicator_ = app_indicator_new("Quon", "network-vpn", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, kWindowTitle);
    menu_ = gtk_menu_new();
    // Sunk and held by the tray, so the menu lives until the destructor's unref, whatever
    // references the indicator takes.
    g_object_ref_sink(menu_);
    GtkWidget* open = gtk_menu_item_new_with_label(kTrayOpenText);
    // Empty labels for now: refreshTexts fills them just below, and only the open entry keeps a
    // fixed text.
    settings_ = gtk_menu_item_new_with_label("");
    exit_ = gtk_menu_item_new_with_label("");
    const std::pair<GtkWidget*, int> items[] = {{open, ID_TRAY_OPEN}, {settings_, ID_TRAY_SETTINGS}, {exit_, ID_TRAY_EXIT}};
    for (const auto& [item, id] : items) {
        g_object_set_data(G_OBJECT(item), kCommandKey, GINT_TO_POINTER(id));
        g_signal_connect(item, "activate", G_CALLBACK(onActivate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    refreshTexts();
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // The service may switch the language at any time; the menu follows it.
    refreshSource_ = g_timeout_add_seconds(
        1,
        [](gpointer self) -> gboolean {
            static_cast<GtkTray*>(self)->refreshTexts();
            return G_SOURCE_CONTINUE;
        },
        this);
}

GtkTray::~GtkTray() {
    // Removed first, so the timeout cannot call refreshTexts on a tray that is being destroyed.
    if (refreshSource_) g_source_remove(refreshSource_);
    if (indicator_) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
}

void GtkTray::refreshTexts() {
    // Set only when changed: the indicator sends every change over the bus.
    for (auto [item, key] : {std::pair{settings_, "settings"}, std::pair{exit_, "exit"}}) {
        const std::string text = translated(key);
        // For example, an unchanged translation of "exit" leaves the label alone, so nothing is
        // sent.
        if (text != gtk_menu_item_get_label(GTK_MENU_ITEM(item))) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
    }
}

void GtkTray::onActivate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<GtkTray*>(self);
    // The id stored on the item at construction comes back here as the command.
    tray->command_(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kCommandKey)));
}

}  // namespace desktop
