#pragma once
// The installer's settings database "appconfig.db" in the (invoking) user's
// "<config folder>/Ardenta/Quon": one table ArdNVRAM (ArdKEY, IntValue,
// StringValue, BlobValue) holding the automatic-update choice under the key
// "AutoUpgrade". Every value reaches SQL as a bound parameter.
#include <functional>
#include <string>

#include <sqlite3.h>

struct RunChoices;

inline constexpr const char* kAppConfigDbName = "appconfig.db";
inline constexpr const char* kAutoUpgradeKey = "AutoUpgrade";

// An open appconfig.db: the connection and the lock taken around each statement.
struct AppConfigDb {
    sqlite3* db = nullptr;
    sqlite3_mutex* mutex = nullptr;
};

// Opens (creating when missing) the database at `path` and makes the table;
// the column BlobValue is added when missing. False, with nothing left open,
// when the file cannot be opened or the table cannot be made.
[[nodiscard]] bool OpenAppConfigDb(AppConfigDb& config, const std::string& path);
void CloseAppConfigDb(AppConfigDb& config);

// "<product folder>//appconfig.db" (the folder made when missing).
std::string AppConfigDbPath();

// Writes the AutoUpgradeChoice of `choices` under "AutoUpgrade": an update when exactly one
// row's key begins with "AutoUpgrade", an insert otherwise. True when that
// statement succeeded. In an elevated run the invoking user makes and writes
// the folder and the file (platform/AsUser.h).
[[nodiscard]] bool WriteAutoUpgradeSetting(const RunChoices& choices);
