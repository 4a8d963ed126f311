#pragma once
// key=value files: mainLog.properties and QuonService.properties. A line is split
// at its first '='; nothing else is trimmed; lines without '=' are ignored. A key
// that appears twice keeps its last value.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

using PropertyMap = std::map<std::string, std::string>;

// Throws std::runtime_error "Config file not found", "Path is not a regular
// file" or "Cannot open config file". A carriage return ending a line is dropped.
PropertyMap readPropertiesFile(const std::filesystem::path& path);
PropertyMap parseProperties(const std::string& text);

// The settings file of every program, in its program folder.
inline constexpr const char* kProgramSettingsFile = "QuonService.properties";

// Settings of the programs: QuonService.properties in the program folder. Keys,
// passwords and other secrets live here, never in the code. Each program builds
// its own from its program folder and passes it down.
class ProgramSettings {
public:
    // Settings read from `file` at the first read (none when it is missing).
    explicit ProgramSettings(std::filesystem::path file);
    // QuonService.properties in `programFolder`.
    static ProgramSettings inFolder(const std::filesystem::path& programFolder);
    ProgramSettings(const ProgramSettings&) = delete;
    ProgramSettings& operator=(const ProgramSettings&) = delete;

    // The value of `key`, or nullopt when the file or the key is missing.
    std::optional<std::string> get(const std::string& key);
    std::filesystem::path file();

    // Points the settings at another file (reloaded on the next read).
    void useFile(const std::filesystem::path& path);

private:
    void loadLocked();
    std::mutex mutex_;
    std::filesystem::path path_;
    std::optional<PropertyMap> values_;
    bool loaded_ = false;
};
