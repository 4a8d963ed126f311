#pragma once
// What the desktop program and the service agree on over the local API, in
// one place of the desktop program: the status socket's path, the session
// cookie's name and the topics of the status socket.
#include <array>

namespace desktop {

inline constexpr const char* statusSocketPath = "/api/app/quon/veskvpn/ws/status";
inline constexpr const char* kSessionCookieName = "QuonSessionID";

// Pushed by the service to the desktop program.
inline constexpr const char* kSetLanguageTopic = "/topic/vpn/setLanguage";
inline constexpr const char* kInstallTopic = "/topic/vpn/install";
inline constexpr const char* kOpenUrlTopic = "/topic/vpn/open/url";
inline constexpr const char* kOpenFolderTopic = "/topic/vpn/open/folder";
inline constexpr const char* kWinToastTopic = "/topic/vpn/winToast";
// The desktop program's goodbye, and the service's answer to it.
inline constexpr const char* kCloseTopic = "close";

// The topics the service link subscribes to, in the order of sending.
inline constexpr std::array<const char*, 5> kServiceLinkTopics = {kSetLanguageTopic, kInstallTopic, kOpenUrlTopic,
                                                                  kOpenFolderTopic, kWinToastTopic};

}  // namespace desktop
