#include "shell/ArdWebsocketManager.h"

#include <sys/stat.h>

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/ClientLogger.h"
#include "common/InstallerPath.h"
#include "common/LanguageConfig.h"
#include "common/SafeFormat.h"
#include "common/WssClient.h"
#include "platform/Process.h"
#include "shell/LanguageIni.h"
#include "shell/LocalSettings.h"
#include "shell/ServerContext.h"

namespace desktop {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOpenFrame = "o";
constexpr auto kRetryWait = 3s;
constexpr auto kReconnectDelay = 500ms;
constexpr auto kCloseWait = 5s;
constexpr int kAttempts = 3;

// A request of the link: {"method":M,"topic":T}, members in this order.
std::string request(const std::string& method, const std::string& topic) {
    return R"({"method":)" + json(method).dump() + R"(,"topic":)" + json(topic).dump() + "}";
}

// Whether a "close" answer's errcode is 0: a boolean, an integer or a
// floating-point number (truncated); anything else is not an answer.
bool isZeroErrcode(const json& value) {
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number_integer()) return value == 0;
    if (value.is_number_float()) return std::trunc(value.get<double>()) == 0.0;
    throw std::runtime_error("errcode is not a number");
}

// A real folder (not a link) at `path`.
bool isRealFolder(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRealFile(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool SteadyLinkClock::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                              std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    return cv.wait_for(lock, timeout, done);
}

ArdWebsocketManager::ArdWebsocketManager(ServerContext& session, ClientLogger& log, LanguageConfig& language,
                                         ServiceLinkOptions options)
    : session_(session),
      log_(log),
      language_(language),
      options_(std::move(options)),
      folder_(options_.programFolder.empty() ? programFolder() : options_.programFolder),
      port_(std::to_string(session.port())),
      clock_(options_.clock ? options_.clock : std::make_shared<SteadyLinkClock>()),
      toasts_(options_.toasts ? options_.toasts : std::make_shared<NotifyToastPresenter>()) {}

ArdWebsocketManager::~ArdWebsocketManager() {
    stop();
    std::lock_guard<std::mutex> lock(clientMutex_);
    client_.reset();
}

void ArdWebsocketManager::log(int level, const std::string& text) const { log_.log(level, "[WebSocket] " + text); }

std::shared_ptr<WssClient> ArdWebsocketManager::currentClient() const {
    std::lock_guard<std::mutex> lock(clientMutex_);
    return client_;
}

std::shared_ptr<LinkWindow> ArdWebsocketManager::currentWindow() const {
    std::lock_guard<std::mutex> lock(clientMutex_);
    return window_;
}

void ArdWebsocketManager::setWindow(std::shared_ptr<LinkWindow> window) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    window_ = std::move(window);
}

std::string ArdWebsocketManager::sessionToken() const {
    return options_.sessionToken ? options_.sessionToken() : session_.token();
}

bool ArdWebsocketManager::start() {
    {
        // The token the window's page was given before the link starts.
        std::lock_guard<std::mutex> attemptLock(attemptMutex_);
        viewToken_ = session_.token();
    }
    WssClientOptions clientOptions;
    clientOptions.serverCertFile = options_.serverCertFile;
    clientOptions.connectTimeout = options_.connectTimeout;
    clientOptions.logger = &log_;
    auto client = std::make_shared<WssClient>(host_, port_, path_, sslEnabled_, clientOptions);
    client->setMessageHandler([this](const std::string& text) { onMessage(text); });
    client->setConnectionHandler([this](bool up) {
        if (up || stopping_) return;
        log(ClientLogger::Error, "WebSocket connection lost, triggering async reconnect.");
        reconnectAsync();
    });
    std::shared_ptr<WssClient> previous;
    {
        std::lock_guard<std::mutex> attemptLock(attemptMutex_);
        std::lock_guard<std::mutex> lock(clientMutex_);
        previous = std::move(client_);
        client_ = client;
    }
    previous.reset();  // an earlier client closes here, outside the locks

    if (connectWithRetry(kAttempts)) {
        log(ClientLogger::Info, "ArdWebsocketManager started successfully.");
        return true;
    }
    log(ClientLogger::Error, "Failed to connect to WebSocket server, startup failed.");
    return false;
}

bool ArdWebsocketManager::connectWithRetry(int attempts) {
    if (!currentClient()) return false;
    for (int n = 1; n <= attempts && !stopping_; ++n) {
        if (attempt(n, attempts)) return true;
        if (!pause(kRetryWait)) return false;  // also after the last attempt; false: stopping
    }
    return false;
}

