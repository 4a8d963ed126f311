#pragma once
// cpp-httplib servers on 127.0.0.1 (port chosen by the system) for the HTTP
// client tests: plain or TLS with a leaf of a test CA, each request's headers
// recorded.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/TestCa.h"

class LoopbackHttp {
public:
    // Plain HTTP.
    LoopbackHttp() : server_(std::make_unique<httplib::Server>()) { start(); }
    // TLS with `leaf`, whose files are written into `folder` as <stem>.crt/.key.
    LoopbackHttp(const testca::Leaf& leaf, const std::filesystem::path& folder, const std::string& stem) {
        auto [crt, key] = leaf.writeFiles(folder, stem);
        server_ = std::make_unique<httplib::SSLServer>(crt.c_str(), key.c_str());
        tls_ = true;
        start();
    }
    ~LoopbackHttp() {
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    httplib::Server& server() { return *server_; }
    int port() const { return port_; }
    // "http(s)://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Headers of the requests seen so far, oldest first.
    std::vector<httplib::Headers> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void start() {
        if (!server_->is_valid()) throw std::runtime_error("test server not valid");
        server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req.headers);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test server bind");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<httplib::Headers> requests_;
};
