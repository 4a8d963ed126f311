#pragma once
// Small pieces of the setup programs' start-up: the installer's "silent" switch,
// the language of a run, the desktop server's pid file, the re-start through
// pkexec and the exit codes.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Exit codes of Install and Uninst: 0 only after the installation or the
// removal succeeded, 1 after a failure or a refusal, 2 after the user
// cancelled. A start that hands the run over to another process (pkexec, the
// relocated uninstaller) passes on that process's code.
inline constexpr int kSetupExitSuccess = 0;
inline constexpr int kSetupExitFailed = 1;
inline constexpr int kSetupExitCancelled = 2;

// The whole command line (program path included) holds "silent", compared
// case-sensitively; a longer word that contains it counts too.
bool CommandLineIsSilent(const std::vector<std::string>& commandLine);

// The language id of a Language.ini text: hexadecimal as strtol reads it
// ("409", "0x0409", leading blanks, a sign); no number gives 0.
int LanguageIdFromIniText(const std::string& text);

// Language.ini in the (invoking) user's product folder, read whole; nullopt
// when it is missing or cannot be read.
std::optional<std::string> ReadLanguageIni();

// The user's locale from the environment (LC_ALL, LC_MESSAGES, LANG, the
// first one set), e.g. "de_DE.UTF-8"; empty when none is.
std::string UserLocaleName();

// A locale name ("fr_FR.UTF-8", "es_ES@euro") as a Windows language id
// through the language table; an unknown or empty one gives English (1033).
int LanguageIdForLocale(const std::string& locale);

// Ends the process named in the pid file `path` through `kill`: only a first
// line of digits (blanks around allowed) naming a pid above 1 that is not
// ours. Nothing from the file reaches a command. True when `kill` was called
// and succeeded.
bool StopProcessFromPidFile(const std::string& path, const std::function<bool(pid_t)>& kill);

// Where pkexec is: programs are started without a search along PATH.
inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";

// The argument vector that starts `self` again as root through pkexec with
// `args`; pkexec clears the environment, so the display (DISPLAY, XAUTHORITY)
// and the locale (LANG, LC_ALL, LC_MESSAGES) that are set go along through env.
std::vector<std::string> ElevationCommand(const std::string& self, const std::vector<std::string>& args);

// Starts a program detached; answers whether it started.
using DetachedSpawner = std::function<bool(const std::vector<std::string>& argv)>;

// Starts this program again through pkexec and answers the exit code for
// this process: the real start waits for the started program and passes on
// its code (pkexec's own when it refused); with `spawn`, 0 when started. 1
// with a line on standard error when it could not be started.
int RelaunchElevated(const std::string& self, const std::vector<std::string>& args, const DetachedSpawner& spawn = {});
