/*
 * Builds XDG desktop entry text from a DesktopEntry and writes or removes the file.
 * renderDesktopEntry refuses any entry whose values could break the line-based format: it checks
 * the program, the field code, every value and each extra key, then joins the quoted arguments
 * into the Exec line and emits the keys in a fixed order. writeDesktopEntry hands that text to
 * writeFileAtomic. createShortcut makes the folder, then chains shortcutEntry, desktopEntryFile
 * and writeDesktopEntry.
 */
#include "platform/DesktopEntry.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileIo.h"
#include "platform/TextChecks.h"

namespace platform {
namespace {

// A string value: backslash as "\\" (the only escape a value of ours needs).
std::string stringValue(const std::string& s) {
    // Other characters pass through unchanged. Control characters never reach here because
    // renderDesktopEntry rejects them first, so a newline can never split a value. For example,
    // a\b becomes a\\b.
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

// An empty key, or one holding '=', '[' or a space, fails. An extra key therefore cannot open a
// section or shift the key/value split.
bool validKey(const std::string& key) {
    if (key.empty()) return false;
    for (unsigned char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Only the URL and file field codes are accepted, or none at all.
bool validFieldCode(const std::string& code) {
    return code.empty() || code == "%u" || code == "%U" || code == "%f" || code == "%F";
}

}  // namespace

// Escaping happens in two layers. First the argument is double-quoted, with '"', '`', '$' and '\'
// backslash-escaped. Then the quoted text is escaped as a string value: each backslash is doubled,
// and each '%' becomes "%%" so it is never read as a field code. Traced: a$b%c becomes "a\$b%c"
// and then "a\\$b%%c".
std::string desktopExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (char c : argument) {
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

std::optional<std::string> renderDesktopEntry(const DesktopEntry& e) {
    // The program must be an absolute path, so the entry does not depend on a search path; an
    // empty exec vector also fails here.
    if (e.exec.empty() || e.exec[0].empty() || e.exec[0][0] != '/') return std::nullopt;
    if (!validFieldCode(e.execFieldCode)) return std::nullopt;
    for (const auto& a : e.exec)
        if (hasControlCharacter(a)) return std::nullopt;
    if (hasControlCharacter(e.name) || hasControlCharacter(e.comment) || hasControlCharacter(e.icon) || hasControlCharacter(e.workingFolder.string()))
        return std::nullopt;
    // Each type is followed by ';', giving "a;b;". An empty type, or one holding ';' or '\', is
    // refused because it would split or escape the list.
    std::string mime;
    for (const auto& m : e.mimeTypes) {
        if (m.empty() || hasControlCharacter(m) || m.find(';') != std::string::npos || m.find('\\') != std::string::npos)
            return std::nullopt;
        mime += m + ";";
    }
    std::string exec;
    // Arguments are joined by single spaces; because each is quoted whole, blanks inside an
    // argument stay inside it.
    for (const auto& a : e.exec) {
        if (!exec.empty()) exec += ' ';
        exec += desktopExecArgument(a);
    }
    // The field code goes after the arguments, unquoted, so the launcher substitutes it.
    if (!e.execFieldCode.empty()) exec += " " + e.execFieldCode;

    // Name is always written, even when empty; the optional keys follow only when set.
    std::string text = "[Desktop Entry]\nType=Application\nName=" + stringValue(e.name) + "\n";
    if (!e.comment.empty()) text += "Comment=" + stringValue(e.comment) + "\n";
    text += "Exec=" + exec + "\n";
    if (!e.workingFolder.empty()) text += "Path=" + stringValue(e.workingFolder.string()) + "\n";
    if (!e.icon.empty()) text += "Icon=" + stringValue(e.icon) + "\n";
    text += "Terminal=false\n";
    if (e.noDisplay) text += "NoDisplay=true\n";
    if (!mime.empty()) text += "MimeType=" + mime + "\n";
    // Extra keys come last, in vector order. One bad key or value discards the text built so far
    // and fails the whole render.
    for (const auto& [key, value] : e.extra) {
        if (!validKey(key) || hasControlCharacter(value)) return std::nullopt;
        text += key + "=" + stringValue(value) + "\n";
    }
    return text;
}

// Each byte outside letters, digits, '.', '_' and '-' becomes '-', so the name holds no '/' and
// cannot leave `folder`. Example: "My App/2" gives "My-App-2.desktop".
std::filesystem::path desktopEntryFile(const std::filesystem::path& folder, const std::string& name) {
    std::string file;
    for (unsigned char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        file += keep ? static_cast<char>(c) : '-';
    }
    // Prefixing '-' keeps the file from being hidden and stops "." or ".." from forming; an empty
    // name gives "-.desktop".
    if (file.empty() || file[0] == '.') file.insert(0, "-");
    return folder / (file + ".desktop");
}

bool writeDesktopEntry(const std::filesystem::path& file, const DesktopEntry& entry, mode_t mode) {
    auto text = renderDesktopEntry(entry);
    // Nothing is written when rendering fails.
    return text && writeFileAtomic(file, *text, mode);
}

bool removeDesktopEntry(const std::filesystem::path& file) {
    // ENOENT counts as success, since the file being absent is the wanted end state.
    return ::unlink(file.c_str()) == 0 || errno == ENOENT;
}

DesktopEntry shortcutEntry(const Shortcut& s) {
    DesktopEntry e;
    e.name = s.name;
    e.comment = s.comment;
    // The program alone: no arguments and no field code.
    e.exec = {s.program.string()};
    e.workingFolder = s.workingFolder;
    e.icon = s.icon;
    return e;
}

bool createShortcut(const Shortcut& s) {
    if (s.folder.empty() || s.name.empty()) return false;
    if (!makeFolders(s.folder)) return false;
    // Launchers marked executable get 0755; all others get 0644.
    return writeDesktopEntry(desktopEntryFile(s.folder, s.name), shortcutEntry(s), s.executable ? 0755 : 0644);
}

}  // namespace platform
