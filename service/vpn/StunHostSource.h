#pragma once
// The STUN host that connects hand to the peer agent: the cloud's answer once
// it came, until then the settings' default. Each connect queues a fetch on
// this source's own pool; the fetch first waits for the fetch delay, one fetch
// runs at a time, and the wait ends early, with no request, when the source is
// destroyed.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "common/ThreadPool.h"
#include "service/vpn/VpnEndpoints.h"

inline constexpr const char* kStunHostPath = "/api/v1/app/ferroquay/stun";
// Settings key of the STUN host used until the cloud has named one.
inline constexpr const char* kDefaultStunHostKey = "stun.defaultHost";

struct StunHostOptions {
    std::chrono::milliseconds fetchDelay{10000};  // the wait before each fetch
};

class CloudHttpClient;
class ProgramSettings;

class StunHostSource {
public:
    // `http` asks the cloud that `endpoints` names (with its access key);
    // `settings` name the default host (kDefaultStunHostKey). Both must
    // outlive the source.
    StunHostSource(CloudHttpClient& http, ProgramSettings& settings, EndpointsSource endpoints,
                   StunHostOptions options = {});
    // Cuts a waiting fetch short, then joins the pool.
    ~StunHostSource();
    StunHostSource(const StunHostSource&) = delete;
    StunHostSource& operator=(const StunHostSource&) = delete;

    // Queues a fetch (not waited for) and answers the cached host, or the default one.
    std::string getStunUrl();
    // The host getStunUrl would answer now, without queuing a fetch.
    std::string currentHost();
    // Pool task: asks the cloud for the STUN host after the fetch delay.
    void fetchStunUrl();

private:
    // False when the source is going away.
    bool waitBeforeFetch();
    std::string defaultStunHost();

    CloudHttpClient& http_;
    ProgramSettings& settings_;
    EndpointsSource endpoints_;
    std::mutex hostMutex_;
    std::optional<std::string> cachedHost_;
    std::mutex fetchMutex_;  // held by the one fetch that runs
    std::mutex waitMutex_;   // the delay and the exit
    std::condition_variable wake_;
    const std::chrono::milliseconds delay_;
    bool exiting_ = false;
    ThreadPool pool_;  // last: joined first
};
