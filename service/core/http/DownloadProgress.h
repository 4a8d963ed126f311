#pragma once
// Where the installer download's progress messages go: a sink the download's
// caller hands in (the service's points at the WebSocket hub). Without one
// each message is logged at debug level and dropped.
#include <functional>
#include <string>

#include "common/LocalApi.h"

// Receives the topic and the compact JSON text of one progress message.
using DownloadProgressSink = std::function<void(const std::string& topic, const std::string& jsonText)>;

// Hands one message on kDownloadProgressTopic to `sink`, on the calling thread.
void publishDownloadProgress(const DownloadProgressSink& sink, const std::string& jsonText);

