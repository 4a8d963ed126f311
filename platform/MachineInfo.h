#pragma once
// Facts that describe this machine, as input of the client id. Only their
// combination with the time of generation has to be unique; none of them is a
// secret on its own, and none is ever logged.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct MachineFactSources {
    std::filesystem::path machineIdFile = "/etc/machine-id";
    // DMI (SMBIOS) files; several of them are readable by root only.
    std::filesystem::path dmiFolder = "/sys/class/dmi/id";
    // Empty: gethostname(2).
    std::function<std::optional<std::string>()> hostName;
};

// The hardware facts that can be read, in this order: the machine id, then the
// DMI files product_uuid, board_serial, product_serial and bios_version. Each
// fact is the file's text without trailing blanks and line ends; a missing,
// unreadable or empty file, or one longer than 255 bytes, contributes nothing.
std::vector<std::string> hardwareFacts(const MachineFactSources& sources = {});

// The host name, or nullopt when it cannot be read or is empty.
std::optional<std::string> hostName(const MachineFactSources& sources = {});

}  // namespace platform
