#pragma once
// Host-name cache in front of name resolution. A name is resolved once; its
// addresses are kept until they expire (5 minutes by default) and answered from
// memory meanwhile. Failed resolutions are not kept. Address literals are
// answered as they are, without a lookup. Thread-safe; a lookup runs without
// the lock held.
//
// Failures are negative getaddrinfo codes (EAI_*, text from gai_strerror).
#include <stddef.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class ArdHostInfo {
public:
    // Monotonic milliseconds.
    using Clock = std::function<int64_t()>;
    // Resolves name (and port, may be empty) into numeric address texts, in the
    // order to try them; returns 0 or an EAI_* code.
    using Resolver = std::function<int(const std::string& name, const std::string& port, std::vector<std::string>& addresses)>;

    static constexpr int64_t kDefaultTtlMs = 5 * 60 * 1000;

    // The system resolver, the monotonic clock, the default expiry.
    ArdHostInfo();
    ArdHostInfo(Clock clock, Resolver resolver, int64_t ttlMs = kDefaultTtlMs);

    // Chooses the host text to resolve for `name`: the address last marked valid,
    // else the first address of the name (looked up when not cached or expired).
    // host: output buffer of hostSize bytes; count (may be null): number of
    // addresses known for the name. Returns 0, or a negative EAI_* code
    // (EAI_NONAME for a missing name, EAI_OVERFLOW when the text does not fit).
    int GetHostInfo(const char* name, const char* port, char* host, size_t hostSize, int* count);

    // Records that `host` (one of the name's addresses) worked (valid != 0) and
    // is preferred from now on, or failed (valid == 0), so the next address is
    // chosen. 0, or EAI_NONAME when the name or the address is not cached.
    int MarkLastAddrValid(const char* name, const char* host, int valid);

    // Walks the IPv4 addresses of `name` (looked up when not cached or expired):
    // *iterator starts at 0 and is advanced by each call. Returns the index of the
    // address written to `address` (addressSize bytes, 128 are enough), or -1
    // when no further IPv4 address exists or the name cannot be resolved.
    int GetNextHostInfo(const char* name, char* address, size_t addressSize, int* iterator);

    // getaddrinfo (any family, stream sockets) into numeric texts without duplicates.
    static int SystemResolve(const std::string& name, const std::string& port, std::vector<std::string>& addresses);

private:
    struct Entry {
        std::vector<std::string> addresses;
        size_t preferred = 0;
        int64_t expiresAt = 0;
    };
    // Fresh addresses of `name` into `out` (copy), resolving when needed.
    int lookup(const std::string& name, const std::string& port, Entry& out);

    Clock clock_;
    Resolver resolver_;
    int64_t ttlMs_;
    std::mutex mutex_;
    std::map<std::string, Entry> cache_;
};
