#pragma once
// The desktop program's session with the service: the port of its local HTTPS
// and WebSocket server and the session token the page's cookie carries. The
// UI thread and the service link's start-up and reconnect threads read and
// write it at once, so both live behind one lock.
#include <mutex>
#include <string>

namespace desktop {

class ServerContext {
public:
    // The port until a valid "service.port" has been read.
    static constexpr int kDefaultPort = 8400;

    int port() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return port_;
    }
    void setPort(int port) {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = port;
    }
    // UTF-8; empty while the client database holds none.
    std::string token() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return token_;
    }
    void setToken(std::string token) {
        std::lock_guard<std::mutex> lock(mutex_);
        token_ = std::move(token);
    }

private:
    mutable std::mutex mutex_;
    int port_ = kDefaultPort;
    std::string token_;
};

}  // namespace desktop
