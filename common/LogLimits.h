#pragma once
// The logs folder's cap ("log.maxTotalBytes" of QuonService.properties) and
// the shares of it that the programs writing there hold their files to: the
// service's current file, and the agent's, which the service's clean-up keeps
// while the agent writes it. What is left of the cap holds the older files.
#include <cstdint>
#include <optional>

class ProgramSettings;

inline constexpr const char* kLogMaxTotalBytesSetting = "log.maxTotalBytes";
inline constexpr int64_t kDefaultLogMaxTotalBytes = 314572800;  // 300 MiB
// A program's file when no cap bounds it (the service's as the agent's).
inline constexpr int64_t kDefaultLogFileBytes = 104857600;  // 100 MiB

// The cap in `settings`: the default when the key is missing or empty;
// nullopt when its value is no positive number.
std::optional<int64_t> logMaxTotalBytes(ProgramSettings& settings);

// The most the service's current file holds under `cap` (0: no cap): its own
// limit, and at most half of what the agent's share leaves, so that the file
// just rotated still fits beside the one being written and the agent's.
int64_t serviceLogFileLimit(int64_t ownLimit, int64_t cap);
// The most one file of the agent holds under `cap` (0: no cap): a quarter.
int64_t agentLogFileLimit(int64_t cap);
