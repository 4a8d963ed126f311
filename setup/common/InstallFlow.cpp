/*
 * Small start-up helpers of the setup programs: spotting the silent switch, choosing a language
 * from the user's Language.ini or locale, reading a user's file as that user, and stopping a
 * process named in a pid file.
 */
#include "setup/common/InstallFlow.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    // Base 16 with no end pointer, so trailing text is ignored: "409" gives 0x409, that is 1033.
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
    // Any nonzero code, such as the 1 from a failed read, gives nullopt.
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
    // Only the low 16 bits are kept: "0x10409" gives 0x0409.
    if (auto text = ReadLanguageIni()) return LanguageIdFromIniText(*text) & 0xFFFF;
    return LanguageIdForLocale(UserLocaleName());
}

int LanguageIdForLocale(const std::string& locale) {
    // The code ends at the first '.' or '@': "de_DE.UTF-8" gives "de_DE"; the table's answer is
    // then read as hexadecimal.
    std::string code = locale.substr(0, locale.find_first_of(".@"));
    LanguageConfig table;
    table.init();
    return LanguageIdFromIniText(table.lcidForCode(code));
}

bool StopProcessFromPidFile(const std::string& path, const std::function<bool(pid_t)>& kill) {
    auto pid = platform::readPidFile(path);
    // Pids 0, 1, negatives and this process's own pid are refused without calling kill.
    if (!pid || *pid <= 1 || *pid == static_cast<long>(getpid())) return false;
    return kill(static_cast<pid_t>(*pid));
}
