#pragma once
// The connection manager's tunnel changes as the routes ask them
// (connectVpnAsync, deleteVpnAsync, setOutboundModeAsync), their outcome
// waited for on the test's thread; and a wait until the changes queued so far
// have run.
//
//   VpnConnectTiming timing;
//   auto r = testsupport::connectAndWait(vpn, "vpn-a", "router", timing);
//   ASSERT_TRUE(testsupport::changesDone(vpn));
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "service/vpn/VpnWebService.h"
#include "test_support/PollUntil.h"

namespace testsupport {

namespace detail {
template <typename T>
void settle(const std::shared_ptr<std::promise<T>>& promise, T value) {
    try {
        promise->set_value(std::move(value));
    } catch (const std::future_error&) {
        // Answered already.
    }
}
}  // namespace detail

inline OperationResponse<VpnConnectInfo> connectAndWait(VpnWebService& vpn, const std::string& vpnId,
                                                        const std::string& deviceType, VpnConnectTiming& timing) {
    using Outcome = std::pair<OperationResponse<VpnConnectInfo>, VpnConnectTiming>;
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    vpn.connectVpnAsync(vpnId, deviceType, timing,
                        [promise](OperationResponse<VpnConnectInfo> r, const VpnConnectTiming& t) {
                            detail::settle(promise, Outcome(std::move(r), t));
                        });
    Outcome outcome = future.get();
    timing = std::move(outcome.second);
    return std::move(outcome.first);
}

inline OperationResponse<void> deleteAndWait(VpnWebService& vpn, const std::string& vpnId) {
    auto promise = std::make_shared<std::promise<OperationResponse<void>>>();
    auto future = promise->get_future();
    vpn.deleteVpnAsync(vpnId, [promise](OperationResponse<void> r) { detail::settle(promise, std::move(r)); });
    return future.get();
}

inline OperationResponse<void> setModeAndWait(VpnWebService& vpn, const std::string& mode) {
    auto promise = std::make_shared<std::promise<OperationResponse<void>>>();
    auto future = promise->get_future();
    vpn.setOutboundModeAsync(mode, [promise](OperationResponse<void> r) { detail::settle(promise, std::move(r)); });
    return future.get();
}

// True once every change queued before this call has run: a connect whose
// caller has gone, queued last, is dropped in its turn and says when that
// turn came. A full queue is asked again until it has room; false after
// `limit`. Polled (no timed wait on a future: the ThreadSanitizer build of
// this compiler does not see its clock waits).
inline bool changesDone(VpnWebService& vpn, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    enum State { Waiting, Reached, Refused };
    auto state = std::make_shared<std::atomic<int>>(Refused);
    return pollUntil(
        [&vpn, &state] {
            if (state->load() == Reached) return true;
            if (state->load() == Waiting) return false;
            // Refused (or not asked yet): ask again.
            state = std::make_shared<std::atomic<int>>(Waiting);
            auto mine = state;
            vpn.connectVpnAsync(
                "", "", VpnConnectTiming{},
                [mine](OperationResponse<VpnConnectInfo>, const VpnConnectTiming&) { mine->store(Refused); },
                [mine] {
                    mine->store(Reached);
                    return true;
                });
            return mine->load() == Reached;
        },
        limit, std::chrono::milliseconds(20));
}

}  // namespace testsupport
