/*
 * Maps a request path to a regular file below the static root, reads it, and caches its bytes
 * under the decoded path. resolveStaticFile refuses dot segments, NUL and backslashes,
 * canonicalises the path (following symlinks) and checks that the result stays below the root.
 * readRegularFile reads through a descriptor that refuses a final symlink. StaticCache::lookup
 * serves a cached file only while lstat of its canonical path still gives the stored device,
 * inode, size and modification time; otherwise it resolves and reads the file again.
 */
#include "service/core/web/StaticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace web {

namespace {

// Compares whole components, not characters: root /srv/static and /srv/static-old/x differ at
// "static" against "static-old" and give false, where a string prefix test would pass.
bool insideRoot(const std::filesystem::path& root, const std::filesystem::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return q != p.end();  // the root itself is not a file inside it
}

FileStamp stampOf(const struct stat& st) {
    FileStamp s;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::int64_t>(st.st_size);
    // Modification time as nanoseconds: 5 s and 20 ns give 5'000'000'020, so edits within the same
    // second still change the stamp.
    s.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return s;
}

}  // namespace

StaticResult resolveStaticFile(const std::filesystem::path& root, std::string_view path) {
    if (path.empty() || path.front() != '/') return {StaticLookup::BadPath, {}};
    // "/" serves index.html; "/a/b.css" becomes "a/b.css".
    std::string_view rel = path == "/" ? std::string_view("index.html") : path.substr(1);
    if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos)
        return {StaticLookup::BadPath, {}};

    bool emptySegment = false;
    std::size_t pos = 0;
    // The <= makes the text after the last slash a segment too: "css/" yields "css", then "" at
    // pos 4, and the loop ends at pos 5. Dot segments give BadPath even after an empty one;
    // otherwise an empty segment ("a//b", a trailing slash) gives NotFound.
    while (pos <= rel.size()) {
        std::size_t slash = rel.find('/', pos);
        if (slash == std::string_view::npos) slash = rel.size();
        std::string_view seg = rel.substr(pos, slash - pos);
        if (seg == "." || seg == "..") return {StaticLookup::BadPath, {}};
        if (seg.empty()) emptySegment = true;
        pos = slash + 1;
    }
    if (emptySegment) return {StaticLookup::NotFound, {}};

    std::error_code ec;
    // canonical fails on a missing file and resolves symlinks, so a link leading out of the root
    // comes back as Outside.
    std::filesystem::path canon = std::filesystem::canonical(root / std::filesystem::path(std::string(rel)), ec);
    if (ec) return {StaticLookup::NotFound, {}};
    if (!insideRoot(root, canon)) return {StaticLookup::Outside, {}};
    if (!std::filesystem::is_regular_file(canon, ec) || ec) return {StaticLookup::NotFound, {}};
    return {StaticLookup::Found, std::move(canon)};
}

bool readRegularFile(const std::filesystem::path& file, std::string& out, FileStamp* stamp) {
    // O_NOFOLLOW refuses a symlink put in place after canonical resolved the path, and fstat
    // checks the very file that was opened.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        if (stamp) *stamp = stampOf(st);
        out.clear();
        // One read more than the size tells a file that grew meanwhile.
        std::size_t have = 0;
        // For a 100-byte file the buffer holds 101: a read returns 100, the next returns 0, and
        // have ends at 100. A file that grows fills the buffer and doubles it.
        out.resize(static_cast<std::size_t>(st.st_size) + 1);
        for (;;) {
            if (have == out.size()) out.resize(out.size() * 2);
            ssize_t n = ::read(fd, out.data() + have, out.size() - have);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        out.resize(ok ? have : 0);
    }
    ::close(fd);
    return ok;
}

StaticCache::Result StaticCache::lookup(const std::filesystem::path& root, const std::string& decodedPath) {
    {
        // A shared lock, so many threads can check cached entries at once.
        std::shared_lock<std::shared_mutex> lock(mutex_);
        auto it = entries_.find(decodedPath);
        if (it != entries_.end()) {
            struct stat st {};
            // lstat: a file replaced by a symlink is resolved afresh.
            if (::lstat(it->second.file->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                stampOf(st) == it->second.stamp)
                return {StaticLookup::Found, it->second.file};
        }
    }
    // Resolved without the lock; a failure also drops any stale entry for the path.
    StaticResult r = resolveStaticFile(root, decodedPath);
    if (r.status != StaticLookup::Found) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        entries_.erase(decodedPath);
        return {r.status, nullptr};
    }
    auto file = std::make_shared<File>();
    FileStamp stamp;
    // A read failure leaves the cache as it was.
    if (!readRegularFile(r.file, file->body, &stamp)) return {StaticLookup::NotFound, nullptr};
    file->contentType = std::string(contentTypeFor(r.file.native()));
    file->path = std::move(r.file);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Only files up to kMaxFile are kept, and a new path only while fewer than kMaxEntries exist;
    // an existing path is refreshed. Otherwise the old entry goes, but the file is still returned.
    if (file->body.size() <= kMaxFile && (entries_.size() < kMaxEntries || entries_.count(decodedPath)))
        entries_[decodedPath] = Entry{stamp, file};
    else
        entries_.erase(decodedPath);
    return {StaticLookup::Found, std::move(file)};
}

void StaticCache::clear() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    entries_.clear();
}

std::string_view contentTypeFor(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"html", "text/html"},        {"htm", "text/html"},          {"js", "application/javascript"},
        {"mjs", "application/javascript"}, {"css", "text/css"},      {"json", "application/json"},
        {"map", "application/json"},  {"png", "image/png"},          {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},      {"webp", "image/webp"},        {"woff", "font/woff"},
        {"woff2", "font/woff2"},      {"ttf", "font/ttf"},           {"otf", "font/otf"},
        {"txt", "text/plain"},        {"xml", "application/xml"},    {"wasm", "application/wasm"},
        {"pdf", "application/pdf"},
    };
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    // Only a dot after the last slash starts an extension: "dir.v2/readme" gives octet-stream. The
    // extension is lowercased, so "A.PNG" gives image/png.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string ext(path.substr(dot + 1));
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (const auto& [e, type] : table)
            if (e == ext) return type;
    }
    return "application/octet-stream";
}

}  // namespace web
