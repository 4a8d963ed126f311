#include "setup/install/DesktopRuntimePackages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/KnownFolders.h"
#include "platform/ProcessTable.h"
#include "setup/common/SetupContext.h"
#include "setup/install/InstallHost.h"
#include "setup/install/RuntimeLists.h"
#include "setup/install/SetupCommands.h"

namespace {


bool succeeded(const platform::RunResult& r) { return r.started && !r.timedOut && !r.stopped && r.exitCode == 0; }

// apt's machine-readable status shown as the step's progress between `from`
// and `to`.
std::function<void(const std::string&)> showAptStatus(InstallStatus& shown, const char* kind, int from, int to) {
    return [&shown, kind = std::string(kind), from, to](const std::string& line) {
        auto status = ParseAptStatus(kind, line);
        if (!status) return;
        const int progress = from + static_cast<int>(status->first * (to - from) / 100);
        shown.Set(progress < to ? progress : to - 1, status->second);
    };
}

// Installs `packages`; with `again` some of them are installed already and
// named with their version ("name=version"): installed again as they are,
// which "--no-upgrade" would skip.
std::vector<std::string> aptInstall(const std::vector<std::string>& packages, std::chrono::seconds lockWait,
                                    bool downloadOnly, bool again) {
    std::vector<std::string> argv = {"apt-get", "install", "-y", "-q", "--no-install-recommends"};
    argv.push_back(again ? "--reinstall" : "--no-upgrade");
    argv.insert(argv.end(), {"-o", "APT::Status-Fd=1", "-o",
                             "DPkg::Lock::Timeout=" + std::to_string(lockWait.count())});
    if (downloadOnly) {
        argv.push_back("--download-only");
    } else {
        // Configuration files the user changed stay as they are, unasked.
        argv.insert(argv.end(), {"-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"});
    }
    argv.push_back("--");
    argv.insert(argv.end(), packages.begin(), packages.end());
    return argv;
}

std::optional<std::string> resourceText(const std::shared_ptr<const ResourceModule>& module, uint16_t id) {
    if (!module) return std::nullopt;
    auto bytes = module->Find(id, ResourceType::SetupFiles, 0);
    if (!bytes || !bytes->data) return std::nullopt;
    return std::string(static_cast<const char*>(bytes->data), bytes->size);
}

// An executable regular file of that name in a system program folder.
bool programFound(const std::string& name) {
    for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Whether `pid` is this process or one of its descendants.
bool startedHere(pid_t pid) {
    const pid_t self = ::getpid();
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == self) return true;
        auto parent = platform::parentProcess(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return false;
}

// Shows the wait for another program's lock while a command runs: a look
// every poll period; the text it replaced comes back once the lock is free
// (unless apt has shown something else meanwhile).
class LockWatch {
public:
    LockWatch(SetupHost& host, InstallStatus& status) : host_(host), status_(status), thread_([this] { run(); }) {}
    ~LockWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    void run() {
        const std::chrono::milliseconds poll = host_.PackageLockPoll();
        std::unique_lock<std::mutex> lock(mutex_);
        std::string replaced;
        bool showing = false;
        while (!cv_.wait_for(lock, poll, [this] { return done_; })) {
            const bool held = ForeignPackageLockHolder(host_).has_value();
            if (held && !showing) {
                replaced = status_.Status();
                status_.SetStatus(kPackageManagerWaitText);
                showing = true;
            } else if (!held && showing) {
                if (status_.Status() == kPackageManagerWaitText) status_.SetStatus(replaced);
                showing = false;
            }
        }
    }

    SetupHost& host_;
    InstallStatus& status_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

platform::RunResult runApt(SetupContext& ctx, const std::vector<std::string>& argv,
                           const std::function<void(const std::string&)>& onLine) {
    LockWatch watch(ctx.Host(), ctx.Signals.Status);
    return RunSetupCommandLines(ctx.Host(), ctx.Signals, argv, kPackageCommandTimeout, onLine);
}

}  // namespace

std::vector<std::string> RuntimePackages(const std::shared_ptr<const ResourceModule>& resources) {
    std::vector<std::string> packages;
    if (auto text = resourceText(resources, kRuntimePackagesId)) packages = ParsePackageList(*text);
    if (packages.empty()) packages.push_back(kWebViewPackage);
    return packages;
}

std::vector<std::pair<std::string, std::string>> RuntimeItems(const std::shared_ptr<const ResourceModule>& resources) {
    auto text = resourceText(resources, kRuntimeItemsId);
    return text ? ParseRuntimeItems(*text) : std::vector<std::pair<std::string, std::string>>{};
}

std::vector<std::string> MissingRuntimePackages(SetupContext& ctx) {
    const std::vector<std::string> packages = RuntimePackages(ctx.Resources);
    std::vector<std::string> argv = {"dpkg-query", "-W", "-f=${binary:Package} ${db:Status-Status}\\n", "--"};
    argv.insert(argv.end(), packages.begin(), packages.end());
    // dpkg-query ends with 1 when a name is unknown to it; its lines still count.
    auto result = RunSetupCommand(ctx.Host(), ctx.Signals, argv, std::chrono::minutes(1));
    const std::set<std::string> installed = ParseInstalledPackages(result.started ? result.out : std::string());
    std::vector<std::string> missing;
    for (const auto& p : packages)
        if (!installed.count(p)) missing.push_back(p);
    return missing;
}

std::vector<std::pair<std::string, std::string>> LibraryCache(SetupContext& ctx) {
    std::vector<std::pair<std::string, std::string>> cache;
    std::string tool;
    for (const char* path : {"/usr/sbin/ldconfig", "/sbin/ldconfig"})
        if (::access(path, X_OK) == 0) {
            tool = path;
            break;
        }
    if (tool.empty()) return cache;
    auto result = RunSetupCommand(ctx.Host(), ctx.Signals, {tool, "-p"}, std::chrono::minutes(1));
    return result.started ? ParseLibraryCache(result.out) : cache;
}

bool RuntimeItemLoads(SetupContext& ctx, const std::string& item,
                      const std::vector<std::pair<std::string, std::string>>& libraries) {
    if (item.find(".so") == std::string::npos) return programFound(item);
    auto it = std::find_if(libraries.begin(), libraries.end(), [&](const auto& l) { return l.first == item; });
    if (it == libraries.end()) return false;
    struct stat st {};
    if (::stat(it->second.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // The loader reads the library and looks for everything it needs.
    auto result = RunSetupCommand(ctx.Host(), ctx.Signals, {"ldd", it->second}, std::chrono::minutes(1));
    return succeeded(result) && result.out.find("not found") == std::string::npos;
}

std::vector<bool> RuntimeItemsLoad(SetupContext& ctx, const std::vector<std::string>& items) {
    std::vector<bool> loads(items.size(), false);
    if (items.empty()) return loads;
    // Each look starts the loader on its own: a few at a time.
    const auto libraries = LibraryCache(ctx);
    const size_t parallel = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    for (size_t from = 0; from < items.size(); from += parallel) {
        std::vector<std::future<bool>> looks;
        const size_t to = std::min(items.size(), from + parallel);
        for (size_t i = from; i < to; ++i)
            looks.push_back(
                std::async(std::launch::async, [&, i] { return RuntimeItemLoads(ctx, items[i], libraries); }));
        for (size_t i = from; i < to; ++i) loads[i] = looks[i - from].get();
    }
    return loads;
}

std::vector<std::string> BrokenRuntimePackages(InstallHost& host, SetupContext& ctx,
                                               const std::vector<std::string>& missing) {
    std::vector<std::string> packages, items;
    for (auto& [package, item] : RuntimeItems(ctx.Resources)) {
        if (std::find(missing.begin(), missing.end(), package) != missing.end()) continue;
        packages.push_back(package);
        items.push_back(item);
    }
    const std::vector<bool> loads = host.RuntimeItemsLoad(ctx, items);
    std::set<std::string> broken;
    for (size_t i = 0; i < items.size() && i < loads.size(); ++i)
        if (!loads[i]) broken.insert(packages[i]);
    std::vector<std::string> out;
    for (const auto& p : RuntimePackages(ctx.Resources))
        if (broken.count(p)) out.push_back(p);
    return out;
}

bool IsWebView2Installed(InstallHost& host, SetupContext& ctx) {
    const auto missing = MissingRuntimePackages(ctx);
    return missing.empty() && BrokenRuntimePackages(host, ctx, missing).empty();
}

std::vector<std::string> PackageLockFiles(SetupHost& host) { return host.PackageLockFiles(); }

std::optional<pid_t> ForeignPackageLockHolder(SetupHost& host) {
    for (const std::string& file : PackageLockFiles(host)) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct flock query {};
        query.l_type = F_WRLCK;
        query.l_whence = SEEK_SET;
        const bool held = ::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
        ::close(fd);
        if (!held) continue;
        const pid_t holder = query.l_pid > 0 ? query.l_pid : 0;
        if (holder == 0 || !startedHere(holder)) return holder;
    }
    return std::nullopt;
}

bool PackageManagerInterrupted(SetupContext& ctx) {
    const std::string folder = ctx.Host().DpkgFolder();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder + "/updates", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) return true;
    }
    auto audit = RunSetupCommand(ctx.Host(), ctx.Signals, {"dpkg", "--audit"}, std::chrono::minutes(1));
    return audit.started && audit.out.find_first_not_of(" \t\r\n") != std::string::npos;
}

std::chrono::seconds PackageLockWait(SetupHost& host) {
    if (auto wait = host.PackageLockWait()) return *wait;
    if (platform::testRoot()) {
        if (const char* text = std::getenv(kPackageLockWaitVariable)) {
            char* end = nullptr;
            const long seconds = std::strtol(text, &end, 10);
            if (end && *end == '\0' && seconds > 0 && seconds <= kPackageLockWait.count())
                return std::chrono::seconds(seconds);
        }
    }
    return kPackageLockWait;
}

namespace {

// The packages apt installs: the missing ones, and the damaged ones again in
// the version they have.
std::vector<std::string> wantedPackages(SetupContext& ctx, const std::vector<std::string>& missing,
                                        const std::vector<std::string>& broken) {
    std::vector<std::string> wanted = missing;
    wanted.insert(wanted.end(), broken.begin(), broken.end());
    if (broken.empty()) return wanted;
    std::vector<std::string> argv = {"dpkg-query", "-W", "-f=${binary:Package} ${Version}\\n", "--"};
    argv.insert(argv.end(), broken.begin(), broken.end());
    auto versions = RunSetupCommand(ctx.Host(), ctx.Signals, argv, std::chrono::minutes(1));
    for (const auto& [name, version] : ParsePackageVersions(versions.started ? versions.out : std::string())) {
        auto it = std::find(wanted.begin() + static_cast<long>(missing.size()), wanted.end(), name);
        if (it != wanted.end()) *it = name + "=" + version;
    }
    return wanted;
}

// How a failed step of the runtime is told: its kind to the page, its text
// to the status, and a page that may help opened as the user.
class RuntimeStepFailure {
public:
    RuntimeStepFailure(SetupContext& ctx, const PageMessageSender& page) : ctx_(ctx), page_(page) {}

