/*
 * Implements the connection table: each member except the static resetEntry and the *Locked
 * helpers takes mutex_ for its whole body, exclusively (lock_guard) to change entries_ and shared
 * (shared_lock) to read them. The *Locked helpers lock nothing and rely on the caller's lock.
 * Lookups return the first entry whose id matches, and resetEntry is the single place a record is
 * cleared, so takeConnected, take, markFailed, reset and resetAndCheckOtherOwner all clear the
 * same fields.
 */
#include "service/vpn/ConnectionTable.h"

#include <algorithm>

// Linear search; end() when no entry has the id. The iterator is valid only while the caller still
// holds mutex_, in either mode.
std::vector<VpnConnectionState>::iterator ConnectionTable::findLocked(const std::string& vpnId) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const VpnConnectionState& s) { return s.vpnId == vpnId; });
}

std::vector<VpnConnectionState>::const_iterator ConnectionTable::findLocked(const std::string& vpnId) const {
    return std::find_if(entries_.begin(), entries_.end(), [&](const VpnConnectionState& s) { return s.vpnId == vpnId; });
}

// Clears deviceType as well, so callers that must keep it (markFailed, takeConnected) save it
// first and put it back. It locks nothing and can work on an entry that is not in the table.
void ConnectionTable::resetEntry(VpnConnectionState& entry) {
    entry.status = VpnStatus::Disconnected;
    entry.accessResource.reset();
    entry.version.clear();
    entry.serverIp.clear();
    entry.allowedIpText.clear();
    entry.deviceType.clear();
    entry.wireGuardConfig = WireGuardConfig{};
    entry.connectedAt = 0;
    entry.dnsWarning.clear();
}

std::vector<std::string> ConnectionTable::connectedOthers(const std::string& vpnId) const {
    std::shared_lock<WriterFirstMutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : entries_)
        if (entry.status == VpnStatus::Connected && entry.vpnId != vpnId) ids.push_back(entry.vpnId);
    return ids;
}

// Each entry is copied before it is reset, so `taken` holds the state before the reset. For
// example, with A and B Connected and `connecting` = B, both come back, both become Disconnected,
// and only B keeps its device type.
std::vector<VpnConnectionState> ConnectionTable::takeConnected(const std::string& connecting) {
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    std::vector<VpnConnectionState> taken;
    for (auto& entry : entries_) {
        if (entry.status != VpnStatus::Connected) continue;
        taken.push_back(entry);
        resetEntry(entry);
        // resetEntry has just cleared the type, so it is copied back from the snapshot pushed a
        // line earlier.
        if (entry.vpnId == connecting) entry.deviceType = taken.back().deviceType;
    }
    return taken;
}

// The whole record is replaced, status included, so an entry taken by takeConnected shows
// Connected again.
void ConnectionTable::restore(const VpnConnectionState& state) {
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    auto entry = findLocked(state.vpnId);
    if (entry == entries_.end())
        entries_.push_back(state);
    else
        *entry = state;
}

std::optional<VpnConnectionState> ConnectionTable::take(const std::string& vpnId) {
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    auto entry = findLocked(vpnId);
    if (entry == entries_.end()) return std::nullopt;
    VpnConnectionState before = *entry;
    resetEntry(*entry);
    return before;
}

void ConnectionTable::setDnsWarning(const std::string& vpnId, const std::string& warning) {
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    auto entry = findLocked(vpnId);
    if (entry != entries_.end()) entry->dnsWarning = warning;
}

// An existing entry only changes status; its last error and other fields stay until markConnected
// or markFailed. A missing one is appended with only its id set.
void ConnectionTable::beginConnect(const std::string& vpnId) {
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    auto entry = findLocked(vpnId);
    if (entry != entries_.end()) {
        entry->status = VpnStatus::Connecting;
        return;
    }
    VpnConnectionState fresh;
    fresh.vpnId = vpnId;
    entries_.push_back(std::move(fresh));
}

// A single pass over the table. With A Connected and B Connecting, markConnected(B) leaves A
// Disconnected with its other fields untouched, and B Connected with lastErrorCode 0.
void ConnectionTable::markConnected(const std::string& vpnId, const ConnectedTunnel& tunnel) {
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    for (auto& entry : entries_) {
        if (entry.vpnId != vpnId) {
            entry.status = VpnStatus::Disconnected;
            continue;
        }
        entry.status = VpnStatus::Connected;
        entry.accessResource = tunnel.accessResource;
        entry.version = tunnel.version;
        entry.deviceName = tunnel.deviceName;
        entry.serverIp = tunnel.serverIp;
        entry.wireGuardConfig = tunnel.config;
        entry.allowedIpText = tunnel.allowedIpText;
        entry.deviceType = tunnel.deviceType;
        entry.dnsWarning = tunnel.dnsWarning;
        entry.connectedAt = tunnel.connectedAt;
        entry.lastErrorCode = 0;
    }
}

