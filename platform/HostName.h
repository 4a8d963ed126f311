#pragma once
// The computer's DNS name from local configuration only (no resolver query):
// the host name when it already holds a dot, else the first name of the hosts
// file line that lists the short name and is itself "<short name>.<domain>".
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// nullopt when the host name cannot be read.
std::optional<std::string> computerFqdn(const std::filesystem::path& hostsFile = "/etc/hosts");

// The same from a given short host name (tests).
std::string qualifyHostName(const std::string& hostName, const std::filesystem::path& hostsFile);

}  // namespace platform
