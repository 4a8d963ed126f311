#pragma once
// The local API's WebSocket paths and hub topics: what the service serves and
// publishes, the desktop program listens to and the peer agent links to.

// The session cookie every request but the web application's own files carries.
inline constexpr const char* kSessionCookieName = "QuonSessionID";

// WebSocket paths of the service's local servers.
inline constexpr const char* kWebAppSocketPath = "/websocket";
inline constexpr const char* kDesktopSocketPath = "/api/app/quon/veskvpn/ws/status";
// Admits only the peer agent (see common/PeerLink.h for its secret).
inline constexpr const char* kPeerLinkSocketPath = "/api/app/quon/veskvpn/p2p/websocket";

// The hub's own.
inline constexpr const char* kHeartbeatTopic = "/topic/heart-beat";
// Topics of requests to the peer agent begin with this.
inline constexpr const char* kPeerTopicPrefix = "/topic/p2p/";
inline constexpr const char* kP2PConnectTopic = "/topic/p2p/vpn/connect";
inline constexpr const char* kP2PDisconnectTopic = "/topic/p2p/vpn/disconnect";

// Published by the service to the web application and the desktop program.
inline constexpr const char* kStatusChangeTopic = "/topic/vpn/vpnConnectionStatusChange";
inline constexpr const char* kWinToastTopic = "/topic/vpn/winToast";
inline constexpr const char* kOpenFolderTopic = "/topic/vpn/open/folder";
inline constexpr const char* kOpenUrlTopic = "/topic/vpn/open/url";
inline constexpr const char* kVpnSpeedTopic = "/topic/vpn/speed";
inline constexpr const char* kInstallTopic = "/topic/vpn/install";
inline constexpr const char* kDownloadProgressTopic = "/topic/vpn/download/progress";

// Topics the service answers.
inline constexpr const char* kSetCookieTopic = "/topic/vpn/setCookie";
inline constexpr const char* kSetLanguageTopic = "/topic/vpn/setLanguage";
inline constexpr const char* kGetLanguageTopic = "/topic/vpn/getLanguage";
// The desktop program's goodbye, and the service's answer to it.
inline constexpr const char* kCloseTopic = "close";
