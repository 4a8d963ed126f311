/*
 * InstallStatus keeps the status text and the watcher under one lock and the progress in an
 * atomic; DefaultProductNames fills the product's fixed names.
 */
#include "setup/common/SetupContext.h"

void InstallStatus::Set(int progress, const std::string& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    progress_.store(progress, std::memory_order_relaxed);
    // The watcher runs with mutex_ held, so calling Set, SetStatus, Status or Watch from it would
    // lock mutex_ again on the same thread, which std::mutex does not allow.
    if (watcher_) watcher_(status_);
}

void InstallStatus::SetStatus(const std::string& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    if (watcher_) watcher_(status_);
}

void InstallStatus::Watch(std::function<void(const std::string&)> watcher) {
    std::lock_guard<std::mutex> lock(mutex_);
    watcher_ = std::move(watcher);
}

std::string InstallStatus::Status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

ProductNames DefaultProductNames() {
    ProductNames n;
    n.exeName = "Quon";
    n.shortcutName = "Quon";
    n.displayName = "Quon";
    n.programLinkName = "Quon";
    n.uninstallLinkName = "Uninstall Quon";
    n.productCode = "{3872697D-CC65-4EBA-9FFE-6AE465A36E2C}";
    return n;
}
