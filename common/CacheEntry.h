#pragma once
// One entry of the client cache or the web cache of the client database, as it
// is saved and read back. On saving, a present true needEncryption stores the
// value protected; entries the service reads back carry an empty
// needEncryption, those of the desktop program's reader whether the row was
// stored protected.
#include <optional>
#include <string>

struct CacheEntry {
    std::string key;
    std::string value;  // bytes
    std::optional<bool> needEncryption;
};
