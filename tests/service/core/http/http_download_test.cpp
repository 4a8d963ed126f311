// CloudHttpClient::downloadSoftware against servers on 127.0.0.1: the file, the
// progress messages and the answer for success, a wrong digest, a short body,
// 404, no Content-Length, an empty body, a redirect, a busy lock and local
// failures; the addresses it refuses, and the folder the installer lives in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>

#include "LoopbackHttp.h"
#include "common/Crypto.h"
#include "common/Properties.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/http/DownloadProgress.h"
#include "service/core/http/FileUtils.h"
#include "service/core/settings/Constants.h"
#include "test_support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// One progress message as the sink parsed it.
struct Push {
    int percent;
    int status;
};

std::string md5Hex(const std::string& bytes) { return crypto::hex(*crypto::md5(bytes)); }

class DownloadTest : public ::testing::Test {
protected:
    // The properties file names the test CA's certificate as tls.extraCaFile, so the client
    // accepts the leaf that LoopbackHttp serves.
    void SetUp() override {
        // The server's CA is trusted, and 127.0.0.1 is the cloud's host, as with the stand-in cloud.
        testca::writeFile(dir_.path() / "QuonService.properties",
                          "tls.extraCaFile=" + ca_.writeCert(dir_.path() / "ca.pem").string() + "\n");
        settings_ = std::make_unique<ProgramSettings>(dir_.path() / "QuonService.properties");
        client_ = std::make_unique<CloudHttpClient>(*settings_, endpoints_);
        // The sink checks the topic and the exact compact text, then records the values; it locks
        // because a download may run on another thread.
        sink_ = [this](const std::string& topic, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            EXPECT_EQ(topic, "/topic/vpn/download/progress");
            auto j = nlohmann::json::parse(text);
            // Keys in order, compact.
            EXPECT_EQ(text, "{\"downloadProgress\":" + std::to_string(j["downloadProgress"].get<int>()) +
                                ",\"status\":" + std::to_string(j["status"].get<int>()) +
                                ",\"topic\":\"/topic/vpn/download/progress\"}");
            pushes_.push_back({j["downloadProgress"].get<int>(), j["status"].get<int>()});
        };
        body_ = std::string(300000, '\0');
        // A byte pattern that changes along the 300000 bytes, so a lost or misplaced block changes
        // the digest.
        for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>((i * 7919) >> 3);
        auto& s = http_.server();
        s.Get("/installer", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(body_, "application/octet-stream");
        });
        s.Get("/redirected", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(http_.url("/installer"));
        });
        s.Get("/nothing-here", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html>Not Found</html>", "text/html");
        });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "application/octet-stream");
        });
        s.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
            // Sends 50000 bytes per call with no Content-Length: 300000 bytes take 6 calls, and
            // the last one ends the stream.
            res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                size_t n = std::min<size_t>(50000, body_.size() - offset);
                sink.write(body_.data() + offset, n);
                if (offset + n == body_.size()) sink.done();
                return true;
            });
        });
        s.Get("/short", [this](const httplib::Request&, httplib::Response& res) {
            // Announces the whole body, sends half of it and closes.
            res.set_content_provider(body_.size(), "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The first call writes 150000 bytes; the next comes at
                                         // offset 150000, returns false, and the server stops
                                         // short of the 300000 announced.
                                         if (offset >= body_.size() / 2) return false;
                                         sink.write(body_.data(), body_.size() / 2);
                                         return true;
                                     });
        });
    }
    void expectMd5(const std::string& md5) { expectedMd5_ = md5; }

    std::vector<Push> pushes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pushes_;
    }
    fs::path target() const { return dir_.path() / "files" / "temp" / "Quon setup.exe"; }
    // The hidden file the transfer writes into before the installer's name is used.
    fs::path part() const { return dir_.path() / "files" / "temp" / ".Quon setup.exe.part"; }
    // Uses lstat, so a link reports its own mode; a missing path gives 0.
    static unsigned modeOf(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    void clearPushes() {
        std::lock_guard<std::mutex> lock(mutex_);
        pushes_.clear();
    }
    OperationResponse<FileData> download(const std::string& path) { return downloadFrom(http_.url(path)); }
    OperationResponse<FileData> downloadFrom(const std::string& url, const std::string& fileName = "Quon setup.exe") {
        // Downloads into <dir>/files/temp/<fileName>, checked against expectedMd5_, with progress
        // sent to sink_.
        return client_->downloadSoftware(url, {dir_.path(), "temp", fileName, expectedMd5_, sink_});
    }
    // Every message before the last has status 0 and a percentage that never
    // falls and stays within 0..100; the last one is {100, finalStatus}.
    void expectProgress(int finalStatus, bool percentages) {
        auto p = pushes();
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.back().percent, 100);
        EXPECT_EQ(p.back().status, finalStatus);
        // With percentages, at least one progress message comes before the final one; without
        // them, the final one is all.
        if (percentages) {
            EXPECT_GE(p.size(), 2u);
        } else {
            EXPECT_EQ(p.size(), 1u);
        }
        for (size_t i = 0; i + 1 < p.size(); ++i) {
            EXPECT_EQ(p[i].status, 0);
            EXPECT_GE(p[i].percent, 0);
            EXPECT_LE(p[i].percent, 100);
            if (i > 0) {
                EXPECT_GE(p[i].percent, p[i - 1].percent);
            }
        }
    }

    TempDir dir_;
    TestCa ca_;
    LoopbackHttp http_{ca_.issue({"localhost"}, {"127.0.0.1"}), dir_.path(), "server"};
    // 127.0.0.1 is the cloud's host, as with the stand-in cloud.
    EnvironmentEndpoints endpoints_ = [] {
        EnvironmentEndpoints e;
        e.cloudBaseUrl = "https://127.0.0.1:1";
        return e;
    }();
    std::unique_ptr<ProgramSettings> settings_;
    std::unique_ptr<CloudHttpClient> client_;
    DownloadProgressSink sink_;
    std::string expectedMd5_;
    std::string body_;
    std::mutex mutex_;
    std::vector<Push> pushes_;
};

