#pragma once
// key=value files: mainLog.properties and QuonService.properties. A line is split
// at its first '='; nothing else is trimmed; lines without '=' are ignored. A key
// that appears twice keeps its last value.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

using PropertyMap = std::map<std::string, std::string>;

// Throws std::runtime_error "Config file not found", "Path is not a regular
// file" or "Cannot open config file". A carriage return ending a line is dropped.
PropertyMap readPropertiesFile(const std::filesystem::path& path);
PropertyMap parseProperties(const std::string& text);

// Settings of the programs: QuonService.properties in the program folder. Keys,
// passwords and other secrets live here, never in the code.
class ProgramSettings {
public:
    // The process's settings: QuonService.properties beside the executable.
    static ProgramSettings& instance();

    // Settings read from `file` at the first read (none when it is missing).
    explicit ProgramSettings(std::filesystem::path file);
    ProgramSettings() = default;

    // The value of `key`, or nullopt when the file or the key is missing.
    std::optional<std::string> get(const std::string& key);
    // The value of `key`; throws std::runtime_error naming the key and the file
    // when it is missing.
    std::string require(const std::string& key);
    std::filesystem::path file();

    // Tests point the settings at a file of their own (reloaded on the next read).
    void useFile(const std::filesystem::path& path);

private:
    void loadLocked();
    std::filesystem::path path_;
    std::optional<PropertyMap> values_;
    bool loaded_ = false;
};
