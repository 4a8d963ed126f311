#pragma once
// The system facts the setup programs ask for.

struct SetupContext;

// Sets the context's OsVersionCode to what the setup program's manifest makes Windows
// report on every current system: 11 in the installer (so it pins nothing),
// 9 in the uninstaller. Always true.
bool GetOsVersionCode(SetupContext& ctx);
// True when running as root.
bool IsUserAdmin();
