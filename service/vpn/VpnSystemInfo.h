#pragma once
// Sources of the settings and help operations (VpnClientSettings): the topics
// they publish on, and where the system facts come from.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/SystemFacts.h"

inline constexpr const char* kOpenFolderTopic = "/topic/vpn/open/folder";
inline constexpr const char* kOpenUrlTopic = "/topic/vpn/open/url";
// The user's theme: a 4-byte value, 0 for dark, under the current user's hive.
inline constexpr const char* kThemeKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr const char* kThemeValueName = "AppsUseLightTheme";
// An autostart value longer than this reads as off.
inline constexpr size_t kAutoStartValueLimit = 520;

struct SysInfoSources {
    // The service's locale variables and /etc/default/locale.
    platform::SystemFactSources locale;
    // The computer's DNS name, nullopt when it cannot be read; empty:
    // getComputerFqdn.
    std::function<std::optional<std::string>()> computerName;
    // How long gathered facts (locale, theme, computer name) are answered
    // from memory before they are gathered again.
    std::chrono::milliseconds factsLifetime{30'000};
};
