#pragma once
// Small pieces of the setup programs' start-up: the installer's "silent" switch,
// the language of a run, the desktop server's pid file, where pkexec is and
// the exit codes.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setup/common/SetupContext.h"

// Exit codes of Install and Uninst: 0 only after the installation or the
// removal succeeded, 1 after a failure or a refusal, 2 after the user
// cancelled. A start that hands the run over to another process (pkexec, the
// relocated uninstaller) passes on that process's code.
inline constexpr int kSetupExitSuccess = 0;
inline constexpr int kSetupExitFailed = 1;
inline constexpr int kSetupExitCancelled = 2;

// The whole command line (program path included) holds "silent", compared
// case-sensitively; a longer word that contains it counts too.
[[nodiscard]] bool CommandLineIsSilent(const std::vector<std::string>& commandLine);

// The language id of a Language.ini text: hexadecimal as strtol reads it
// ("409", "0x0409", leading blanks, a sign); no number gives 0.
int LanguageIdFromIniText(const std::string& text);

// A file of the (invoking) user's read as that user (platform/AsUser.h): a
// regular file the user owns, of at most `maxBytes`, not through a link at
// its last component unless `followLink`. nullopt otherwise.
[[nodiscard]] std::optional<std::string> ReadUserFile(const std::filesystem::path& file, std::size_t maxBytes,
                                        bool followLink = false);

// Language.ini in the (invoking) user's product folder, read whole as
// ReadUserFile does; nullopt when it is missing, not the user's own file, a
// link or cannot be read.
inline constexpr std::size_t kLanguageIniMaxBytes = 65536;
[[nodiscard]] std::optional<std::string> ReadLanguageIni();

// The user's locale from the environment (LC_ALL, LC_MESSAGES, LANG, the
// first one set), e.g. "de_DE.UTF-8"; empty when none is.
std::string UserLocaleName();

// The language of a first pass: the user's Language.ini, else the locale.
int FirstPassLanguage();

// A locale name ("fr_FR.UTF-8", "es_ES@euro") as a Windows language id
// through the language table; an unknown or empty one gives English (1033).
int LanguageIdForLocale(const std::string& locale);

// Ends the process named in the pid file `path` through `kill`: only a first
// line of digits (blanks around allowed) naming a pid above 1 that is not
// ours. Nothing from the file reaches a command. True when `kill` was called
// and succeeded.
[[nodiscard]] bool StopProcessFromPidFile(const std::string& path, const std::function<bool(pid_t)>& kill);

// Where pkexec is: programs are started without a search along PATH.
inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";
