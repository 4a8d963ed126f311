/*
 * Reads the facts that describe this machine: hardwareFacts passes the machine id file and then
 * four files of the DMI folder, in a fixed order, through readFact, and keeps each one that yields
 * text, so the result holds from none to five entries. hostName asks the injected source when one
 * is set, and gethostname otherwise.
 */
#include "platform/MachineInfo.h"

#include <unistd.h>

#include <climits>
#include <fstream>

namespace platform {

namespace {

constexpr size_t kMaxFactSize = 255;

std::optional<std::string> readFact(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than a fact may hold tells an oversized one apart.
    std::string text(kMaxFactSize + 2, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<size_t>(in.gcount()));
    // A NUL byte ends the fact: "ab\0cd" gives "ab".
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    if (text.empty() || text.size() > kMaxFactSize) return std::nullopt;
    return text;
}

}  // namespace

std::vector<std::string> hardwareFacts(const MachineFactSources& sources) {
    std::vector<std::string> facts;
    if (auto id = readFact(sources.machineIdFile)) facts.push_back(*id);
    for (const char* name : {"product_uuid", "board_serial", "product_serial", "bios_version"})
        if (auto fact = readFact(sources.dmiFolder / name)) facts.push_back(*fact);
    return facts;
}

std::optional<std::string> hostName(const MachineFactSources& sources) {
    if (sources.hostName) {
        auto name = sources.hostName();
        if (!name || name->empty()) return std::nullopt;
        return name;
    }
    // The buffer is zeroed and passed one byte short, so it keeps a terminating NUL even when
    // gethostname truncates a long name without one.
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
    return std::string(buf);
}

}  // namespace platform