TEST_F(DownloadTest, MatchingDigestKeepsTheFile) {
    std::string upper = md5Hex(body_);
    // The expected digest is passed in upper case.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expectMd5(upper);  // letter case does not matter
    auto r = download("/installer");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "success.");
    EXPECT_TRUE(r.data.text.empty() && r.data.bytes.empty() && !r.data.extra);
    EXPECT_EQ(readWholeFile(target()), body_);
    expectProgress(1, true);
    auto p = pushes();
    EXPECT_GE(p.size(), 10u);                 // one message per block
    // p.size() - 2 is the last message before the final one.
    EXPECT_EQ(p[p.size() - 2].percent, 100);  // the last block completes the body
}

TEST_F(DownloadTest, OutcomesOfTheTransfer) {
    struct Case {
        std::string path;
        std::string expectedMd5;  // "body" stands for the MD5 of the full body
        int32_t code;
        std::string message;
        int finalStatus;
        bool percentages;
        bool fileKept;
    };
    // The MD5 of zero bytes, so the empty body passes its digest and the file is kept.
    const std::string emptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
    const Case cases[] = {
        // The whole body arrives but its digest is not the expected one.
        {"/installer", "0123456789abcdef0123456789abcdef", 0, "success.", 2, true, false},
        // An empty expected digest never passes.
        {"/installer", "", 0, "success.", 2, true, false},
        // The connection ends before the announced length.
        {"/short", "body", -1100013, "Download failed", 2, true, false},
        // The error body is written, fails the digest and is removed.
        {"/nothing-here", "body", -1100013, "Download failed", 2, true, false},
        // Content-Length 0: no message before the final one.
        {"/empty", emptyMd5, 0, "success.", 1, false, true},
        // No Content-Length: the body arrives without percentages.
        {"/chunked", "body", 0, "success.", 1, false, true},
        {"/redirected", "body", 0, "success.", 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " expecting " + c.expectedMd5);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pushes_.clear();
        }
        // "body" in the table is replaced here by the real digest of body_.
        expectMd5(c.expectedMd5 == "body" ? md5Hex(body_) : c.expectedMd5);
        auto r = download(c.path);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        expectProgress(c.finalStatus, c.percentages);
        // Every case that fails its digest or its transfer leaves no file at the target.
        EXPECT_EQ(fs::exists(target()), c.fileKept);
        if (c.fileKept) {
            EXPECT_EQ(md5Hex(readWholeFile(target())), expectedMd5_);
        }
    }
}

