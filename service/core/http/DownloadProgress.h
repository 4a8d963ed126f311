#pragma once
// Where the installer download's progress messages go. The service points the
// sink at the WebSocket hub; until then (and in programs without a hub) each
// message is logged at debug level and dropped.
#include <functional>
#include <string>

inline constexpr const char* kDownloadProgressTopic = "/topic/vpn/download/progress";

// Receives the topic and the compact JSON text of one progress message.
using DownloadProgressSink = std::function<void(const std::string& topic, const std::string& jsonText)>;

// Installs the sink; an empty function restores the default (log and drop).
void setDownloadProgressSink(DownloadProgressSink sink);

// Hands one message on kDownloadProgressTopic to the sink, on the calling thread.
void publishDownloadProgress(const std::string& jsonText);
