#pragma once

namespace web::detail {

// Re-registers descriptor `fd` in the epoll set of this process that watches
// it, with the same events and data, so that its readiness wakes one thread
// waiting on such sets instead of every one of them (EPOLLEXCLUSIVE, which
// Asio's reactor cannot be asked for). The set and the data it holds are
// read from /proc/self/fdinfo. Events that an exclusive registration may not
// carry (EPOLLPRI) are dropped. False, with the registration left as it was,
// when none is found or the kernel refuses.
bool wakeOneWaiterOnly(int fd);

}  // namespace web::detail
