#include "service/core/web/StaticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace web {

namespace {

bool insideRoot(const std::filesystem::path& root, const std::filesystem::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (q == p.end() || *r != *q) return false;
    }
    return q != p.end();  // the root itself is not a file inside it
}

}  // namespace

StaticResult resolveStaticFile(const std::filesystem::path& root, std::string_view path) {
    if (path.empty() || path.front() != '/') return {StaticLookup::BadPath, {}};
    std::string_view rel = path == "/" ? std::string_view("index.html") : path.substr(1);
    if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos)
        return {StaticLookup::BadPath, {}};

    bool emptySegment = false;
    std::size_t pos = 0;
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
    std::filesystem::path canon = std::filesystem::canonical(root / std::filesystem::path(std::string(rel)), ec);
    if (ec) return {StaticLookup::NotFound, {}};
    if (!insideRoot(root, canon)) return {StaticLookup::Outside, {}};
    if (!std::filesystem::is_regular_file(canon, ec) || ec) return {StaticLookup::NotFound, {}};
    return {StaticLookup::Found, std::move(canon)};
}

bool readRegularFile(const std::filesystem::path& file, std::string& out) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        out.clear();
        out.reserve(static_cast<std::size_t>(st.st_size));
        std::array<char, 65536> buf{};
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) break;
            out.append(buf.data(), static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return ok;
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
