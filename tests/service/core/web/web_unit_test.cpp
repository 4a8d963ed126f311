// Request parsing helpers and the static-folder gate, without a server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "service/core/web/HandlerPool.h"
#include "service/core/web/Http.h"
#include "service/core/web/StaticFiles.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

TEST(WebHttp, PercentDecode) {
    struct Case {
        const char* in;
        bool plus;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"/a%20b", false, "/a b"},
        {"/%2e%2E/x", false, "/../x"},
        {"/a%2Fb", false, "/a/b"},
        {"a+b", false, "a+b"},
        {"a+b", true, "a b"},
        {"%41%42", false, "AB"},
        {"/bad%2", false, std::nullopt},
        {"/bad%zz", false, std::nullopt},
        {"/nul%00x", false, std::nullopt},
        {"%", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(web::percentDecode(c.in, c.plus), c.out) << c.in;
}

TEST(WebHttp, QueryParamsDecodeRepeatAndKeepMalformed) {
    web::QueryParams q("a=1&b=x%20y&a=2&flag&c=d+e&&bad=%zz&=v");
    EXPECT_EQ(q.get("a"), "1");
    EXPECT_EQ(q.get_list("a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(q.get("b"), "x y");
    EXPECT_EQ(q.get("flag"), "");
    EXPECT_EQ(q.get("c"), "d e");
    EXPECT_EQ(q.get("bad"), "%zz");
    EXPECT_EQ(q.get(""), "v");
    EXPECT_FALSE(q.get("missing").has_value());
}

TEST(WebHttp, HeadersIgnoreCaseAndKeepDuplicates) {
    web::Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("set-cookie", "b=2");
    h.add("Content-Type", "text/plain");
    EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.getAll("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    h.set("SET-COOKIE", "c=3");
    EXPECT_EQ(h.getAll("set-cookie"), (std::vector<std::string>{"c=3"}));
    EXPECT_TRUE(h.has("content-type"));
    EXPECT_EQ(h.get("X-Missing"), "");

    web::response r(404);
    EXPECT_FALSE(r.is_completed());
    r.end("gone");
    EXPECT_TRUE(r.is_completed());
    EXPECT_EQ(r.body, "gone");
}

TEST(WebStatic, ContentTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},       {"/a/app.js", "application/javascript"},
        {"/s.CSS", "text/css"},             {"/d.json", "application/json"},
        {"/i.png", "image/png"},            {"/i.jpg", "image/jpeg"},
        {"/i.jpeg", "image/jpeg"},          {"/i.gif", "image/gif"},
        {"/i.svg", "image/svg+xml"},        {"/favicon.ico", "image/x-icon"},
        {"/f.woff", "font/woff"},           {"/f.woff2", "font/woff2"},
        {"/f.ttf", "font/ttf"},             {"/r.txt", "text/plain"},
        {"/noext", "application/octet-stream"}, {"/dir.js/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(web::contentTypeFor(path), type) << path;
}

// The folder layout used below: static/{index.html, a/b.txt, in-link -> a/b.txt,
// out-link -> ../secret.txt, out-dir -> ..}, secret.txt beside static/.
class WebStaticResolve : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.path() / "static";
        fs::create_directories(root / "a");
        std::ofstream(root / "index.html") << "<html>";
        std::ofstream(root / "a" / "b.txt") << "b";
        std::ofstream(tmp.path() / "secret.txt") << "secret";
        fs::create_symlink("a/b.txt", root / "in-link");
        fs::create_symlink("../secret.txt", root / "out-link");
        fs::create_symlink("..", root / "out-dir");
        root = fs::canonical(root);
    }
    TempDir tmp;
    fs::path root;
};

TEST_F(WebStaticResolve, KeepsEveryPathInsideTheFolder) {
    using web::StaticLookup;
    const std::pair<std::string, StaticLookup> cases[] = {
        {"/", StaticLookup::Found},
        {"/index.html", StaticLookup::Found},
        {"/a/b.txt", StaticLookup::Found},
        {"/in-link", StaticLookup::Found},
        {"/../secret.txt", StaticLookup::BadPath},
        {"/a/../../secret.txt", StaticLookup::BadPath},
        {"/a/./b.txt", StaticLookup::BadPath},
        {"/..", StaticLookup::BadPath},
        {"/a\\..\\..\\secret.txt", StaticLookup::BadPath},
        {std::string("/a/b.txt\0x", 10), StaticLookup::BadPath},
        {"relative", StaticLookup::BadPath},
        {"/out-link", StaticLookup::Outside},
        {"/out-dir/secret.txt", StaticLookup::Outside},
        {"/a", StaticLookup::NotFound},
        {"/a/", StaticLookup::NotFound},
        {"//a/b.txt", StaticLookup::NotFound},
        {"/missing.html", StaticLookup::NotFound},
    };
    for (const auto& [path, expected] : cases) {
        auto r = web::resolveStaticFile(root, path);
        EXPECT_EQ(r.status, expected) << path;
        if (r.status == StaticLookup::Found) {
            std::string body;
            EXPECT_TRUE(web::readRegularFile(r.file, body)) << path;
            EXPECT_NE(body, "secret");
        }
    }
}

// Tasks beyond the pool's threads wait in its queue: no thread is started
// beyond the maximum, however many tasks block, and every queued task runs.
TEST(WebHandlerPool, QueuesTasksBeyondItsThreadsInsteadOfStartingMore) {
    constexpr unsigned kMax = 3;
    constexpr int kTasks = 20;
    web::detail::HandlerPool pool(kMax, std::chrono::seconds(30));
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int running = 0, peak = 0, done = 0;
    for (int i = 0; i < kTasks; ++i) {
        pool.post([&] {
            std::unique_lock<std::mutex> lock(mutex);
            peak = std::max(peak, ++running);
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
            --running;
            ++done;
            cv.notify_all();
        });
    }
    EXPECT_EQ(pool.threadCount(), kMax);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == static_cast<int>(kMax); }));
        open = true;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == kTasks; }));
    EXPECT_EQ(peak, static_cast<int>(kMax));
    EXPECT_EQ(pool.threadCount(), kMax);
}
