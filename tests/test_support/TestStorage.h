#pragma once
// How a test's stored secrets are protected: with the base key of the shipped
// settings and a machine key file in the test's own folder, never the machine's.
//
//   Database db(dir.path() / "vpn_client.db", testStorageFor(dir.path() / "vpn_client.db"));
#include <filesystem>

#include "common/Properties.h"
#include "common/ProtectedValue.h"

inline std::filesystem::path shippedServiceSettings() {
    return std::filesystem::path(QUON_SOURCE_DIR) / "service/core/settings/QuonService.properties";
}

// The shipped base key, "machine.key" in `folder`, the default product group.
inline StorageProtection testStorage(const std::filesystem::path& folder) {
    ProgramSettings shipped(shippedServiceSettings());
    StorageProtection protection = StorageProtection::fromSettings(shipped);
    protection.machineKeyFile = folder / "machine.key";
    return protection;
}

// The same with the machine key beside the database file `databaseFile`.
inline StorageProtection testStorageFor(const std::filesystem::path& databaseFile) {
    return testStorage(databaseFile.parent_path());
}
