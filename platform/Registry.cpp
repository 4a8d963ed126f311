#include "platform/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/FileIo.h"

namespace platform {
namespace {

std::mutex g_locationsMutex;
std::optional<RegistryLocations> g_locations;

std::filesystem::path configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return std::filesystem::path(home) / ".config";
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir) / ".config";
    return "/tmp";
}

bool safeChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
           c == '_' || c == '-';
}

// A name as a file name: unusual bytes and a leading dot become %XX, so "..",
// "/" or a hidden temporary name can never come out of it. "" becomes "%".
std::string encodeName(const std::string& name) {
    if (name.empty()) return "%";
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (safeChar(c) && !(i == 0 && c == '.')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::vector<std::string> splitKeyPath(const std::string& keyPath) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : keyPath) {
        if (c == '\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// ...\Microsoft\Windows\CurrentVersion\Run, with or without WOW6432Node.
bool isRunKey(const std::vector<std::string>& parts) {
    static const char* tail[] = {"microsoft", "windows", "currentversion", "run"};
    if (parts.size() < 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if (lower(parts[parts.size() - 4 + i]) != tail[i]) return false;
    return true;
}

bool isFolder(const std::filesystem::path& dir) {
    struct stat st{};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeFile(const std::filesystem::path& file) {
    return ::unlink(file.c_str()) == 0 || errno == ENOENT;
}

// A Run value names one program by its absolute path; anything else could not
// be written safely into a desktop entry.
bool usableProgramPath(const std::string& value) {
    if (value.empty() || value[0] != '/') return false;
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Exec key: the path as one quoted argument (desktop entry quoting), then the
// string-value escaping of backslashes; '%' doubled as the field-code escape.
std::string execValue(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

std::string desktopEntry(const std::string& programPath) {
    std::string name = std::filesystem::path(programPath).filename().string();
    if (name.empty()) name = programPath;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + name + "\n"
           "Exec=" + execValue(programPath) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

RegistryLocations defaultRegistryLocations() {
    auto config = configHome();
    return {"/etc/ardenta/registry", config / "ardenta" / "registry", "/etc/xdg/autostart", config / "autostart"};
}

void setRegistryLocations(std::optional<RegistryLocations> locations) {
    std::lock_guard<std::mutex> lock(g_locationsMutex);
    g_locations = std::move(locations);
}

RegistryLocations registryLocations() {
    std::lock_guard<std::mutex> lock(g_locationsMutex);
    return g_locations ? *g_locations : defaultRegistryLocations();
}

std::filesystem::path autostartEntryFile(const std::filesystem::path& autostartFolder, const std::string& name) {
    std::string file;
    for (unsigned char c : name) file += (safeChar(c) && c != ' ') ? static_cast<char>(c) : '-';
    if (file.empty() || file[0] == '.') file.insert(0, "-");
    return autostartFolder / (file + ".desktop");
}

std::optional<RegistryKey> RegistryKey::open(Hive hive, const std::string& keyPath, Access access) {
    auto loc = registryLocations();
    bool machine = hive == Hive::LocalMachine;
    std::filesystem::path folder = machine ? loc.localMachine : loc.currentUser;
    if (folder.empty()) return std::nullopt;
    auto parts = splitKeyPath(keyPath);
    for (const auto& p : parts) folder /= encodeName(p);
    if (access == Access::ReadWrite) {
        if (!makeFolders(folder) || ::access(folder.c_str(), W_OK | X_OK) != 0) return std::nullopt;
    } else if (!isFolder(folder)) {
        return std::nullopt;
    }
    bool run = isRunKey(parts);
    return RegistryKey(folder, run ? (machine ? loc.machineAutostart : loc.userAutostart) : std::filesystem::path(),
                       run);
}

std::filesystem::path RegistryKey::valueFile(const std::string& name) const {
    return folder_ / ("=" + encodeName(name));
}

std::optional<std::string> RegistryKey::getString(const std::string& name) const {
    int fd = ::open(valueFile(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

bool RegistryKey::setString(const std::string& name, const std::string& value) const {
    if (!runKey_) return writeFileAtomic(valueFile(name), value, 0644);
    if (!usableProgramPath(value) || autostart_.empty() || !makeFolders(autostart_)) return false;
    auto entry = autostartEntryFile(autostart_, name);
    auto previous = getString(name);
    if (!writeFileAtomic(entry, desktopEntry(value), 0644)) return false;
    if (writeFileAtomic(valueFile(name), value, 0644)) return true;
    // Keep the entry in step with the value that stayed.
    if (previous && usableProgramPath(*previous)) writeFileAtomic(entry, desktopEntry(*previous), 0644);
    else removeFile(entry);
    return false;
}

bool RegistryKey::deleteValue(const std::string& name) const {
    bool ok = removeFile(valueFile(name));
    if (runKey_ && !autostart_.empty()) ok = removeFile(autostartEntryFile(autostart_, name)) && ok;
    return ok;
}

}  // namespace platform
