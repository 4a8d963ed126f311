/*
 * Reads a product version stored as an ELF note in a program file and compares versions with the
 * DisplayVersion of the installed uninstall entry. ReadVersionNote walks the ELF header and note
 * segments through ElfFile, which reads only by bounded pread, while Reader decodes fields in the
 * file's byte order. FormatFileVersion turns the four numbers into text, and the remaining
 * functions read the uninstall entry and compare dotted versions part by part.
 */
#include "setup/common/SetupVersion.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/Registry.h"
#include "setup/common/SetupContext.h"
#include "setup/common/SetupRegistry.h"

namespace {

using platform::Hive;
using platform::RegistryKey;

std::optional<RegistryKey> openUninstallEntry(const platform::Registry& registry) {
    return registry.open(Hive::LocalMachine, UninstallEntryKeyPath(), RegistryKey::Access::Read);
}

struct Version {
    uint32_t part[4] = {0, 0, 0, 0};
};

Version parseVersion(const std::string& text) {
    int p[4] = {0, 0, 0, 0};
    // sscanf stops at the first part that does not parse and leaves the rest at 0, so "2.5" gives
    // {2, 5, 0, 0} and "" gives all zeros.
    std::sscanf(text.c_str(), "%d.%d.%d.%d", &p[0], &p[1], &p[2], &p[3]);
    Version v;
    for (int i = 0; i < 4; ++i) v.part[i] = static_cast<uint32_t>(p[i]);
    return v;
}

// The file read with pread only within its size; every offset checked.
class ElfFile {
public:
    explicit ElfFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ElfFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    bool read(uint64_t offset, void* out, size_t size) const {
        // The bound keeps offset plus size within the signed file offset that pread takes.
        if (fd_ < 0 || offset > static_cast<uint64_t>(INT64_MAX) - size) return false;
        auto* p = static_cast<char*>(out);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd_, p + done, size - done, static_cast<off_t>(offset + done));
            // Interrupted reads are retried. End of file or any other error fails the whole read,
            // so a short file never passes a partly filled buffer off as success.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

constexpr uint32_t kPtNote = 4;
constexpr uint32_t kNoteType = 1;
constexpr uint64_t kMaxNoteSegment = 1 << 20;
constexpr unsigned kMaxProgramHeaders = 4096;

struct Reader {
    bool bigEndian = false;
    uint64_t get(const unsigned char* p, size_t size) const {
        uint64_t v = 0;
        for (size_t i = 0; i < size; ++i) {
            // The value is built from its most significant byte: bytes 01 02 give 0x0201
            // little-endian and 0x0102 big-endian.
            size_t at = bigEndian ? i : size - 1 - i;
            v = (v << 8) | p[at];
        }
        return v;
    }
};

// Our note among the notes of one segment.
std::optional<std::array<uint32_t, 4>> findNote(const std::vector<unsigned char>& seg, const Reader& r, uint64_t align) {
    size_t at = 0;
    // pad rounds up to the alignment. With align 4, a name size of 5 takes 8 bytes, so the
    // description starts at at+20 and the next note at at+20+pad(descSize).
    auto pad = [align](uint64_t n) { return (n + align - 1) / align * align; };
    while (seg.size() - at >= 12) {
        uint64_t nameSize = r.get(&seg[at], 4), descSize = r.get(&seg[at + 4], 4), type = r.get(&seg[at + 8], 4);
        uint64_t nameAt = at + 12;
        uint64_t descAt = nameAt + pad(nameSize);
        uint64_t next = descAt + pad(descSize);
        // A note reaching past the segment ends the search instead of reading outside seg.
        if (descAt > seg.size() || next > seg.size() || descAt + descSize > seg.size()) return std::nullopt;
        // The name size 5 includes the terminating NUL, and the 16-byte description holds four
        // 32-bit words in the file's byte order.
        if (type == kNoteType && nameSize == 5 && std::memcmp(&seg[nameAt], "Quon", 5) == 0 && descSize == 16) {
            std::array<uint32_t, 4> v{};
            for (size_t i = 0; i < 4; ++i) v[i] = static_cast<uint32_t>(r.get(&seg[descAt + 4 * i], 4));
            return v;
        }
        // If the computed next offset does not move forward after an arithmetic wrap, the search
        // stops instead of looping.
        if (next <= at) return std::nullopt;
        at = static_cast<size_t>(next);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::array<uint32_t, 4>> ReadVersionNote(const std::string& path) {
    if (path.empty()) return std::nullopt;
    ElfFile file(path);
    unsigned char ident[64] = {};
    if (!file.read(0, ident, 16) || std::memcmp(ident, "\x7f" "ELF", 4) != 0) return std::nullopt;
    // Byte 4 is the ELF class (1 for 32-bit, 2 for 64-bit) and byte 5 the data encoding (1 for
    // little-endian, 2 for big-endian); any other values are rejected.
    bool is64 = ident[4] == 2;
    if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)) return std::nullopt;
    Reader r;
    r.bigEndian = ident[5] == 2;
    // The header is 52 bytes for 32-bit and 64 bytes for 64-bit files; the program header table's
    // offset, entry size and count are taken from their positions for that class.
    if (!file.read(0, ident, is64 ? 64 : 52)) return std::nullopt;
    uint64_t phoff = is64 ? r.get(ident + 32, 8) : r.get(ident + 28, 4);
    uint64_t phentsize = is64 ? r.get(ident + 54, 2) : r.get(ident + 42, 2);
    uint64_t phnum = is64 ? r.get(ident + 56, 2) : r.get(ident + 44, 2);
    size_t needed = is64 ? 56 : 32;
    // An entry size smaller than the fields read, or more than 4096 headers, rejects the file.
    if (phoff == 0 || phentsize < needed || phnum > kMaxProgramHeaders) return std::nullopt;
    for (uint64_t i = 0; i < phnum; ++i) {
        unsigned char ph[56] = {};
        // A header that cannot be read ends the search, while an empty, oversized or unreadable
        // note segment below only skips to the next header.
        if (!file.read(phoff + i * phentsize, ph, needed)) return std::nullopt;
        if (r.get(ph, 4) != kPtNote) continue;
        uint64_t offset = is64 ? r.get(ph + 8, 8) : r.get(ph + 4, 4);
        uint64_t size = is64 ? r.get(ph + 32, 8) : r.get(ph + 16, 4);
        uint64_t align = is64 ? r.get(ph + 48, 8) : r.get(ph + 28, 4);
        if (size == 0 || size > kMaxNoteSegment) continue;
        std::vector<unsigned char> seg(static_cast<size_t>(size));
        if (!file.read(offset, seg.data(), seg.size())) continue;
        // An alignment of 8 is used as given, and any other value is treated as 4.
        if (auto v = findNote(seg, r, align == 8 ? 8 : 4)) return v;
    }
    return std::nullopt;
}

std::string FormatFileVersion(const std::string& path, bool fourParts) {
    auto v = ReadVersionNote(path);
    if (!v) return "0.0.0.0";
    std::string text = std::to_string((*v)[0]) + "." + std::to_string((*v)[1]) + "." + std::to_string((*v)[2]);
    if (fourParts) text += "." + std::to_string((*v)[3]);
    return text;
}

std::string GetOwnFileVersion(bool fourParts) {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return FormatFileVersion("", fourParts);
    return FormatFileVersion(std::string(buf.data(), static_cast<size_t>(n)), fourParts);
}

bool IsProductInstalled(const platform::Registry& registry, RunChoices& choices) {
    if (!openUninstallEntry(registry)) return false;
    // Besides answering, this stores this program's version in choices; RestoreUninstallRegistry
    // writes it as DisplayVersion.
    choices.OwnVersionText = GetOwnFileVersion(true);
    return true;
}

std::string ReadInstalledVersion(const platform::Registry& registry) {
    auto key = openUninstallEntry(registry);
    if (!key) return "";
    // A missing entry or value gives "", which parseVersion reads as all zeros.
    return key->getString("DisplayVersion").value_or("");
}

bool ReadInstallLocation(const platform::Registry& registry, std::string& folder) {
    auto key = openUninstallEntry(registry);
    if (!key) return false;
    auto value = key->getString("InstallLocation");
    if (!value) return false;
    folder = *value;
    return true;
}

bool IsNewerOrEqualVersion(const platform::Registry& registry, const std::string& ownVersion) {
    Version own = parseVersion(ownVersion), installed = parseVersion(ReadInstalledVersion(registry));
    for (int i = 0; i < 4; ++i)
        if (own.part[i] != installed.part[i]) return own.part[i] > installed.part[i];
    return true;
}

bool IsMajorUpgrade(const platform::Registry& registry, const std::string& ownVersion) {
    return parseVersion(ReadInstalledVersion(registry)).part[0] < parseVersion(ownVersion).part[0];
}
