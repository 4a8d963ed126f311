#pragma once
// Facts about this program and machine, and small local checks.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace platform {

// Full path of the running program (/proc/self/exe); empty when unreadable.
std::string executablePath();

// True when a TCP listener on 127.0.0.1:<port> with the address-reuse option
// (as the service's servers bind) could not bind it: another socket listens
// there or holds it without the option. A port whose last connections wait
// in TIME_WAIT counts as free. False when the network stack cannot be used.
bool isTcpPortTaken(int port);

// The files directly in `folder` that some process has open now (as far as
// this process may look: all of them when it runs as root), by their real
// paths. Empty when /proc cannot be read.
std::set<std::filesystem::path> filesOpenIn(const std::filesystem::path& folder);

// Kernel release from uname(2), e.g. "6.1.0-18-amd64"; nullopt on failure.
std::optional<std::string> kernelRelease();

// Reads a pid from the first line of `path`: blanks around it are allowed,
// anything else but digits makes the file count as holding no pid.
std::optional<long> readPidFile(const std::string& path);

}  // namespace platform