TEST_F(DownloadTest, SecondDownloadMeanwhileIsBusy) {
    expectMd5(md5Hex(body_));
    std::promise<void> entered;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // The handler signals that the first download has started, then holds it for up to 10 seconds
    // until release is set; the timeout keeps a failing test from hanging.
    http_.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        entered.set_value();
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        res.set_content(body_, "application/octet-stream");
    });
    auto first = std::async(std::launch::async, [&] { return download("/slow"); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // The second download runs while the first holds the download lock: it answers -9 and sends no
    // progress message.
    auto second = download("/installer");
    EXPECT_EQ(second.code, -9);
    EXPECT_EQ(second.message, "resource is busy, please try again.");
    EXPECT_TRUE(pushes().empty());

    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    auto r = first.get();
    EXPECT_EQ(r.code, 0);
    expectProgress(1, true);
    EXPECT_EQ(readWholeFile(target()), body_);
}

TEST_F(DownloadTest, LocalFailuresAnswerFailureAndTellTheWebApplication) {
    expectMd5(md5Hex(body_));
    // The target file's name is taken by a folder: it cannot be opened.
    fs::create_directories(target());
    auto unopenable = download("/installer");
    EXPECT_EQ(unopenable.code, -1100013);
    EXPECT_EQ(unopenable.message, "Failed to open file");
    expectProgress(2, false);
    EXPECT_TRUE(fs::is_directory(target()));
    // Removed so the next case starts from nothing.
    fs::remove_all(dir_.path() / "files");

    // "files" is a plain file: the folders cannot be made.
    testca::writeFile(dir_.path() / "files", "x");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pushes_.clear();
    }
    auto noFolder = download("/installer");
    EXPECT_EQ(noFolder.code, -1100013);
    EXPECT_EQ(noFolder.message, "Download failed");
    expectProgress(2, false);

    // An invalid URL reaches the caller and leaves the lock free.
    EXPECT_THROW((void)downloadFrom("ftp://x/y", "a"), std::invalid_argument);
    fs::remove(dir_.path() / "files");
    EXPECT_EQ(download("/installer").code, 0);
}

TEST_F(DownloadTest, RefusesPlainHttpAndInternalTargetsOnEveryHop) {
    expectMd5(md5Hex(body_));
    LoopbackHttp plain;
    plain.server().Get("/installer", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(body_, "application/octet-stream");
    });
    const std::string port = std::to_string(http_.port());
    http_.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.url("/installer"));
    });
    http_.server().Get("/to-localhost", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("https://localhost:" + port + "/installer");
    });
    // And one whose certificate no trusted CA signed.
    TestCa stranger("Stranger CA");
    LoopbackHttp untrusted(stranger.issue({"localhost"}, {"127.0.0.1"}), dir_.path(), "untrusted");
    untrusted.server().Get("/installer", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(body_, "application/octet-stream");
    });
    for (const std::string& url : {plain.url("/installer"), http_.url("/to-http"),
                                  "https://localhost:" + port + "/installer", http_.url("/to-localhost"),
                                  untrusted.url("/installer")}) {
        SCOPED_TRACE(url);
        clearPushes();
        auto r = downloadFrom(url);
        EXPECT_EQ(r.code, -1100013);
        EXPECT_EQ(r.message, "Download failed");
        expectProgress(2, false);
        EXPECT_FALSE(fs::exists(target()));
        EXPECT_FALSE(fs::exists(part()));
    }
    // The pre-routing handler records every request, so an empty list means the client never sent
    // one to that server.
    EXPECT_TRUE(plain.requests().empty()) << "a plain http server was reached";
    EXPECT_TRUE(untrusted.requests().empty()) << "a request went to an unverified server";
    // The same address is fine where it is the cloud's own host.
    clearPushes();
    EXPECT_EQ(download("/installer").code, 0);
    expectProgress(1, true);
}

