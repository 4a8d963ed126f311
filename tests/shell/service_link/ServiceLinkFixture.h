#pragma once
// Stand-ins around the service link: a clock whose waits the test ends, the
// window and toast interfaces as recorders, and a link set up on a private
// program folder with a log, a language and a session of its own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ClientLogger.h"
#include "common/LanguageConfig.h"
#include "shell/ArdWebsocketManager.h"
#include "shell/ServerContext.h"
#include "test_support/TempDir.h"
#include "test_support/LoopbackPort.h"
#include "test_support/WaitUntil.h"

namespace linktest {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Records every wait. With `autoElapse` a wait times out at once (unless its
// condition already holds); otherwise it lasts until its condition holds or the
// test calls elapse(). `onWait` runs as a wait begins.
class FakeLinkClock : public desktop::LinkClock {
public:
    explicit FakeLinkClock(bool autoElapse) : autoElapse_(autoElapse) {}

    std::function<void(milliseconds duration, size_t index)> onWait;

    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, milliseconds timeout,
                 const std::function<bool()>& done) override {
        size_t index;
        {
            std::lock_guard<std::mutex> g(mutex_);
            index = waits_.size();
            waits_.push_back(timeout);
            ++active_;
        }
        if (onWait) onWait(timeout, index);
        // A safety bound, so a broken test ends instead of hanging.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        bool result = false;
        while (true) {
            if (done()) {
                result = true;
                break;
            }
            {
                std::lock_guard<std::mutex> g(mutex_);
                if (autoElapse_ || index < elapsedBelow_) break;
            }
            if (std::chrono::steady_clock::now() > limit) break;
            cv.wait_for(lock, 2ms);
        }
        std::lock_guard<std::mutex> g(mutex_);
        --active_;
        return result;
    }

    // The waits in progress time out.
    void elapse() {
        std::lock_guard<std::mutex> g(mutex_);
        elapsedBelow_ = waits_.size();
    }
    std::vector<milliseconds> waits() const {
        std::lock_guard<std::mutex> g(mutex_);
        return waits_;
    }
    // Waits (bounded) until wait number `count` (from 1) has begun and is in progress.
    bool waitUntilWaiting(size_t count) const {
        return waitUntil(
            [&] {
                std::lock_guard<std::mutex> g(mutex_);
                return waits_.size() >= count && active_ > 0;
            },
            10s, 5ms);
    }

private:
    const bool autoElapse_;
    mutable std::mutex mutex_;
    std::vector<milliseconds> waits_;
    size_t elapsedBelow_ = 0;
    int active_ = 0;
};

class RecordingWindow : public desktop::LinkWindow {
public:
    explicit RecordingWindow(bool webView) : webView_(webView) {}
    bool hasWebView() const override { return webView_; }
    void servicePortChanged() override { ++portChanges; }
    void close() override { ++closes; }
    std::atomic<int> portChanges{0};
    std::atomic<int> closes{0};

private:
    const bool webView_;
};

struct Toast {
    std::string title, message, imagePath;
    bool operator==(const Toast&) const = default;
};

class RecordingToasts : public desktop::ToastPresenter {
public:
    bool showToast(const std::string& title, const std::string& message, const std::string& imagePath) override {
        std::lock_guard<std::mutex> g(mutex);
        shown.push_back({title, message, imagePath});
        return true;
    }
    std::vector<Toast> all() {
        std::lock_guard<std::mutex> g(mutex);
        return shown;
    }
    std::mutex mutex;
    std::vector<Toast> shown;
};

// Program starts asked for (opener and installer), as "program arg...".
class StartRecorder {
public:
    void add(std::string line) {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A program folder, a log, a language, a session and recorders for one link.
struct LinkBench {
    TempDir dir;
    ClientLogger logger{dir.path() / "logs", ClientLogger::kDefaultMaxBytes, ClientLogger::Debug};
    LanguageConfig language;
    desktop::ServerContext session;
    std::shared_ptr<RecordingToasts> toasts = std::make_shared<RecordingToasts>();
    StartRecorder opened;
    StartRecorder installers;

    LinkBench() {
        logger.init();
        language.init();
    }

    std::filesystem::path folder() const { return dir.path(); }
    std::filesystem::path roaming() const { return dir.path() / "config"; }
    std::filesystem::path languageIni() const { return roaming() / "Ardenta" / "Quon" / "Language.ini"; }
    void writePort(int port) const { std::ofstream(dir.path() / "service.port") << port; }
    std::string log() const { return readWholeFile(logger.currentPath()); }
    size_t count(const std::string& text) const {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        return n;
    }

    desktop::ServiceLinkOptions options(std::shared_ptr<desktop::LinkClock> clock, const std::filesystem::path& cert,
                                        std::function<std::string()> token) {
        desktop::ServiceLinkOptions o;
        o.programFolder = folder();
        o.serverCertFile = cert;
        o.roamingAppData = roaming();
        o.sessionToken = std::move(token);
        o.clock = std::move(clock);
        o.toasts = toasts;
        o.opener = [this](const std::string& program, const std::vector<std::string>& args) {
            std::string line = program;
            for (const auto& a : args) line += " " + a;
            opened.add(line);
            return true;
        };
        o.startInstaller = [this](const std::filesystem::path& program, const std::filesystem::path& in) {
            installers.add(program.string() + " in " + in.string());
            return true;
        };
        o.connectTimeout = 5s;
        return o;
    }

    // A link on this bench's session, log and language.
    std::unique_ptr<desktop::ArdWebsocketManager> link(desktop::ServiceLinkOptions o) {
        return std::make_unique<desktop::ArdWebsocketManager>(session, logger, language, std::move(o));
    }
};

template <typename Pred>
bool eventuallyTrue(Pred pred, std::chrono::seconds limit = 15s) {
    return waitUntil(std::move(pred), limit, 10ms);
}

}  // namespace linktest