// Does nothing when the id has no entry, so a connect for an entry erased meanwhile records no
// error.
void ConnectionTable::markFailed(const std::string& vpnId, int32_t code) {
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    auto entry = findLocked(vpnId);
    if (entry == entries_.end()) return;
    // The device's type stays with its name: the user may try again.
    std::string deviceType = std::move(entry->deviceType);
    resetEntry(*entry);
    entry->deviceType = std::move(deviceType);
    // Set after the reset; resetEntry keeps the last error, so this is the only place it changes
    // on failure.
    entry->lastErrorCode = code;
}

void ConnectionTable::reset(const std::string& vpnId) {
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    auto entry = findLocked(vpnId);
    if (entry != entries_.end()) resetEntry(*entry);
}

// The reset and the check share one lock, so no connect or disconnect can change the other entries
// between them.
bool ConnectionTable::resetAndCheckOtherOwner(const std::string& vpnId) {
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    auto entry = findLocked(vpnId);
    if (entry != entries_.end()) resetEntry(*entry);
    return std::any_of(entries_.begin(), entries_.end(), [&](const VpnConnectionState& s) {
        return s.vpnId != vpnId && (s.status == VpnStatus::Connected || s.status == VpnStatus::Connecting);
    });
}

// Removes every entry with this id, while the other members touch only the first.
void ConnectionTable::erase(const std::string& vpnId) {
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    std::erase_if(entries_, [&](const VpnConnectionState& s) { return s.vpnId == vpnId; });
}

std::string ConnectionTable::deviceTypeOf(const std::string& vpnId) const {
    std::shared_lock<WriterFirstMutex> lock(mutex_);
    auto entry = findLocked(vpnId);
    return entry != entries_.end() ? entry->deviceType : std::string();
}

std::optional<VpnConnectionState> ConnectionTable::find(const std::string& vpnId) const {
    std::shared_lock<WriterFirstMutex> lock(mutex_);
    auto entry = findLocked(vpnId);
    if (entry == entries_.end()) return std::nullopt;
    return *entry;
}

std::vector<VpnConnectionState> ConnectionTable::entries() const {
    std::shared_lock<WriterFirstMutex> lock(mutex_);
    return entries_;
}

// The caller holds mutex_. An empty dnsWarning leaves the info's own default in place.
std::vector<VpnStatusInfo> ConnectionTable::snapshotLocked() const {
    std::vector<VpnStatusInfo> list;
    list.reserve(entries_.size());
    for (const auto& entry : entries_) {
        VpnStatusInfo info;
        info.status = entry.status;
        info.vpnId = entry.vpnId;
        info.accessResource = entry.accessResource;
        info.version = entry.version;
        info.deviceName = entry.deviceName;
        info.serverIp = entry.serverIp;
        info.connectedAt = entry.connectedAt;
        info.lastErrorCode = entry.lastErrorCode;
        if (!entry.dnsWarning.empty()) info.dnsWarning = entry.dnsWarning;
        list.push_back(std::move(info));
    }
    return list;
}

std::optional<std::vector<VpnStatusInfo>> ConnectionTable::trySnapshot() const {
    // try_to_lock returns at once instead of waiting when the lock cannot be had now; the caller
    // gets nullopt.
    std::shared_lock<WriterFirstMutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return snapshotLocked();
}

std::vector<VpnStatusInfo> ConnectionTable::snapshot() const {
    std::shared_lock<WriterFirstMutex> lock(mutex_);
    return snapshotLocked();
}

std::vector<AccessResource> ConnectionTable::accessResources() const {
    std::shared_lock<WriterFirstMutex> lock(mutex_);
    std::vector<AccessResource> out;
    for (const auto& entry : entries_)
        if (entry.accessResource) out.push_back(*entry.accessResource);
    return out;
}

std::optional<std::vector<AccessResource>> ConnectionTable::tryAccessResources() const {
    std::shared_lock<WriterFirstMutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    std::vector<AccessResource> out;
    for (const auto& entry : entries_)
        if (entry.accessResource) out.push_back(*entry.accessResource);
    return out;
}

// The exclusive lock is held while fn runs, so every other member of this table, reads included,
// waits until fn returns.
void ConnectionTable::withFirstConnected(const std::function<void(VpnConnectionState&)>& fn) {
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    auto entry = std::find_if(entries_.begin(), entries_.end(),
                              [](const VpnConnectionState& s) { return s.status == VpnStatus::Connected; });
    if (entry != entries_.end()) fn(*entry);
}