    // A failed apt command at `progress`: another program holding apt's
    // locks or an interrupted package manager says so; else `kind`, `text`
    // and the help page.
    void Command(int progress, int kind, const char* text) const {
        if (busy(progress) || interrupted(progress)) return;
        Step(progress, kind, text, kWebViewHelpPage);
    }
    void Step(int progress, int kind, const char* text, const char* helpPage) const {
        send(kind);
        ctx_.Signals.Status.Set(progress, text);
        if (!OpenPageAsUser(ctx_.Host(), ctx_.ChangedEnvironment, helpPage))
            std::fprintf(stderr, "Install: the page %s could not be opened\n", helpPage);
    }

private:
    void send(int kind) const {
        if (page_) page_(kInstallErrorMessage, static_cast<std::uintptr_t>(kind), 0);
    }
    // A command that failed while another program holds apt's locks: apt
    // waited for it in vain. Not a network fault, and no help page helps.
    bool busy(int progress) const {
        if (!ForeignPackageLockHolder(ctx_.Host())) return false;
        send(kErrorPackageManagerBusy);
        ctx_.Signals.Status.Set(progress, kPackageManagerBusyText);
        return true;
    }
    // Nor is a package manager someone left interrupted: apt refuses to
    // work until it is mended, which only the machine's administrator does.
    bool interrupted(int progress) const {
        if (!PackageManagerInterrupted(ctx_)) return false;
        send(kErrorPackageManagerInterrupted);
        ctx_.Signals.Status.Set(progress, kPackageManagerInterruptedText);
        return true;
    }

