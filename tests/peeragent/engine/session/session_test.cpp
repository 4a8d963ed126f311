// The session object's helpers and a new context's starting state.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <thread>

#include "peeragent/engine/Engine.h"
#include "peeragent/engine/Session.h"
#include "peeragent/engine/NatTypeService.h"

namespace {

TEST(EngineSession, FailureAndSubCodesAreStoredNegative) {
    p2p_obj_s obj{};
    const struct {
        int given;
        int stored;
    } cases[] = {{2010, -2010}, {-2010, -2010}, {0, 0}, {-104, -104}};
    for (const auto& c : cases) {
        obj.subCode = -7;
        p2p_set_failure(&obj, c.given);
        EXPECT_EQ(obj.failureCode.load(), c.stored);
        EXPECT_EQ(obj.subCode.load(), 0) << "every failure write clears the sub-code";
        p2p_set_subcode(&obj, c.given);
        EXPECT_EQ(obj.subCode.load(), c.stored);
        EXPECT_EQ(obj.failureCode.load(), c.stored) << "the sub-code leaves the failure code alone";
    }
    p2p_set_failure(nullptr, 1);
    p2p_set_subcode(nullptr, 1);
    EXPECT_EQ(p2p_get_stats(nullptr), nullptr);
    EXPECT_EQ(p2p_get_stats(&obj), &obj.stats);
}

// The first create has no engine in params and must return null; the second, with the engine, must
// build a context from the six texts and the object's stats.
TEST(EngineSession, NewContextStartsAtTheControlLookupWithTheStunUrl) {
    // P2PEngineFree releases the engine when the test ends, after the context has been destroyed.
    std::unique_ptr<p2p_engine, P2PEngineFree> engine(p2p_engine_new(nullptr, nullptr, nullptr));
    event_base* base = event_base_new();
    p2p_obj_s* obj = new p2p_obj_s();
    const char* values[P2P_TEXT_COUNT] = {"stun.example.test:3478", "ice.example.test", "ice.example.test",
                                          "client", "pc", "enc"};
    for (int i = 0; i < P2P_TEXT_COUNT; ++i) obj->texts[i] = strdup(values[i]);
    // The session is created, queried and destroyed only through this function table.
    p2p_session_ops_fill(&obj->p2p_ops);
    p2p_params params{base, obj->texts, obj, nullptr, nullptr};
    EXPECT_EQ(obj->p2p_ops.create(&params), nullptr) << "no session without an engine";
    params.engine = engine.get();
    stun_ctx* ctx = obj->p2p_ops.create(&params);
    ASSERT_NE(ctx, nullptr);
    // A successful create puts stage 1 and a nonzero start time into the object's stats.
    EXPECT_EQ(obj->stats.stage, 1);
    EXPECT_GT(obj->stats.startTime, 0);
    EXPECT_EQ(ctx->status.load(), P2P_STATUS_QUERY_CONTROL);
    EXPECT_EQ(ctx->phase.load(), P2P_PHASE_DISCOVERY);
    // Only the first text, the STUN address, appears in the context unchanged.
    EXPECT_STREQ(ctx->addressText, "stun.example.test:3478");
    EXPECT_EQ(ctx->stunSocket, -1);
    EXPECT_EQ(ctx->punch.mainSocket, -1);
    EXPECT_EQ(ctx->stunTimeout, 1000);
    // Both waits start at 5000 ms, and the detection port matches the one in the STUN text.
    EXPECT_EQ(ctx->options.detectDeadlineMs, 5000);
    EXPECT_EQ(ctx->options.natTypeWaitMs, 5000);
    EXPECT_EQ(ctx->options.detectPort, 3478);
    EXPECT_EQ(ctx->options.pollIntervalMs, 1000);
    EXPECT_EQ(ctx->contentLength, -1);
    EXPECT_EQ(ctx->publicList.count, 0);
    EXPECT_EQ(obj->p2p_ops.isDone(ctx), 0);
    EXPECT_EQ(obj->p2p_ops.unused(ctx), 0);
    obj->p2p_ops.destroy(ctx);
    p2p_free_texts(obj);
    // After p2p_free_texts, every text slot must be null.
    for (char* t : obj->texts) EXPECT_EQ(t, nullptr);
    delete obj;
    event_base_free(base);
}

// Four threads call p2p_startup on one engine at once, and a fifth call follows; each must return
// 0 while only one NAT-type worker runs.
TEST(EngineSession, StartUpMayRunAgainAndFromSeveralThreads) {
    std::unique_ptr<p2p_engine, P2PEngineFree> engine(p2p_engine_new(nullptr, nullptr, nullptr));
    p2p_engine* e = engine.get();
    int results[4] = {-1, -1, -1, -1};
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) threads[i] = std::thread([&results, e, i] { results[i] = p2p_startup(e); });
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 0);
    EXPECT_EQ(p2p_startup(e), 0);
    EXPECT_EQ(STUN_gnt_running(e->natType.get()), 1) << "one NAT-type worker";
    // A null engine is rejected with -1.
    EXPECT_EQ(p2p_startup(nullptr), -1);
}

}  // namespace
