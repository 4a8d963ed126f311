/*
 * Turns the logs folder's cap setting into bytes and splits that cap into per-file limits for the
 * agent and the service.
 */
#include "common/LogLimits.h"

#include <algorithm>
#include <string>

#include "common/Integers.h"
#include "common/Properties.h"

std::optional<int64_t> logMaxTotalBytes(ProgramSettings& settings) {
    auto value = settings.get(kLogMaxTotalBytesSetting);
    if (!value || value->empty()) return kDefaultLogMaxTotalBytes;
    const auto bytes = parseInteger<int64_t>(*value);
    if (!bytes || *bytes <= 0) return std::nullopt;
    return bytes;
}

int64_t serviceLogFileLimit(int64_t ownLimit, int64_t cap) {
    // With the 300 MiB default, the agent gets 75 MiB and the service at most (300 − 75) / 2 =
    // 112.5 MiB; the max with 1 keeps a tiny cap from giving 0.
    return cap > 0 ? std::min(ownLimit, std::max<int64_t>((cap - agentLogFileLimit(cap)) / 2, 1)) : ownLimit;
}

int64_t agentLogFileLimit(int64_t cap) {
    return cap > 0 ? std::min(kDefaultLogFileBytes, std::max<int64_t>(cap / 4, 1)) : kDefaultLogFileBytes;
}
