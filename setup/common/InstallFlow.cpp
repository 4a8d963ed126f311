#include "setup/common/InstallFlow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>

#include "common/LanguageConfig.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"
#include "platform/System.h"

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

std::optional<std::string> ReadLanguageIni() {
    auto path = platform::productFolder(platform::KnownFolder::RoamingAppData) / "Language.ini";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info{};
    std::string text;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[4096];
    while (ok) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    if (!ok) return std::nullopt;
    return text;
}

std::string UserLocaleName() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return "";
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
    std::vector<std::string> argv{"pkexec", "/usr/bin/env"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "LANG", "LC_ALL", "LC_MESSAGES"}) {
        const char* value = std::getenv(name);
        if (value && *value) argv.push_back(std::string(name) + "=" + value);
    }
    argv.push_back(self);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

int RelaunchElevated(const std::string& self, const std::vector<std::string>& args, const DetachedSpawner& spawn) {
    auto argv = ElevationCommand(self, args);
    if (spawn) {
        if (spawn(argv)) return 0;
        std::fprintf(stderr, "Install: needs administrator rights, and pkexec could not be started\n");
        return 1;
    }
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    platform::SpawnOptions options;
    options.keepStandardError = true;  // the elevated run says why it ends
    auto child = platform::spawnChild(kPkexecPath, rest, options);
    if (!child) {
        std::fprintf(stderr, "Install: needs administrator rights, and pkexec could not be started\n");
        return 1;
    }
    // The elevated installer's outcome is this run's.
    int status = 0;
    while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
