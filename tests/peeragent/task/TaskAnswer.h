#pragma once
// A connect of the task service whose answer lands in a future: the promise
// breaks (std::future_error) when the service drops the answer uncalled.
#include <future>
#include <memory>

#include "peeragent/task/PeerAgent.h"

struct SubmittedTask {
    int code = 0;
    std::future<P2PRequestResult> answer;
};

inline SubmittedTask submitTask(PeerAgent& agent, const P2PTaskRequest& request) {
    auto promise = std::make_shared<std::promise<P2PRequestResult>>();
    SubmittedTask task;
    task.answer = promise->get_future();
    task.code = agent.runP2PTask(request, [promise](P2PRequestResult r) { promise->set_value(std::move(r)); }).code;
    return task;
}