// One attempt; the caller waits after a failure.
bool ArdWebsocketManager::attempt(int n, int attempts) {
    std::lock_guard<std::mutex> attemptLock(attemptMutex_);
    if (stopping_) return false;
    auto client = currentClient();
    if (!client) return false;
    try {
        const int before = session_.port();
        readServicePort(folder_, session_, log_);
        const int port = session_.port();
        client->setPort(std::to_string(port));
        const std::string token = sessionToken();
        if (!token.empty()) client->setHeaders({{"Cookie", std::string(kSessionCookieName) + "=" + token}});
        log(ClientLogger::Info, safeFormat("Attempting to connect to WebSocket server.... {}", port));
        if (!client->connect()) {
            log(ClientLogger::Info, safeFormat("WebSocket connection failed, attempting reconnect ({}/{}).", n, attempts));
            return false;
        }
        log(ClientLogger::Info, "WebSocket connection successful.");
        for (const char* topic : kServiceLinkTopics) subscribeTopic(topic);
        // A service on another port, or one whose token the page does not carry
        // (the database was missing when the program started, or the token was
        // renewed), needs the page loaded again with the session it has now.
        if (auto window = currentWindow(); window && window->hasWebView() && (port != before || token != viewToken_)) {
            viewToken_ = token;
            window->servicePortChanged();
        }
        return true;
    } catch (const std::exception& e) {
        log(ClientLogger::Error, safeFormat("WebSocket connection exception: {} ({}/{}).", e.what(), n, attempts));
        return false;
    }
}

void ArdWebsocketManager::subscribeTopic(const std::string& topic) {
    // Not sent: the link is down, and its loss brings a reconnect that subscribes again.
    static_cast<void>(send(request("subscribe", topic)));
}

bool ArdWebsocketManager::send(const std::string& text) {
    log(ClientLogger::Info, safeFormat("Send WebSocket message: {}.", text));
    auto client = currentClient();
    return client ? client->send(text) : false;
}

bool ArdWebsocketManager::pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(waitMutex_);
    return !clock_->waitFor(waitCondition_, lock, d, [this] { return stopping_.load(); });
}

void ArdWebsocketManager::reconnectAsync() {
    std::lock_guard<std::mutex> lock(reconnectMutex_);
    if (stopping_ || reconnecting_) return;
    reconnecting_ = true;
    // The earlier thread cleared reconnecting as its last step: it is ending.
    if (reconnectThread_.joinable()) reconnectThread_.join();
    reconnectThread_ = std::thread([this] { reconnect(kAttempts); });
}

void ArdWebsocketManager::reconnect(int attempts) {
    // A pause that ends early means stopping: no attempt follows.
    bool waited = pause(kReconnectDelay);
    for (int n = 1; waited && n <= attempts && !stopping_; ++n) {
        log(ClientLogger::Info, safeFormat("Reconnect attempt {}/{}", n, attempts));
        if (connectWithRetry(1)) {
            log(ClientLogger::Info, "Reconnection successful");
            reconnecting_ = false;
            return;
        }
        waited = pause(kRetryWait);
    }
    if (!stopping_) log(ClientLogger::Error, "All reconnect attempts failed");
    reconnecting_ = false;
}

