/*
 * Unpacks a 7z archive with libarchive below a destination folder and refuses unsafe entries. Each
 * entry's path and hard-link target must be plain relative paths, and no parent folder on disk may
 * be something other than a folder. Accepted entries are rebased under the destination, stripped
 * of set-id bits and written through the disk writer, with file data copied block by block in
 * copyData. Failed entries are counted and skipped, and a Utf8Locale object keeps the thread in
 * UTF-8 for the whole run.
 */
#include "setup/7zdec/ExtractFiles.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

#include <string>

namespace {

// Archive names are read as UTF-8 whatever the program's locale is; the
// thread's own locale is put back afterwards.
class Utf8Locale {
public:
    Utf8Locale() {
        // When newlocale fails, locale_ stays null: nothing is switched and the destructor does
        // nothing.
        locale_ = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (locale_) previous_ = ::uselocale(locale_);
    }
    ~Utf8Locale() {
        if (!locale_) return;
        ::uselocale(previous_);
        ::freelocale(locale_);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    locale_t locale_ = static_cast<locale_t>(0);
    locale_t previous_ = static_cast<locale_t>(0);
};

// A relative path without "." or ".." parts and without empty parts.
bool isPlainRelative(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        // A trailing "/" (a folder entry) leaves one empty last part.
        if (part.empty() && end != path.size()) return false;
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// True when no folder on the way from `root` to the entry `relative` is a
// link on disk (a link made by an earlier entry included).
bool noLinkOnTheWay(const std::string& root, const std::string& relative) {
    size_t pos = 0;
    // Checks each parent folder, not the entry itself: for "d/e/f", root + "d" and root + "d/e". A
    // missing one passes; only something that exists and is not a folder, such as a link, refuses.
    while ((pos = relative.find('/', pos)) != std::string::npos) {
        std::string part = root + relative.substr(0, pos);
        struct stat st {};
        if (::lstat(part.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return false;
        ++pos;
    }
    return true;
}

bool copyData(archive* in, archive* out) {
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int r = archive_read_data_block(in, &buffer, &size, &offset);
        if (r == ARCHIVE_EOF) return true;
        // Warnings are let through; only results below ARCHIVE_WARN fail the entry. The offset is
        // passed on so each block lands at its place in the file.
        if (r < ARCHIVE_WARN) return false;
        if (archive_write_data_block(out, buffer, size, offset) < ARCHIVE_WARN) return false;
    }
}

}  // namespace

extern "C" int ExtractFiles(const char* archivePath, const char* destination, ExtractFilesCallback onFile) {
    if (!archivePath || !destination || !*destination) return -1;
    Utf8Locale utf8;
    std::string root = destination;
    // destination is non-empty here, so back() is defined; the trailing '/' makes root + relative
    // a path.
    if (root.back() != '/') root += '/';

    archive* in = archive_read_new();
    archive_read_support_format_7zip(in);
    if (archive_read_open_filename(in, archivePath, 1 << 16) != ARCHIVE_OK) {
        archive_read_free(in);
        return -1;
    }
    archive* out = archive_write_disk_new();
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM);

    int failed = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        // A broken header ends the whole read and counts as one failure; entries already written
        // stay on disk.
        if (r < ARCHIVE_WARN) {
            ++failed;
            break;
        }
        const char* name = archive_entry_pathname(entry);
        std::string relative = name ? name : "";
        const char* hardlink = archive_entry_hardlink(entry);
        if (!isPlainRelative(relative) || (hardlink && !isPlainRelative(hardlink)) ||
            !noLinkOnTheWay(root, relative)) {
            ++failed;
            continue;
        }
        const bool isFolder = archive_entry_filetype(entry) == AE_IFDIR;
        if (!isFolder && onFile) onFile(relative.c_str());

        archive_entry_set_pathname(entry, (root + relative).c_str());
        if (hardlink) archive_entry_set_hardlink(entry, (root + hardlink).c_str());
        // 01777 keeps the permission and sticky bits and drops set-user-id and set-group-id: 04755
        // becomes 0755.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 01777);
        if (archive_write_header(out, entry) < ARCHIVE_WARN) {
            ++failed;
            continue;
        }
        bool ok = true;
        // Only regular files with content carry data; finish_entry still runs after a failed copy
        // so the writer closes the entry.
        if (archive_entry_size(entry) > 0 && archive_entry_filetype(entry) == AE_IFREG) ok = copyData(in, out);
        if (archive_write_finish_entry(out) < ARCHIVE_WARN) ok = false;
        if (!ok) ++failed;
    }
    archive_write_free(out);
    archive_read_free(in);
    return failed;
}