    SetupContext& ctx_;
    const PageMessageSender& page_;
};

// After a confirmed cancel: no verdict, even from a command that ran on to
// its end.
bool cancelled(const SetupContext& ctx, const platform::RunResult& r) { return r.stopped || ctx.Signals.CommandStop.raised(); }

// Current package lists first (without a network the cached ones may still
// do), then the download and the install; true when apt installed them all.
bool installRuntimePackages(SetupContext& ctx, const RuntimeStepFailure& failure, const std::vector<std::string>& wanted,
                            bool again) {
    InstallStatus& status = ctx.Signals.Status;
    const std::chrono::seconds lockWait = PackageLockWait(ctx.Host());
    const std::string lockOption = "DPkg::Lock::Timeout=" + std::to_string(lockWait.count());
    if (cancelled(ctx, runApt(ctx, {"apt-get", "update", "-q", "-o", lockOption}, {}))) return false;
    auto download = runApt(ctx, aptInstall(wanted, lockWait, true, again), showAptStatus(status, "dlstatus", 0, 8));
    if (cancelled(ctx, download)) return false;
    if (!succeeded(download)) {
        failure.Command(5, kErrorWebViewDownload,
                        "Failed to download WebView2 installer. Please check your network connection.");
        return false;
    }
    status.Set(8, "WebView2 installer downloaded successfully. Start to install.");

    auto install = runApt(ctx, aptInstall(wanted, lockWait, false, again), showAptStatus(status, "pmstatus", 8, 10));
    if (cancelled(ctx, install)) return false;
    if (!succeeded(install)) {
        failure.Command(8, kErrorWebViewInstall, "WebView2 installation failed. Please install it manually.");
        return false;
    }
    status.Set(10, "WebView2 installed successfully.");
    return true;
}

}  // namespace

bool EnsureWebView2Runtime(InstallHost& host, SetupContext& ctx, const PageMessageSender& page) {
    const std::vector<std::string> missing = MissingRuntimePackages(ctx);
    const std::vector<std::string> broken = BrokenRuntimePackages(host, ctx, missing);
    if (missing.empty() && broken.empty()) return true;
    if (ctx.Signals.CommandStop.raised()) return false;
    ctx.Signals.Status.Set(0, "Start to install WebView2 runtime.");
    const std::vector<std::string> wanted = wantedPackages(ctx, missing, broken);
    const RuntimeStepFailure failure(ctx, page);
    if (!installRuntimePackages(ctx, failure, wanted, !broken.empty())) return false;

    const bool present = IsWebView2Installed(host, ctx);
    // A cancel meanwhile leaves that look without its commands: no verdict.
    if (ctx.Signals.CommandStop.raised()) return false;
    if (!present) {
        failure.Step(10, kErrorWebViewMissing, "WebView2 installed but not detected. OS version may be incompatible.",
                     kFeedbackPage);
        return false;
    }
    return true;
}
