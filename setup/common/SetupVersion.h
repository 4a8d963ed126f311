#pragma once
// The installed product (the uninstall entry in the registry) and version
// numbers: the installed one, and the one every program of this build
// carries in an ELF note (owner "Quon", type 1, four 32-bit numbers:
// major, minor, build, revision), added by quon_program.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct RunChoices;
namespace platform {
class Registry;
}
namespace platform {
class Registry;
}

// True when the uninstall entry exists; then also stores this program's own
// version in four parts in the OwnVersionText of `choices`.
[[nodiscard]] bool IsProductInstalled(const platform::Registry& registry, RunChoices& choices);
// The entry's "DisplayVersion"; empty when not installed or unreadable.
std::string ReadInstalledVersion(const platform::Registry& registry);
// The entry's "InstallLocation" into `folder`; false when it cannot be read.
[[nodiscard]] bool ReadInstallLocation(const platform::Registry& registry, std::string& folder);

// `ownVersion` against ReadInstalledVersion, both read as up to four numbers
// separated by '.', missing ones 0, each compared as unsigned 32 bits.
[[nodiscard]] bool IsNewerOrEqualVersion(const platform::Registry& registry, const std::string& ownVersion);
// The installed major number is below the own one.
[[nodiscard]] bool IsMajorUpgrade(const platform::Registry& registry, const std::string& ownVersion);

// "a.b.c.d" (or "a.b.c") from the file's version note; "0.0.0.0" when the
// path is empty, the file is missing or not ELF, or it carries no note.
std::string FormatFileVersion(const std::string& path, bool fourParts);
// FormatFileVersion of the running program.
std::string GetOwnFileVersion(bool fourParts);

// The four numbers of the file's version note, when it has a readable one.
std::optional<std::array<uint32_t, 4>> ReadVersionNote(const std::string& path);
