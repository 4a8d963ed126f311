#include "setup/common/SetupSystem.h"

#include <unistd.h>

#include "setup/common/SetupContext.h"

bool GetOsVersionCode(SetupContext& ctx) {
    ctx.OsVersionCode = ctx.Program == SetupProgram::Uninstall ? 9 : 11;
    return true;
}

bool IsUserAdmin() { return ::geteuid() == 0; }
