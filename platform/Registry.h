#pragma once
// A small file-backed key store in place of the registry: a key is a folder,
// a string value is a file holding its bytes. Key paths use backslashes as in
// "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"; names are spelled into
// file names with %XX escapes, so no name can leave its hive.
//
// Values under a Run key also keep an XDG autostart entry in step: setting one
// writes "<value name>.desktop" (blanks and other odd characters as '-') that
// starts the program the value names; deleting it removes that file.
//
// The classes hive is the machine hive's "SOFTWARE\\Classes". Its key "Quon"
// keeps the handler of "quon:" links in step: setting the default value of
// "Quon\\shell\\open\\command" to a command of the form "\"<program>\" \"%1\""
// writes a desktop entry for x-scheme-handler/quon that runs that program
// with the link as one argument; deleting the value or the key removes it.
//
// A value is one file replaced by rename, so readers and writers need no lock.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/KnownFolders.h"

namespace platform {

enum class Hive { LocalMachine, CurrentUser, ClassesRoot };

struct RegistryLocations {
    std::filesystem::path localMachine;      // "/etc/ardenta/registry"
    std::filesystem::path currentUser;       // "$XDG_CONFIG_HOME/ardenta/registry"
    std::filesystem::path machineAutostart;  // "/etc/xdg/autostart"
    std::filesystem::path userAutostart;     // "$XDG_CONFIG_HOME/autostart"
    std::filesystem::path applications = {};  // the URL handler's folder: "/usr/local/share/applications"
    // Elevated run: the user's hive is the invoking user's, which this store
    // does not open (root never reads or writes through the user's paths).
    bool currentUserToInvoker = false;
};

// From the known folders: the test root moves all of them; in an elevated
// run the user's hive is the invoking user's.
RegistryLocations defaultRegistryLocations(const FolderSources& sources = {});

class Registry;

class RegistryKey {
public:
    enum class Access { Read, ReadWrite };

    std::optional<std::string> getString(const std::string& name) const;
    // Replaces the value atomically (file 0644). False when it cannot be
    // written, or when a Run value is not a usable program path.
    bool setString(const std::string& name, const std::string& value) const;
    // True when the value is gone afterwards (also when it never existed).
    bool deleteValue(const std::string& name) const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    friend class Registry;
    enum class Hook { None, Run, UrlCommand };
    using WriteFault = std::shared_ptr<std::atomic<int>>;
    RegistryKey(std::filesystem::path folder, std::filesystem::path hookFolder, Hook hook, WriteFault fault)
        : folder_(std::move(folder)), hookFolder_(std::move(hookFolder)), hook_(hook), fault_(std::move(fault)) {}
    std::filesystem::path valueFile(const std::string& name) const;
    [[nodiscard]] bool writeValue(const std::string& name, const std::string& value) const;

    std::filesystem::path folder_;
    std::filesystem::path hookFolder_;  // autostart folder or applications folder
    Hook hook_;
    WriteFault fault_;  // the store's fault switch
};

// The key store of one program at fixed locations, made by the program's
// owner and passed to the parts that read or write keys. Copies share the
// fault switch. Thread-safe.
class Registry {
public:
    explicit Registry(RegistryLocations locations = defaultRegistryLocations());

    const RegistryLocations& locations() const { return locations_; }

    // Read: the key must exist. ReadWrite: the key is created when missing and
    // must be writable by this process (the stand-in for full access). The
    // user's hive of an elevated run (currentUserToInvoker) does not open.
    std::optional<RegistryKey> open(Hive hive, const std::string& keyPath, RegistryKey::Access access) const;

    // The file that holds the value `name` of the key, whether or not it
    // exists now. A write replaces it by rename: a reader may stat it to
    // learn whether the value changed since it last read it.
    std::optional<std::filesystem::path> valueFile(Hive hive, const std::string& keyPath,
                                                   const std::string& name) const;

    // Deletes the key with its sub-keys and values; links inside are removed,
    // never followed. True when the key is gone afterwards (also when it never
    // existed). A hive itself (an empty key path) is not deleted.
    bool deleteTree(Hive hive, const std::string& keyPath) const;

    // Tests: the n-th value write from now through this store fails (and
    // writes nothing); 0 switches this off. Under a test root the store
    // starts with n from the environment value QUON_TEST_REGISTRY_FAULT, so a
    // whole program can be made to fail.
    void setWriteFault(int n);

private:
    RegistryLocations locations_;
    RegistryKey::WriteFault fault_;
};

// The autostart entry that a Run value named `name` keeps.
std::filesystem::path autostartEntryFile(const std::filesystem::path& autostartFolder, const std::string& name);
// The handler entry of "quon:" links in an applications folder.
std::filesystem::path urlHandlerEntryFile(const std::filesystem::path& applicationsFolder);

}  // namespace platform
