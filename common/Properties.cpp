/*
 * Parses key=value text into a sorted map and wraps one settings file in ProgramSettings, which
 * reads the file lazily under its mutex on the first get or file call and caches the outcome,
 * including a failed read. useFile swaps the path and clears that cache, so the next get or file
 * call reads the new file.
 */
#include "common/Properties.h"

#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/FileIo.h"

PropertyMap parseProperties(const std::string& text) {
    PropertyMap map;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Drops a trailing carriage return so files with CRLF line ends give the same values;
        // getline has already removed the newline.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        map[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return map;
}

PropertyMap readPropertiesFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw std::runtime_error("Config file not found");
    if (!std::filesystem::is_regular_file(path, ec)) throw std::runtime_error("Path is not a regular file");
    auto text = platform::readFile(path);
    if (!text) throw std::runtime_error("Cannot open config file");
    return parseProperties(*text);
}

ProgramSettings::ProgramSettings(std::filesystem::path file) : path_(std::move(file)) {}

ProgramSettings ProgramSettings::inFolder(const std::filesystem::path& programFolder) {
    return ProgramSettings(programFolder / kProgramSettingsFile);
}

void ProgramSettings::loadLocked() {
    if (loaded_) return;
    try {
        values_ = readPropertiesFile(path_);
    } catch (const std::exception&) {
        // Any read failure, a missing file included, leaves no values, so get returns nullopt for
        // every key until useFile resets loaded_.
        values_.reset();
    }
    loaded_ = true;
}

std::optional<std::string> ProgramSettings::get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    if (!values_) return std::nullopt;
    auto it = values_->find(key);
    if (it == values_->end()) return std::nullopt;
    return it->second;
}

std::filesystem::path ProgramSettings::file() {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    return path_;
}

void ProgramSettings::useFile(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    loaded_ = false;
    values_.reset();
}
