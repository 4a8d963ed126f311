/*
 * Hands each download progress message to the caller's sink, or logs it at debug level when none
 * was given.
 */
#include "service/core/http/DownloadProgress.h"

#include "service/core/log/Logging.h"

void publishDownloadProgress(const DownloadProgressSink& sink, const std::string& jsonText) {
    // Calling an empty std::function would throw bad_function_call, so the sink is tested first.
    if (sink) {
        sink(kDownloadProgressTopic, jsonText);
    } else {
        QLOG_DEBUG << "[HTTP] download progress (no receiver): " << jsonText;
    }
}

