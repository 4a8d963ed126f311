#pragma once
// A small file-backed key store in place of the registry: a key is a folder,
// a string value is a file holding its bytes. Key paths use backslashes as in
// "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"; names are spelled into
// file names with %XX escapes, so no name can leave its hive.
//
// Values under a Run key also keep an XDG autostart entry in step: setting one
// writes "<value name>.desktop" (blanks and other odd characters as '-') that
// starts the program the value names; deleting it removes that file.
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

enum class Hive { LocalMachine, CurrentUser };

struct RegistryLocations {
    std::filesystem::path localMachine;      // "/etc/ardenta/registry"
    std::filesystem::path currentUser;       // "$XDG_CONFIG_HOME/ardenta/registry"
    std::filesystem::path machineAutostart;  // "/etc/xdg/autostart"
    std::filesystem::path userAutostart;     // "$XDG_CONFIG_HOME/autostart"
};

RegistryLocations defaultRegistryLocations();
// Tests point the store (and the autostart folders) at folders of their own;
// nullopt restores the defaults.
void setRegistryLocations(std::optional<RegistryLocations> locations);
RegistryLocations registryLocations();

class RegistryKey {
public:
    enum class Access { Read, ReadWrite };

    // Read: the key must exist. ReadWrite: the key is created when missing and
    // must be writable by this process (the stand-in for full access).
    static std::optional<RegistryKey> open(Hive hive, const std::string& keyPath, Access access);

    std::optional<std::string> getString(const std::string& name) const;
    // Replaces the value atomically (file 0644). False when it cannot be
    // written, or when a Run value is not a usable program path.
    bool setString(const std::string& name, const std::string& value) const;
    // True when the value is gone afterwards (also when it never existed).
    bool deleteValue(const std::string& name) const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    RegistryKey(std::filesystem::path folder, std::filesystem::path autostart, bool runKey)
        : folder_(std::move(folder)), autostart_(std::move(autostart)), runKey_(runKey) {}
    std::filesystem::path valueFile(const std::string& name) const;

    std::filesystem::path folder_;
    std::filesystem::path autostart_;
    bool runKey_;
};

// The autostart entry that a Run value named `name` keeps.
std::filesystem::path autostartEntryFile(const std::filesystem::path& autostartFolder, const std::string& name);

}  // namespace platform
