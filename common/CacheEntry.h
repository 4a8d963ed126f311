#pragma once
// One entry of the client cache or the web cache of the client database, as it
// is saved and read back. On saving, a present true needEncryption stores the
// value protected; entries read back carry an empty needEncryption.
#include <optional>
#include <string>

struct CacheEntry {
    std::string key;
    std::string value;  // bytes
    std::optional<bool> needEncryption;
};
