#pragma once
// Facts about this program and machine, and small local checks.
#include <optional>
#include <string>

namespace platform {

// Full path of the running program (/proc/self/exe); empty when unreadable.
std::string executablePath();

// True when binding 127.0.0.1:<port> over TCP fails (no address-reuse option);
// false when the network stack cannot be used at all.
bool isTcpPortTaken(int port);

// Kernel release from uname(2), e.g. "6.1.0-18-amd64"; nullopt on failure.
std::optional<std::string> kernelRelease();

// Reads a pid from the first line of `path`: blanks around it are allowed,
// anything else but digits makes the file count as holding no pid.
std::optional<long> readPidFile(const std::string& path);

}  // namespace platform
