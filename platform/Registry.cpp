/*
 * Maps registry-style keys onto folders and string values onto files, where two kinds of key also
 * keep a desktop entry in step. Registry::open turns a hive and a backslash path into an escaped
 * folder through placeOf, checks or creates that folder, and returns a RegistryKey tagged with a
 * hook: Run keys mirror each value into an autostart entry, and the link command key mirrors its
 * default value into a URL handler entry. Every value write goes through writeValue, which
 * consults the fault countdown shared by the store and all its keys before the file is replaced.
 * deleteTree removes a key folder and then re-syncs the handler entry from whatever command value
 * is left.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/DesktopEntry.h"
#include "platform/FileIo.h"
#include "platform/Process.h"
#include "platform/SafeFiles.h"
#include "platform/TextChecks.h"

namespace platform {
namespace {

// The fault switch a store starts with: QUON_TEST_REGISTRY_FAULT, under a test root only.
int faultFromEnvironment() {
    // The variable is read only when a test root is set; a missing, non-numeric or negative value
    // gives 0, which means off.
    const char* n = std::getenv("QUON_TEST_REGISTRY_FAULT");
    if (!n || !testRoot()) return 0;
    int v = std::atoi(n);
    return v > 0 ? v : 0;
}

// False for the write the fault switch picked.
bool writeAllowed(std::atomic<int>& countdown) {
    // Decrements the countdown atomically while it is positive and fails only the call that moves
    // it from 1 to 0. With n = 3 the calls see 3, 2 and 1, so the third write fails; the counter
    // then stays at 0 and every later write passes. A failed compare_exchange_weak reloads `left`,
    // so the loop retries with the current value.
    int left = countdown.load();
    while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
    }
    return left != 1;
}

// The link scheme, used both in the handler entry's file name and in its x-scheme-handler MIME
// type.
constexpr const char* kUrlScheme = "quon";

// Only ASCII letters, digits, space, '.', '_' and '-' pass unescaped. '%' and '=' are not safe, so
// a literal percent becomes %25 and no encoded name can start with the '=' that marks value files.
bool safeChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
           c == '_' || c == '-';
}

// A name as a file name: unusual bytes and a leading dot become %XX, so "..",
// "/" or a hidden temporary name can never come out of it. "" becomes "%".
std::string encodeName(const std::string& name) {
    // No non-empty name can encode to a bare "%", because every escape is followed by two hex
    // digits.
    if (name.empty()) return "%";
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        // Only a leading dot is escaped: ".env" gives "%2Eenv" and ".." gives "%2E.". "a/b" gives
        // "a%2Fb".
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

// Empty segments are dropped, so "A\\\\B\\" gives {"A", "B"}, and an empty path gives no parts,
// which stands for the hive itself.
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

// ASCII-only lowering, so that key names compare case-insensitively, as registry keys do.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// ...\Microsoft\Windows\CurrentVersion\Run, with or without WOW6432Node.
bool isRunKey(const std::vector<std::string>& parts) {
    // Only the last four parts are compared, so any prefix matches, including
    // "SOFTWARE\\WOW6432Node\\...".
    static const char* const tail[] = {"microsoft", "windows", "currentversion", "run"};
    if (parts.size() < 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if (lower(parts[parts.size() - 4 + i]) != tail[i]) return false;
    return true;
}

// Quon\shell\open\command of the classes hive.
bool isUrlCommandKey(const std::vector<std::string>& parts) {
    // Exactly four parts, counted from the classes hive. For the machine hive, open strips
    // "SOFTWARE\\Classes" before asking.
    static const char* const path[] = {"quon", "shell", "open", "command"};
    if (parts.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if (lower(parts[i]) != path[i]) return false;
    return true;
}

bool isFolder(const std::filesystem::path& dir) {
    struct stat st{};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Replaced whole.
bool writeAside(const std::filesystem::path& file, const std::string& data) {
    return writeFileAtomic(file, data, 0644);
}

bool removeFile(const std::filesystem::path& file) {
    // A file that is already missing counts as removed, so deletes can be repeated.
    return ::unlink(file.c_str()) == 0 || errno == ENOENT;
}

// A Run value names one program by its absolute path; anything else could not
// be written safely into a desktop entry.
bool usableProgramPath(const std::string& value) {
    // The value must be absolute and hold no control character; anything else is refused before
    // any entry is written.
    return !value.empty() && value[0] == '/' && !hasControlCharacter(value);
}

DesktopEntry autostartEntry(const std::string& programPath) {
    DesktopEntry e;
    e.name = std::filesystem::path(programPath).filename().string();
    // A path ending in '/' has an empty file name, so the whole path becomes the entry's name.
    if (e.name.empty()) e.name = programPath;
    e.exec = {programPath};
    e.extra = {{"X-GNOME-Autostart-enabled", "true"}};
    return e;
}

// The program of a link command: "\"<program>\" \"%1\"", "\"<program>\" %1",
// "<program> \"%1\"" or the program alone, always an absolute path. The
// quotes around the program are its first and last characters, so a path
// that itself holds a quote stays whole.
std::optional<std::string> urlCommandProgram(std::string command) {
    // At most one suffix is stripped, and only when something is left before it. For example,
    // "\"/opt/a b/app\" \"%1\"" becomes "\"/opt/a b/app\"" and then "/opt/a b/app".
    for (const char* link : {" \"%1\"", " %1"}) {
        std::string suffix = link;
        if (command.size() > suffix.size() && command.compare(command.size() - suffix.size(), suffix.size(), suffix) == 0) {
            command.resize(command.size() - suffix.size());
            break;
        }
    }
    std::string program;
    if (command.size() >= 2 && command.front() == '"' && command.back() == '"')
        program = command.substr(1, command.size() - 2);
    else if (command.find(' ') == std::string::npos)
        program = command;
    else
        return std::nullopt;
    if (!usableProgramPath(program)) return std::nullopt;
    return program;
}

DesktopEntry urlHandlerEntry(const std::string& program) {
    DesktopEntry e;
    e.name = std::filesystem::path(program).filename().string();
    e.exec = {program};
    // %u hands the launched program the link as a single argument; NoDisplay keeps the entry out
    // of menus.
    e.execFieldCode = "%u";
    e.mimeTypes = {std::string("x-scheme-handler/") + kUrlScheme};
    e.noDisplay = true;
    return e;
}

// Lets the desktop's handler lookup see a changed entry at once; the entry
// itself is what counts, so a missing tool or a failure changes nothing.
void refreshHandlerCache(const std::filesystem::path& applications) {
    const char* tool = "/usr/bin/update-desktop-database";
    if (::access(tool, X_OK) != 0) return;
    (void)runProcess({tool, "-q", applications.string()}, std::chrono::seconds(10));
}

}  // namespace

// Machine paths go through systemPath and user paths through the roaming app-data folder, so a
// test root moves both. Any invoking user marks this as an elevated run.
RegistryLocations defaultRegistryLocations(const FolderSources& sources) {
    auto config = knownFolder(KnownFolder::RoamingAppData, sources);
    RegistryLocations loc;
    loc.localMachine = systemPath("/etc/ardenta/registry", sources);
    loc.currentUser = config / "ardenta" / "registry";
    loc.machineAutostart = systemPath("/etc/xdg/autostart", sources);
    loc.userAutostart = config / "autostart";
    loc.applications = knownFolder(KnownFolder::SystemApplications, sources);
    loc.currentUserToInvoker = invokingUser(sources).has_value();
    return loc;
}

// The countdown sits behind a shared_ptr, so copies of the store and every key it opens count the
// same writes.
Registry::Registry(RegistryLocations locations)
    : locations_(std::move(locations)), fault_(std::make_shared<std::atomic<int>>(faultFromEnvironment())) {}

void Registry::setWriteFault(int n) { *fault_ = n > 0 ? n : 0; }

std::filesystem::path autostartEntryFile(const std::filesystem::path& autostartFolder, const std::string& name) {
    return desktopEntryFile(autostartFolder, name);
}

std::filesystem::path urlHandlerEntryFile(const std::filesystem::path& applicationsFolder) {
    return desktopEntryFile(applicationsFolder, std::string(kUrlScheme) + "-url-handler");
}

namespace {

// hiveFolder is kept so that removeTree can refuse to climb above the hive.
struct KeyPlace {
    std::filesystem::path hiveFolder;
    std::filesystem::path folder;
    std::vector<std::string> parts;  // below the hive (the classes hive's own parts for HKCR)
};

// The classes hive is the machine folder plus SOFTWARE/Classes, so "X" there and
// "SOFTWARE\\Classes\\X" in the machine hive land in one folder. Returns nullopt only when the
// hive has no folder configured.
std::optional<KeyPlace> placeOf(const RegistryLocations& loc, Hive hive, const std::string& keyPath) {
    KeyPlace place;
    place.hiveFolder = hive == Hive::CurrentUser ? loc.currentUser : loc.localMachine;
    if (place.hiveFolder.empty()) return std::nullopt;
    place.folder = place.hiveFolder;
    if (hive == Hive::ClassesRoot) place.folder = place.folder / "SOFTWARE" / "Classes";
    place.parts = splitKeyPath(keyPath);
    for (const auto& p : place.parts) place.folder /= encodeName(p);
    return place;
}

// The handler follows the command value: present when the value is.
void syncUrlHandler(const Registry& registry) {
    // Opens the command key read-only, so a missing key is never created here, and compares only
    // whether a program is wanted with whether the entry file exists. An entry that already exists
    // is not rewritten.
    const RegistryLocations& loc = registry.locations();
    if (loc.applications.empty()) return;
    auto entry = urlHandlerEntryFile(loc.applications);
    std::optional<std::string> program;
    if (auto key = registry.open(Hive::ClassesRoot, "Quon\\shell\\open\\command", RegistryKey::Access::Read))
        if (auto command = key->getString("")) program = urlCommandProgram(*command);
    bool present = ::access(entry.c_str(), F_OK) == 0;
    if (program.has_value() == present) return;
    if (program) {
        if (!makeFolders(loc.applications) || !writeDesktopEntry(entry, urlHandlerEntry(*program))) return;
    } else if (!removeDesktopEntry(entry)) {
        return;  // as a failed write: the next change tries again
    }
    // The cache is refreshed only after the entry was actually written or removed.
    refreshHandlerCache(loc.applications);
}

}  // namespace

std::optional<RegistryKey> Registry::open(Hive hive, const std::string& keyPath, RegistryKey::Access access) const {
    using Hook = RegistryKey::Hook;
    const RegistryLocations& loc = locations_;
    auto place = placeOf(loc, hive, keyPath);
    if (!place) return std::nullopt;
    const auto& folder = place->folder;
    // The invoking user's hive lies in their home: root neither reads nor
    // writes it there; a child running as that user does.
    if (hive == Hive::CurrentUser && loc.currentUserToInvoker) return std::nullopt;
    // ReadWrite creates the folders, then requires write and search permission so that value files
    // can be replaced inside.
    if (access == RegistryKey::Access::ReadWrite) {
        if (!makeFolders(folder) || ::access(folder.c_str(), W_OK | X_OK) != 0) return std::nullopt;
    } else if (!isFolder(folder)) {
        return std::nullopt;
    }
    // The classes hive seen through the machine hive is the same key.
    auto parts = place->parts;
    // Stripping the prefix lets "SOFTWARE\\Classes\\Quon\\shell\\open\\command" in the machine
    // hive get the same hook as the classes-hive path.
    if (hive == Hive::LocalMachine && parts.size() > 2 && lower(parts[0]) == "software" && lower(parts[1]) == "classes")
        parts.erase(parts.begin(), parts.begin() + 2);
    // The Run test uses the unstripped parts, and the classes hive never gets a Run hook. The
    // machine hive writes to the machine autostart folder; the user hive writes to the user's.
    if (isRunKey(place->parts) && hive != Hive::ClassesRoot)
        return RegistryKey(folder, hive == Hive::LocalMachine ? loc.machineAutostart : loc.userAutostart, Hook::Run,
                           fault_);
    // The user hive never gets the link hook, and no hook is set without an applications folder.
    if (hive != Hive::CurrentUser && isUrlCommandKey(parts) && !loc.applications.empty())
        return RegistryKey(folder, loc.applications, Hook::UrlCommand, fault_);
    return RegistryKey(folder, {}, Hook::None, fault_);
}

// An empty path is refused so that a hive is never removed. The removal is bounded by the hive
// folder, and any non-user delete re-syncs the handler, since the removed subtree may have held
// the command key.
bool Registry::deleteTree(Hive hive, const std::string& keyPath) const {
    auto place = placeOf(locations_, hive, keyPath);
    if (!place || place->parts.empty()) return false;
    bool ok = removeTree(place->folder, place->hiveFolder) == RemoveResult::Removed;
    if (hive != Hive::CurrentUser) syncUrlHandler(*this);
    return ok;
}

// The '=' prefix separates value files from sub-key folders, whose encoded names can never start
// with '='. The default value "" is stored as "=%".
std::filesystem::path RegistryKey::valueFile(const std::string& name) const {
    return folder_ / ("=" + encodeName(name));
}

// Computes the path only: it checks no existence and ignores currentUserToInvoker.
std::optional<std::filesystem::path> Registry::valueFile(Hive hive, const std::string& keyPath,
                                                         const std::string& name) const {
    auto place = placeOf(locations_, hive, keyPath);
    if (!place) return std::nullopt;
    return RegistryKey(place->folder, {}, RegistryKey::Hook::None, fault_).valueFile(name);
}

std::optional<std::string> RegistryKey::getString(const std::string& name) const {
    return readFile(valueFile(name));
}

bool RegistryKey::writeValue(const std::string& name, const std::string& value) const {
    // The fault check comes first and short-circuits, so the write it picks touches no file.
    return writeAllowed(*fault_) && writeAside(valueFile(name), value);
}

// Only the default value of the command key is hooked; its other names, and every value of an
// unhooked key, are plain writes.
bool RegistryKey::setString(const std::string& name, const std::string& value) const {
    if (hook_ == Hook::UrlCommand && !name.empty()) return writeValue(name, value);
    if (hook_ == Hook::None) return writeValue(name, value);
    std::optional<DesktopEntry> entryText;
    std::filesystem::path entry;
    if (hook_ == Hook::Run) {
        if (!usableProgramPath(value)) return false;
        entryText = autostartEntry(value);
        entry = autostartEntryFile(hookFolder_, name);
    } else {
        auto program = urlCommandProgram(value);
        if (!program) return false;
        entryText = urlHandlerEntry(*program);
        entry = urlHandlerEntryFile(hookFolder_);
    }
    if (hookFolder_.empty() || !makeFolders(hookFolder_)) return false;
    // The old value is read before anything changes, so the entry can be put back if the value
    // write fails.
    auto previous = getString(name);
    // The entry is written before the value. For example, a Run value set to "/opt/x/run" while
    // the fault fires leaves an entry for the previous usable program, or no entry at all if there
    // was none.
    if (!writeDesktopEntry(entry, *entryText, 0644)) return false;
    if (writeValue(name, value)) {
        if (hook_ == Hook::UrlCommand) refreshHandlerCache(hookFolder_);
        return true;
    }
    // Keep the entry in step with the value that stayed.
    bool restored = false;
    if (previous && hook_ == Hook::Run && usableProgramPath(*previous))
        restored = writeDesktopEntry(entry, autostartEntry(*previous), 0644);
    if (previous && hook_ == Hook::UrlCommand)
        if (auto program = urlCommandProgram(*previous))
            restored = writeDesktopEntry(entry, urlHandlerEntry(*program));
    // A leftover entry is dropped on a best-effort basis; the result of the removal is not
    // checked.
    if (!restored) removeFile(entry);
    return false;
}

bool RegistryKey::deleteValue(const std::string& name) const {
    // The result is true only when both the value file and its mirrored entry are gone.
    bool ok = removeFile(valueFile(name));
    if (hook_ == Hook::Run && !hookFolder_.empty()) ok = removeFile(autostartEntryFile(hookFolder_, name)) && ok;
    if (hook_ == Hook::UrlCommand && name.empty()) {
        ok = removeFile(urlHandlerEntryFile(hookFolder_)) && ok;
        // The refresh runs even when removing the entry failed.
        refreshHandlerCache(hookFolder_);
    }
    return ok;
}

}  // namespace platform
