#include "setup/common/InstallFlow.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/LanguageConfig.h"
#include "platform/AsUser.h"
#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "platform/TextChecks.h"

bool CommandLineIsSilent(const std::vector<std::string>& commandLine) {
    std::string whole;
    for (const auto& part : commandLine) {
        whole += part;
        whole += ' ';
    }
    return whole.find("silent") != std::string::npos;
}

int LanguageIdFromIniText(const std::string& text) {
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 16));
}

std::optional<std::string> ReadUserFile(const std::filesystem::path& file, std::size_t maxBytes, bool followLink) {
    auto r = platform::runAsInvokingUser(
        [&](std::string& reply) {
            auto text = platform::readOwnFile(file, maxBytes, followLink);
            if (!text) return 1;
            reply = std::move(*text);
            return 0;
        },
        std::chrono::seconds(10));
    if (r.code != 0) return std::nullopt;
    return std::move(r.reply);
}

std::optional<std::string> ReadLanguageIni() {
    return ReadUserFile(platform::productFolder(platform::KnownFolder::RoamingAppData) / "Language.ini",
                        kLanguageIniMaxBytes);
}

std::string UserLocaleName() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return "";
}

int FirstPassLanguage() {
    if (auto text = ReadLanguageIni()) return LanguageIdFromIniText(*text) & 0xFFFF;
    return LanguageIdForLocale(UserLocaleName());
}

int LanguageIdForLocale(const std::string& locale) {
    std::string code = locale.substr(0, locale.find_first_of(".@"));
    LanguageConfig table;
    table.init();
    return LanguageIdFromIniText(table.lcidForCode(code));
}

bool StopProcessFromPidFile(const std::string& path, const std::function<bool(pid_t)>& kill) {
    auto pid = platform::readPidFile(path);
    if (!pid || *pid <= 1 || *pid == static_cast<long>(getpid())) return false;
    return kill(static_cast<pid_t>(*pid));
}

std::vector<std::string> ElevationCommand(const std::string& self, const std::vector<std::string>& args) {
    // pkexec takes an argument that is not absolute for a name to look up.
    if (self.empty() || self[0] != '/') return {};
    std::vector<std::string> argv{"pkexec", self};
    const char* display = std::getenv("DISPLAY");
    if (display && platform::validDisplayName(display)) argv.push_back(std::string(kHandOverDisplayOption) + display);
    const char* xauthority = std::getenv("XAUTHORITY");
    struct stat st {};
    if (xauthority && xauthority[0] == '/' && ::stat(xauthority, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::getuid())
        argv.push_back(std::string(kHandOverXauthorityOption) + xauthority);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A cookie file's copy this process's parent made for itself (see
// TakeHandOverOptions): root's own, so a relocated copy keeps using it.
bool parentsCookieCopy(const std::string& path) {
    const std::string prefix = "/proc/" + std::to_string(::getppid()) + "/fd/";
    if (!startsWith(path, prefix.c_str()) || path.size() == prefix.size() ||
        path.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
        return false;
    char target[256] = {};
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    struct stat st {};
    return n > 0 && std::string(target, static_cast<size_t>(n)).rfind("/memfd:quon-xauthority", 0) == 0 &&
           ::stat(path.c_str(), &st) == 0 && st.st_uid == 0 && S_ISREG(st.st_mode);
}

// The user's cookie file read as the user into memory of this process's own;
// the path of that copy, or empty.
std::string cookieCopy(const std::string& userPath) {
    auto cookie = ReadUserFile(userPath, 65536, true);
    if (!cookie) return {};
    const int fd = ::memfd_create("quon-xauthority", MFD_CLOEXEC);
    if (fd < 0) return {};
    if (!platform::writeAll(fd, *cookie)) {
        ::close(fd);
        return {};
    }
    // Kept open for the whole run: the display library opens it by this path.
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

}  // namespace

std::vector<EnvironmentChange> TakeHandOverOptions(std::vector<std::string>& commandLine) {
    std::optional<std::string> display, xauthority;
    while (commandLine.size() > 1) {
        const std::string& a = commandLine[1];
        if (startsWith(a, kHandOverDisplayOption)) display = a.substr(std::strlen(kHandOverDisplayOption));
        else if (startsWith(a, kHandOverXauthorityOption)) xauthority = a.substr(std::strlen(kHandOverXauthorityOption));
        else break;
        commandLine.erase(commandLine.begin() + 1);
    }
    std::vector<EnvironmentChange> changed;
    if (::geteuid() != 0 || !platform::invokingUser()) return changed;
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    if (!display) display = env("DISPLAY");
    if (display && platform::validDisplayName(*display)) ::setenv("DISPLAY", display->c_str(), 1);
    else ::unsetenv("DISPLAY");

    if (!xauthority) xauthority = env("XAUTHORITY");
    if (xauthority && parentsCookieCopy(*xauthority)) {
        ::setenv("XAUTHORITY", xauthority->c_str(), 1);
        return changed;
    }
    const std::string copy = xauthority && !xauthority->empty() && (*xauthority)[0] == '/' ? cookieCopy(*xauthority) : "";
    if (copy.empty()) {
        ::unsetenv("XAUTHORITY");
        return changed;
    }
    ::setenv("XAUTHORITY", copy.c_str(), 1);
    // The user's programs get the user's own file again.
    changed.push_back({"XAUTHORITY", *xauthority});
    return changed;
}

std::optional<int> RunElevated(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    platform::SpawnOptions options;
    options.keepStandardError = true;  // the elevated run says why it ends
    auto child = platform::spawnChild(kPkexecPath, rest, options);
    if (!child) return std::nullopt;
    int status = 0;
    while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int RelaunchElevated(const std::string& self, const std::vector<std::string>& args, const ElevatedRunner& run) {
    auto argv = ElevationCommand(self, args);
    if (argv.empty()) {
        std::fprintf(stderr, "Install: needs administrator rights, and its own path \"%s\" cannot be handed to pkexec\n",
                     self.c_str());
        return 1;
    }
    // The elevated installer's outcome is this run's.
    if (auto code = run(argv)) return *code;
    std::fprintf(stderr, "Install: needs administrator rights, and pkexec could not be started\n");
    return 1;
}
