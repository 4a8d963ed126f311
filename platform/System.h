#pragma once
// Facts about this program and machine, and small local checks.
#include <sys/types.h>

#include <filesystem>
#include <map>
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

// The processes whose open files count as written by a program of the
// product: those running one of `programs` (real paths) with `owner` as their
// real and effective user.
struct WritingPrograms {
    std::set<std::filesystem::path> programs;
    uid_t owner = 0;
};

// The files directly in `folder` that a process of `writers` holds open for
// writing now, by their real paths, each with the program that holds it.
// Descriptors of other users' processes and of other programs count for
// nothing, nor do those open for reading only. Sees what this process may
// look at (everything when it runs as root); empty when /proc cannot be read.
std::map<std::filesystem::path, std::filesystem::path> filesOpenIn(const std::filesystem::path& folder,
                                                                   const WritingPrograms& writers);

// Kernel release from uname(2), e.g. "6.1.0-18-amd64"; nullopt on failure.
std::optional<std::string> kernelRelease();

// Reads a pid from the first line of `path`: blanks around it are allowed,
// anything else but digits makes the file count as holding no pid.
std::optional<long> readPidFile(const std::string& path);

}  // namespace platform
