#pragma once
// Small pieces of the setup programs' start-up: the installer's "silent" switch,
// the language of a run, the desktop server's pid file, the re-start through
// pkexec and the exit codes.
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

// The argument vector that starts `self` again as root through pkexec:
// "pkexec <self> [hand-over options] <args>". pkexec keeps the locale but
// drops the display, so a DISPLAY that is a display name
// (platform::validDisplayName) and an XAUTHORITY that is a regular file of
// this user's go along as the two hand-over options. Empty when `self` is
// not absolute (pkexec would look such a name up).
std::vector<std::string> ElevationCommand(const std::string& self, const std::vector<std::string>& args);
inline constexpr const char* kHandOverDisplayOption = "--quon-display=";
inline constexpr const char* kHandOverXauthorityOption = "--quon-xauthority=";

// First thing in main, while no other thread runs: removes the hand-over
// options that follow the program in `commandLine`. In an elevated run (root
// with an invoking user) it sets DISPLAY from them (or keeps a valid one of
// the environment) and takes the user's X cookie file, from them or from
// XAUTHORITY, only by reading it as the user (a regular file of the user's)
// into memory of this process, where XAUTHORITY then points; a copy this
// process's parent made the same way is kept. Anything else leaves no
// DISPLAY or no XAUTHORITY. Answers the change to remember for the user's
// programs (SetupContext::ChangedEnvironment).
std::vector<EnvironmentChange> TakeHandOverOptions(std::vector<std::string>& commandLine);

// Runs the elevation command `argv` and answers its exit code; nullopt when
// it could not be started.
using ElevatedRunner = std::function<std::optional<int>(const std::vector<std::string>& argv)>;

// The real runner: pkexec with this process's standard handles, so the root
// run's refusals reach the user; waits for it and answers its code (pkexec's
// own when it refused).
[[nodiscard]] std::optional<int> RunElevated(const std::vector<std::string>& argv);

// Starts this program again through `run` and answers the exit code for this
// process: the code `run` answers. 1 with a line on standard error when it
// could not be started or `self` cannot be handed over.
[[nodiscard]] int RelaunchElevated(const std::string& self, const std::vector<std::string>& args, const ElevatedRunner& run);
