#pragma once
// The system facts the setup programs ask for.

struct RunChoices;

// Sets the OsVersionCode of `choices` to what the setup program's manifest makes Windows
// report on every current system: 11 in the installer (so it pins nothing),
// 9 in the uninstaller. Always true.
bool GetOsVersionCode(RunChoices& choices);
// True when running as root.
[[nodiscard]] bool IsUserAdmin();
