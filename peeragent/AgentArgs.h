#pragma once
// The peer agent's command line: "-p <port>" names the service's peer-link port.
#include <optional>
#include <string>
#include <vector>

struct AgentArgs {
    std::string port = "8400";
    // Set when a "-p" value is unusable (no digits, or outside the int range);
    // the program then ends without connecting.
    std::optional<std::string> error;
};

// Scans every argument (pass them without the program name). Each "-p" with a
// following argument sets the port: leading blanks and a sign are allowed, the
// number ends at the first non-digit. A later "-p" wins; a trailing "-p" is ignored.
AgentArgs parseAgentArgs(const std::vector<std::string>& args);
