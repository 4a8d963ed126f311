/*
 * Keeps, for each name, a cache entry holding resolved numeric addresses, an expiry time and a
 * preferred index. The entries are filled by the injected resolver and guarded by one mutex.
 * lookup serves a fresh entry, or else resolves without the lock and stores the result, erasing
 * the entry on failure. GetHostInfo and GetNextHostInfo answer address literals directly and
 * otherwise copy from lookup's result into caller buffers. MarkLastAddrValid moves the preferred
 * index that GetHostInfo later returns; it works only on names already cached.
 */
#include "platform/ardcommon/ArdHostInfo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace {

// A steady clock keeps wall-clock changes from shortening or stretching expiry.
int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isAddressLiteral(const std::string& host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isIpv4(const std::string& text) {
    struct in_addr a {};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool copyOut(const std::string& text, char* out, size_t size) {
    if (!out || text.size() + 1 > size) return false;
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

ArdHostInfo::ArdHostInfo() : ArdHostInfo(&monotonicMs, &ArdHostInfo::SystemResolve) {}

ArdHostInfo::ArdHostInfo(Clock clock, Resolver resolver, int64_t ttlMs)
    : clock_(std::move(clock)), resolver_(std::move(resolver)), ttlMs_(ttlMs) {}

// Duplicates are dropped and resolver order is kept. An empty result is reported as EAI_NONAME.
int ArdHostInfo::SystemResolve(const std::string& name, const std::string& port, std::vector<std::string>& addresses) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(name.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &list);
    if (rc != 0) return rc;
    for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
    }
    freeaddrinfo(list);
    return addresses.empty() ? EAI_NONAME : 0;
}

int ArdHostInfo::lookup(const std::string& name, const std::string& port, Entry& out) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = cache_.find(name);
        // An entry stored at clock 1000 with the default TTL is served while the clock is below
        // 301000.
        if (it != cache_.end() && clock_() < it->second.expiresAt) {
            out = it->second;
            return 0;
        }
    }
    // Resolving outside the lock means two threads missing together may both resolve; the later
    // store wins.
    std::vector<std::string> addresses;
    int rc = resolver_(name, port, addresses);
    // Treating an empty list as failure keeps every cached entry non-empty, which GetHostInfo's
    // indexing relies on.
    if (rc == 0 && addresses.empty()) rc = EAI_NONAME;
    std::lock_guard<std::mutex> lock(mutex_);
    if (rc != 0) {
        cache_.erase(name);  // an expired entry is not served
        return rc;
    }
    Entry& e = cache_[name];
    // Keep the preferred address across a refresh when it is still listed.
    std::string preferred = e.preferred < e.addresses.size() ? e.addresses[e.preferred] : std::string();
    e.addresses = std::move(addresses);
    auto found = std::find(e.addresses.begin(), e.addresses.end(), preferred);
    e.preferred = found == e.addresses.end() ? 0 : static_cast<size_t>(found - e.addresses.begin());
    // Expiry restarts from the time of this resolution.
    e.expiresAt = clock_() + ttlMs_;
    out = e;
    return 0;
}

int ArdHostInfo::GetHostInfo(const char* name, const char* port, char* host, size_t hostSize, int* count) {
    if (!name || !*name) return EAI_NONAME;
    std::string n(name);
    // Literals are never cached, and their count is always 1.
    if (isAddressLiteral(n)) {
        if (!copyOut(n, host, hostSize)) return EAI_OVERFLOW;
        if (count) *count = 1;
        return 0;
    }
    Entry e;
    int rc = lookup(n, port ? port : "", e);
    if (rc != 0) return rc;
    if (!copyOut(e.addresses[e.preferred], host, hostSize)) return EAI_OVERFLOW;
    if (count) *count = static_cast<int>(e.addresses.size());
    return 0;
}

int ArdHostInfo::MarkLastAddrValid(const char* name, const char* host, int valid) {
    if (!name || !host) return EAI_NONAME;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_.find(name);
    // Since literals are never cached, marking one succeeds without effect.
    if (it == cache_.end()) return isAddressLiteral(name) ? 0 : EAI_NONAME;
    Entry& e = it->second;
    auto found = std::find(e.addresses.begin(), e.addresses.end(), host);
    if (found == e.addresses.end()) return EAI_NONAME;
    size_t index = static_cast<size_t>(found - e.addresses.begin());
    if (valid)
        e.preferred = index;
    else if (e.preferred == index)
        e.preferred = (index + 1) % e.addresses.size();
    return 0;
}

int ArdHostInfo::GetNextHostInfo(const char* name, char* address, size_t addressSize, int* iterator) {
    if (!name || !*name || !address || !iterator || *iterator < 0) return -1;
    std::string n(name);
    std::vector<std::string> addresses;
    if (isAddressLiteral(n)) {
        addresses.push_back(n);
    } else {
        Entry e;
        if (lookup(n, "", e) != 0) return -1;
        addresses = std::move(e.addresses);
    }
    for (size_t i = static_cast<size_t>(*iterator); i < addresses.size(); ++i) {
        if (!isIpv4(addresses[i])) continue;
        // On overflow, *iterator is left unchanged.
        if (!copyOut(addresses[i], address, addressSize)) return -1;
        *iterator = static_cast<int>(i) + 1;
        return static_cast<int>(i);
    }
    *iterator = static_cast<int>(addresses.size());
    return -1;
}
