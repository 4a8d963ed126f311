/*
 * Fixed OS version codes for each setup program, and a root check on the effective user ID.
 */
#include "setup/common/SetupSystem.h"

#include <unistd.h>

#include "setup/common/SetupContext.h"

bool GetOsVersionCode(RunChoices& choices) {
    choices.OsVersionCode = choices.Program == SetupProgram::Uninstall ? 9 : 11;
    return true;
}

bool IsUserAdmin() { return ::geteuid() == 0; }
