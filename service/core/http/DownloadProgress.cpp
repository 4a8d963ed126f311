#include "service/core/http/DownloadProgress.h"

#include <mutex>

#include "service/core/log/Logging.h"

void publishDownloadProgress(const DownloadProgressSink& sink, const std::string& jsonText) {
    if (sink) {
        sink(kDownloadProgressTopic, jsonText);
    } else {
        QLOG_DEBUG << "[HTTP] download progress (no receiver): " << jsonText;
    }
}

// Transitional: the service runtime will hand the sink to the download.
namespace {

std::mutex g_sinkMutex;
DownloadProgressSink g_sink;

}  // namespace

void setDownloadProgressSink(DownloadProgressSink sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
}

void publishDownloadProgress(const std::string& jsonText) {
    DownloadProgressSink sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = g_sink;
    }
    // Called outside our lock: the hub takes its own mutex for the send.
    publishDownloadProgress(sink, jsonText);
}