void ArdWebsocketManager::stop() {
    std::thread thread;
    {
        // Under the reconnect mutex: no reconnect thread starts after this.
        std::lock_guard<std::mutex> lock(reconnectMutex_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
        thread = std::move(reconnectThread_);
    }
    {
        std::lock_guard<std::mutex> lock(waitMutex_);
    }
    waitCondition_.notify_all();
    if (thread.joinable()) thread.join();
    {
        // After any attempt in progress, so no link comes up behind the close.
        std::lock_guard<std::mutex> attemptLock(attemptMutex_);
        if (auto client = currentClient()) client->close();
    }
    log(ClientLogger::Info, "ArdWebsocketManager has stopped.");
}

bool ArdWebsocketManager::sendCloseAndWait() {
    {
        std::lock_guard<std::mutex> lock(closeMutex_);
        closeAcknowledged_ = false;
    }
    // Sent without the close mutex: the I/O thread, which performs the write,
    // may be waiting for it in onMessage.
    // Not sent (no link): the wait below runs out as the service's silence would.
    static_cast<void>(send(request("message", kCloseTopic)));
    log(ClientLogger::Info, "Sent close message, waiting for 'close' reply with errcode=0...");
    std::unique_lock<std::mutex> lock(closeMutex_);
    const bool acknowledged = clock_->waitFor(closeCondition_, lock, kCloseWait, [this] { return closeAcknowledged_; });
    if (!acknowledged) log(ClientLogger::Warning, "Timeout waiting for 'close' reply with errcode=0.");
    return acknowledged;
}

void ArdWebsocketManager::onMessage(const std::string& text) {
    log(ClientLogger::Info, safeFormat("Received WebSocket message: {}.", text));
    // The service's greeting on a new link.
    if (text == kOpenFrame) return;
    try {
        const json message = json::parse(text);
        // A reply to a subscription: no topic, an errorCode (0 when it worked).
        if (message.is_object() && !message.contains("topic") && message.contains("errorCode")) {
            if (message.at("errorCode") != 0)
                log(ClientLogger::Error, safeFormat("Request refused by the service: {}", text));
            return;
        }
        const std::string topic = message.at("topic").get<std::string>();
        const bool hasData = message.contains("data");
        if (topic == kCloseTopic) {
            if (hasData && isZeroErrcode(message.at("data").at("errcode"))) {
                std::lock_guard<std::mutex> lock(closeMutex_);
                closeAcknowledged_ = true;
                closeCondition_.notify_one();
            }
        } else if (topic == kSetLanguageTopic) {
            if (hasData) followLanguage(message.at("data").get<std::string>());
        } else if (topic == kInstallTopic) {
            handOverInstaller(message.at("data").get<std::string>());
        } else if (topic == kOpenFolderTopic) {
            const std::string folder = message.at("data").get<std::string>();
            // A relative name (the licence button sends "license") is a folder
            // of the program folder, as the service's working folder it is.
            std::filesystem::path target = folder;
            if (target.is_relative()) {
                target = platform::folderInside(folder_, folder).value_or(std::filesystem::path());
            }
            if (!platform::openFolder(target, options_.opener))
                log(ClientLogger::Warning,
                    safeFormat("Folder not opened (an existing folder by its full path, or inside the program folder): {}",
                               folder));
        } else if (topic == kOpenUrlTopic) {
            const std::string address = message.at("data").get<std::string>();
            if (!platform::openAddress(address, options_.opener))
                log(ClientLogger::Warning, safeFormat("Address not opened (http and https only): {}", address));
        } else if (topic == kWinToastTopic) {
            showToast(message.at("data").get<std::string>());
        }
    } catch (const std::exception& e) {
        log(ClientLogger::Error, safeFormat("Failed to parse message: {}", e.what()));
    }
}

void ArdWebsocketManager::followLanguage(const std::string& dataText) {
    const std::string code = json::parse(dataText).at("language").get<std::string>();
    // A file that cannot be written is said by the writer; this run follows the push all the same.
    static_cast<void>(writeLanguageIni(language_.lcidForCode(code), options_.roamingAppData));
    language_.setCurrentLanguage(code);
}

void ArdWebsocketManager::handOverInstaller(const std::string& path) {
    // Only the service's own download spot: no other path, no link on the way.
    const std::filesystem::path& folder = folder_;
    const std::filesystem::path files = folder / "files";
    const std::filesystem::path temp = files / installerFolderName;
    const std::filesystem::path installer = temp / installerFileName;
    if (path != installerRelativePath || !isRealFolder(files) || !isRealFolder(temp) || !isRealFile(installer)) {
        log(ClientLogger::Error, safeFormat("Installer refused: {}", path));
        return;
    }
    bool started;
    if (options_.startInstaller) {
        started = options_.startInstaller(installer, folder);
    } else {
        platform::SpawnOptions spawn;
        spawn.workingDirectory = folder.string();
        spawn.newSession = true;  // it outlives this program, which it replaces
        started = platform::spawnDetached(installer.string(), {}, spawn).has_value();
    }
    if (!started) {
        log(ClientLogger::Error, safeFormat("Installer could not be started: {}", installer.string()));
        return;
    }
    log(ClientLogger::Info, safeFormat("Installer started: {}", installer.string()));
    if (auto window = currentWindow()) window->close();
}

void ArdWebsocketManager::showToast(const std::string& dataText) {
    const json toast = json::parse(dataText);
    const std::string title = toast.at("title").get<std::string>();
    const std::string message = toast.at("message").get<std::string>();
    const std::string imagePath = toast.at("imagePath").get<std::string>();
    // A toast the notification server did not take is reported by the presenter's handler.
    static_cast<void>(toasts_->showToast(title, message, imagePath));
}

}  // namespace desktop
