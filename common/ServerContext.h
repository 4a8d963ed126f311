#pragma once
// The desktop program's process-wide record of the local service's port and
// the session token.
#include <atomic>
#include <string>

struct ServerContext {
    // The service's local HTTPS and WebSocket port. Read and written whole by
    // several threads at once (the desktop's UI, start-up and reconnect threads).
    std::atomic<int> port{8400};
    // UTF-8; written without a lock at start and when renewed.
    std::string token;
};
// Exists before the entry point runs.
extern ServerContext serverContext;