TEST_F(DownloadTest, TheInstallerStaysPrivateUntilItsDigestMatched) {
    expectMd5(md5Hex(body_));
    // Folders left writable by others are taken back.
    fs::create_directories(target().parent_path());
    // Both folders start as 0777; the download must set them to 0755, owned by the effective user.
    fs::permissions(dir_.path() / "files", fs::perms(0777), fs::perm_options::replace);
    fs::permissions(target().parent_path(), fs::perms(0777), fs::perm_options::replace);

    unsigned partMode = 0;
    bool targetWhileLoading = true;
    // The handler runs while the download is in progress, so it sees the part file's mode and that
    // the target does not exist yet.
    http_.server().Get("/watched", [&](const httplib::Request&, httplib::Response& res) {
        partMode = modeOf(part());
        targetWhileLoading = fs::exists(target());
        res.set_content(body_, "application/octet-stream");
    });
    ASSERT_EQ(download("/watched").code, 0);
    expectProgress(1, true);
    EXPECT_EQ(partMode, 0700u);
    EXPECT_FALSE(targetWhileLoading);
    EXPECT_EQ(modeOf(target()), 0755u);
    EXPECT_FALSE(fs::exists(part()));
    for (const fs::path& folder : {dir_.path() / "files", target().parent_path()}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
        EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
    }

    // A digest that does not match leaves nothing, not even the earlier installer.
    expectMd5("0123456789abcdef0123456789abcdef");
    clearPushes();
    // The transfer itself succeeds and answers 0; only the final status 2 reports the bad digest,
    // and the installer from before is removed.
    EXPECT_EQ(download("/watched").code, 0);  // the transfer itself went well
    expectProgress(2, true);
    EXPECT_EQ(partMode, 0700u);
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_FALSE(fs::exists(part()));
}

TEST_F(DownloadTest, AFolderSomeoneElseControlsIsNotUsed) {
    expectMd5(md5Hex(body_));
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"temp of another user",
         [&] {
             fs::create_directories(target().parent_path());
             // Handing the folder to uid 65534 needs root; the skip below runs before any case is
             // planted.
             ASSERT_EQ(::chown(target().parent_path().c_str(), 65534, 65534), 0);
         }},
        {"files of another user",
         [&] {
             fs::create_directories(dir_.path() / "files");
             ASSERT_EQ(::chown((dir_.path() / "files").c_str(), 65534, 65534), 0);
         }},
        {"files as a link elsewhere",
         [&] {
             fs::create_directories(dir_.path() / "elsewhere" / "temp");
             fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "files");
         }},
        {"temp as a link elsewhere",
         [&] {
             fs::create_directories(dir_.path() / "files");
             fs::create_directories(dir_.path() / "elsewhere");
             fs::create_directory_symlink(dir_.path() / "elsewhere", target().parent_path());
         }},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees are cleared, so each case plants its trap on a clean folder.
        fs::remove_all(dir_.path() / "files");
        fs::remove_all(dir_.path() / "elsewhere");
        c.plant();
        clearPushes();
        auto r = download("/installer");
        EXPECT_EQ(r.code, -1100013);
        EXPECT_EQ(r.message, "Download failed");
        expectProgress(2, false);
        EXPECT_FALSE(fs::exists(target()));
        std::error_code ec;
        // Passes if "elsewhere" is missing or empty, or its temp is empty; ec keeps a missing temp
        // from throwing.
        EXPECT_TRUE(!fs::exists(dir_.path() / "elsewhere") || fs::is_empty(dir_.path() / "elsewhere") ||
                    fs::is_empty(dir_.path() / "elsewhere" / "temp", ec))
            << "something was written through the link";
    }
}

}  // namespace
