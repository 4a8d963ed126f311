// CloudHttpClient get and post against servers on 127.0.0.1: the result mapping,
// transport failures and time-outs, headers, compressed bodies, redirects, and
// the trust set each https URL is verified with.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "LoopbackHttp.h"
#include "common/Properties.h"
#include "service/core/http/CloudHttpClient.h"
#include "service/core/settings/Constants.h"
#include "test_support/TempDir.h"

namespace {

// Builds a compressed body for the servers to send. A windowBits of 15 makes zlib write its own
// zlib-wrapped stream, which is what the deflate routes send here. Adding 16 makes it write a gzip
// wrapper instead. The 8 is the memory level.
std::string zlibCompress(const std::string& text, bool gzip) {
    z_stream s{};
    if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives the most one Z_FINISH call can produce for this many input bytes, and 32
    // more bytes are added as a margin. So the single deflate call below finishes the stream and
    // no output loop is needed.
    std::string out(deflateBound(&s, text.size()) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    // total_out counts the bytes actually written, so the string shrinks from the bound to the
    // real compressed length.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Gives each test a temporary directory, a settings file in it, and a client built over that file,
// the endpoints and the resolver. http_ is declared last, so it is destroyed before the objects it
// was built with.
class HttpServiceTest : public ::testing::Test {
protected:
    // Starts from an empty settings file, so every test has a client even if it never calls
    // useSettings.
    void SetUp() override { useSettings(""); }

    // A client over a settings file holding `text` (so with the trust table
    // read from it) and the test's endpoints.
    void useSettings(const std::string& text) {
        testca::writeFile(dir_.path() / "QuonService.properties", text);
        // The old client is dropped before the settings object it was constructed from is
        // replaced, so no client outlives the settings it was built over.
        http_.reset();
        settings_ = std::make_unique<ProgramSettings>(dir_.path() / "QuonService.properties");
        http_ = std::make_unique<CloudHttpClient>(*settings_, endpoints_, resolver_);
    }
    CloudHttpClient& client() { return *http_; }

    TempDir dir_;
    // Only cloudBaseUrl is set. Several tests change endpoints_ after the client is built and
    // expect the next request to see the change without a rebuild.
    EnvironmentEndpoints endpoints_ = [] {
        EnvironmentEndpoints e;
        e.cloudBaseUrl = "https://vpn.i." + cloudDomain;
        return e;
    }();
    HostResolver resolver_;
    std::unique_ptr<ProgramSettings> settings_;
    std::unique_ptr<CloudHttpClient> http_;
};

// Serves one route per row of the expected mapping. A 200 maps to code 0 with the body, and 401
// gets its own message. Any other status, including 201 and 204, maps to its number with the body
// dropped, as /created losing its text shows.
TEST_F(HttpServiceTest, AnswersFollowTheMappingTable) {
    const std::string longText(20000, 'z');
    LoopbackHttp http;
    auto& s = http.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    s.Get("/unauth", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content("who are you", "text/plain");
    });
    s.Get("/created", [](const httplib::Request&, httplib::Response& res) {
        res.status = 201;
        res.set_content("made", "text/plain");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("boom", "text/plain");
    });
    s.Get("/gzip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(zlibCompress(longText, true), "application/octet-stream");
    });
    s.Get("/deflate", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "deflate");
        res.set_content(zlibCompress(longText, false), "application/octet-stream");
    });
    // /echo returns the body it received and its Content-Type, joined by a bar, so each POST row
    // shows both what was sent and which content type the client chose.
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body + "|" + req.get_header_value("Content-Type"), "text/plain");
    });

    struct Case {
        std::string path;
        bool post;
        std::string contentType;
        int32_t code;
        std::string message;
        std::string data;
    };
    // The POST rows without a contentType show the client's default,
    // application/json;charset=UTF-8; the text/plain row shows that a set value replaces it. The
    // last row posts to /ok, which has only a GET route, so the server's 404 is mapped like any
    // other status.
    const Case cases[] = {
        {"/ok", false, "", 0, "success.", "hello"},
        {"/unauth", false, "", 401, "Unauthorized", ""},
        {"/created", false, "", 201, "HTTP Error: 201", ""},
        {"/empty", false, "", 204, "HTTP Error: 204", ""},
        {"/missing", false, "", 404, "HTTP Error: 404", ""},
        {"/broken", false, "", 500, "HTTP Error: 500", ""},
        {"/gzip", false, "", 0, "success.", longText},
        {"/deflate", false, "", 0, "success.", longText},
        {"/echo", true, "", 0, "success.", "{\"k\":1}|application/json;charset=UTF-8"},
        {"/echo", true, "text/plain", 0, "success.", "{\"k\":1}|text/plain"},
        {"/ok", true, "", 404, "HTTP Error: 404", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.post ? " POST" : " GET"));
        RequestConfig config;
        // An empty contentType in a row means keep the config's default rather than send an empty
        // value.
        if (!c.contentType.empty()) config.contentType = c.contentType;
        auto r = c.post ? client().post(http.url(c.path), "{\"k\":1}", config) : client().get(http.url(c.path), config);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.data, c.data);
    }
    // Every request offered the compressed encodings, once.
    for (const auto& headers : http.requests()) {
        // Each recorded header set must hold Accept-Encoding exactly once, and the ASSERT stops
        // before the find below could dereference an end iterator.
        ASSERT_EQ(headers.count("Accept-Encoding"), 1u);
        EXPECT_EQ(headers.find("Accept-Encoding")->second, "gzip, deflate");
    }
}

// Covers three ways a GET ends without a normal answer: a refused connection, a handler slower
// than the time-out, and a redirect that never ends.
TEST_F(HttpServiceTest, TransportFailuresAndTimeOuts) {
    // A port that is bound but not listening refuses the connection.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port stays 0 from the value-initialised address, so bind takes any free port and
    // getsockname reports which. fd stays open until after the request, so no other socket can
    // take that port meanwhile.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    auto refused = client().get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
    ::close(fd);
    EXPECT_EQ(refused.code, -1100013);
    EXPECT_EQ(refused.message, "Failed to create HTTP client");

    // The stall handler waits on this flag for up to ten seconds. These are declared before the
    // server, so they outlive it and the handler's references stay valid while it runs.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    LoopbackHttp http;
    http.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        res.set_content("late", "text/plain");
    });
    http.server().Get("/brief", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        res.set_content("soon", "text/plain");
    });
    http.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });

    RequestConfig quick;
    quick.timeoutMs = 200;
    // 200 ms is far shorter than the handler's ten-second wait, so the client gives up first.
    auto stalled = client().get(http.url("/stall"), quick);
    EXPECT_EQ(stalled.code, -1100014);
    EXPECT_EQ(stalled.message, "Request timeout");
    {
        // Setting release under the lock and then notifying lets the stalled handler return at
        // once. The server's shutdown then does not wait out the rest of the ten seconds.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();

    // Below one second the time-out is still a real wait, not zero.
    RequestConfig subSecond;
    subSecond.timeoutMs = 900;
    auto brief = client().get(http.url("/brief"), subSecond);
    EXPECT_EQ(brief.code, 0);
    EXPECT_EQ(brief.data, "soon");

    // /loop redirects to itself, so the chain ends only when the client stops following it. The
    // message masks the 20-character access key: AbCdEfGhIjKlMnOpQrSt appears as its first four
    // characters, an ellipsis and (20).
    auto looping = client().get(http.url("/loop?accessKey=AbCdEfGhIjKlMnOpQrSt"));
    EXPECT_EQ(looping.code, -1100013);
    EXPECT_EQ(looping.message, "Request failed: GET " + http.url("/loop?accessKey=AbCd…(20)"));
}

// Sends caller headers with every request and checks whether X-Client-Origin: pc-win was added.
// The rows fit one rule: the marker appears when the cloudBaseUrl text occurs anywhere in the URL,
// and an empty base occurs in every URL.
TEST_F(HttpServiceTest, CallerHeadersAndTheCloudOriginMarker) {
    LoopbackHttp http;
    http.server().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    struct Case {
        std::string base;  // cloudBaseUrl for the call
        std::string path;
        bool marked;
    };
    // The second row puts the base only into the query of a loopback URL and is still marked. The
    // fourth makes the loopback server itself the cloud base.
    const Case cases[] = {
        {"https://vpn.i.cloud.test", "/api", false},
        {"https://vpn.i.cloud.test", "/api?next=https://vpn.i.cloud.test/x", true},
        {"", "/api", true},
        {http.url(""), "/api", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " " + c.path);
        // endpoints_ is changed in place between rows without rebuilding the client, so each row
        // expects the client to use the base current at request time.
        endpoints_.cloudBaseUrl = c.base;
        RequestConfig config;
        config.headers = {{"Accept", "application/json"}, {"Signature", "abc"}};
        ASSERT_EQ(client().get(http.url(c.path), config).code, 0);
        // back() is the request just made, since each row sends exactly one request to this
        // server.
        auto headers = http.requests().back();
        EXPECT_EQ(headers.count("X-Client-Origin"), c.marked ? 1u : 0u);
        if (c.marked) {
            EXPECT_EQ(headers.find("X-Client-Origin")->second, "pc-win");
        }
        EXPECT_EQ(headers.find("Accept")->second, "application/json");
        EXPECT_EQ(headers.find("Signature")->second, "abc");
    }
}

// origin answers with redirects and target holds /final. Its GET echoes the Signature header and
// its POST echoes the body, so the data shows which method, body and headers reached the last hop.
TEST_F(HttpServiceTest, RedirectsAreFollowed) {
    LoopbackHttp target;
    target.server().Get("/final", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("GET final " + req.get_header_value("Signature"), "text/plain");
    });
    target.server().Post("/final", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("POST final " + req.body, "text/plain");
    });
    LoopbackHttp origin;
    const std::string finalUrl = target.url("/final");
    origin.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(finalUrl, 302); });
    origin.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/here", 301); });
    origin.server().Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
    origin.server().Post("/see-other", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(finalUrl, 303); });
    origin.server().Post("/temporary", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(finalUrl, 307); });
    origin.server().Get("/no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });

    RequestConfig signed_;
    signed_.headers = {{"Signature", "sig"}};
    struct Case {
        std::string path;
        bool post;
        int32_t code;
        std::string data;
    };
    // The /see-other row expects nothing after GET final, so the converted GET carried neither the
    // body nor the caller's Signature. /no-location has nowhere to go, so its 302 is returned as
    // the answer, with empty data.
    const Case cases[] = {
        {"/away", false, 0, "GET final sig"},  // another host: the caller's headers go along
        {"/moved", false, 0, "here"},
        {"/see-other", true, 0, "GET final "},  // 303 turns a POST into a plain GET
        {"/temporary", true, 0, "POST final body"},
        {"/no-location", false, 302, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = c.post ? client().post(origin.url(c.path), "body", signed_) : client().get(origin.url(c.path), signed_);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.data, c.data);
    }
}

// maxBodyBytes caps the received body at 100 bytes, whether its size is announced, streamed in
// chunks, inflated from gzip or reached after a redirect. Exactly 100 bytes passes, 101 fails with
// the refusal message and no data, and a cap of 0 turns the check off.
TEST_F(HttpServiceTest, BodyLimitRefusesLargerBodiesHoweverTheyArrive) {
    constexpr uint64_t kLimit = 100;
    LoopbackHttp http;
    auto& s = http.server();
    auto bytes = [](size_t n) { return std::string(n, 'b'); };
    s.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(bytes(kLimit), "application/octet-stream");
    });
    s.Get("/over", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(bytes(kLimit + 1), "application/octet-stream");
    });
    // Without a Content-Length: only the bytes themselves tell.
    auto chunked = [&](size_t chunks) {
        // The handler builds a fresh provider for each response, so its init-captured sent starts
        // at 0. Calls 0 to chunks-1 each write 40 bytes and the next call ends the stream. So
        // chunked(2) sends 80 bytes and chunked(3) sends 120, which is 20 over the cap.
        return [&, chunks](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [&, chunks, sent = size_t{0}](
                                                                              size_t, httplib::DataSink& sink) mutable {
                if (sent++ == chunks) {
                    sink.done();
                } else {
                    sink.write(bytes(40).data(), 40);
                }
                return true;
            });
        };
    };
    s.Get("/chunked-within", chunked(2));
    s.Get("/chunked-over", chunked(3));
    // Small on the wire, large once inflated.
    s.Get("/gzip-over", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        // The refusal expected for this route shows the cap applies to the 20000 inflated bytes,
        // not to the short compressed length.
        res.set_content(zlibCompress(bytes(20000), true), "application/octet-stream");
    });
    s.Get("/to-over", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/over", 302); });
    s.Get("/to-exact", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/exact", 302); });

    const std::string refused = "Response body exceeds 100 bytes";
    struct Case {
        std::string path;
        uint64_t limit;
        int32_t code;
        std::string message;
        size_t size;
    };
    // /missing keeps the cap but expects the plain 404 mapping, so an error status is not turned
    // into a refusal. The redirect rows show the cap is applied to the final response.
    const Case cases[] = {
        {"/exact", kLimit, 0, "success.", kLimit},
        {"/over", kLimit, -1100013, refused, 0},
        {"/over", 0, 0, "success.", kLimit + 1},  // 0: no limit
        {"/chunked-within", kLimit, 0, "success.", 80},
        {"/chunked-over", kLimit, -1100013, refused, 0},
        {"/gzip-over", kLimit, -1100013, refused, 0},
        {"/to-exact", kLimit, 0, "success.", kLimit},
        {"/to-over", kLimit, -1100013, refused, 0},
        {"/missing", kLimit, 404, "HTTP Error: 404", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
        RequestConfig config;
        config.maxBodyBytes = c.limit;
        auto r = client().get(http.url(c.path), config);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.data.size(), c.size);
    }
}

// Four CAs: one per cloud row, the extra CA of the settings, and one nobody trusts.
class TrustTest : public HttpServiceTest {
protected:
    // Writes each CA's certificate into the test directory. Row 1 is given a bare file name, row 2
    // an absolute path and the extra CA another bare name, so both path forms are read.
    void SetUp() override {
        row1.writeCert(dir_.path() / "row1.pem");
        row2.writeCert(dir_.path() / "row2.pem");
        extra.writeCert(dir_.path() / "extra.pem");
        unknown.writeCert(dir_.path() / "unknown.pem");
        useSettings("cloud.caFile.1=row1.pem\ncloud.caFile.2=" + (dir_.path() / "row2.pem").string() +
                    "\ntls.extraCaFile=extra.pem\n");
    }
    // A TLS server with a leaf of `ca`; every path answers "trusted" unless the
    // test adds its own routes (routes match in the order they are added).
    std::unique_ptr<LoopbackHttp> serve(TestCa& ca, const std::string& stem,
                                        const std::vector<std::string>& ips = {"127.0.0.1"}, bool catchAll = true) {
        auto server = std::make_unique<LoopbackHttp>(ca.issue({"localhost"}, ips), dir_.path(), stem);
        if (catchAll) {
            server->server().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("trusted", "text/plain");
            });
        }
        return server;
    }
    TestCa row1{"Row One CA"}, row2{"Row Two CA"}, extra{"Extra CA"}, unknown{"Unknown CA"};
};

// A server on 127.0.0.1 that reads one request's head, sends `answer` as it
// stands and closes the connection; over TLS (leaf files given) it closes
// without TLS's closing message, as many servers do.
class OneAnswerServer {
public:
    // An empty crt means plain TCP. Otherwise the chain and key are loaded into a server context,
    // and any failure throws before a socket is opened.
    OneAnswerServer(std::string answer, const std::filesystem::path& crt = {}, const std::filesystem::path& key = {})
        : answer_(std::move(answer)) {
        if (!crt.empty()) {
            tls_ = SSL_CTX_new(TLS_server_method());
            if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, crt.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("test TLS context");
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The zero port lets bind pick a free one, and getsockname writes the chosen port back
        // into addr for url().
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("test server bind");
        port_ = ntohs(addr.sin_port);
        // The thread starts last, once fd_ and tls_ are ready, because serve reads both.
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down lets an accept still waiting for a client return with an
    // error, so join does not hang when no request came. The socket is closed only after the
    // thread has stopped using it.
    ~OneAnswerServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        if (tls_) SSL_CTX_free(tls_);
    }
    std::string url(const std::string& path) const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    // Accepts exactly one connection and then ends, so each server answers a single request.
    void serve() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(tls_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(c);
                return;
            }
        }
        std::string head;
        char buf[2048];
        // Reads until the blank line that ends the head, or until the peer stops. Any request body
        // is left unread, and the answer is sent whether or not the head was complete.
        while (head.find("\r\n\r\n") == std::string::npos) {
            int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(c, buf, sizeof buf, 0));
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        if (ssl) {
            // The answer is written in one call exactly as given, so cut-short or malformed
            // replies reach the client unchanged.
            SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
            SSL_free(ssl);  // no close_notify
        } else {
            ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }

    // The raw reply bytes, with status line, headers and body exactly as the test wrote them.
    std::string answer_;
    // Null for plain TCP; otherwise owned here and freed in the destructor after the thread has
    // ended.
    SSL_CTX* tls_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Runs every raw answer twice, over plain TCP and over TLS. Bodies framed by the close, by chunks
// or by gzip must arrive whole. Answers cut short or not HTTP must fail with -1100014 and no data.
TEST_F(TrustTest, AnswersTheConnectionFramesOrCutsShort) {
    const auto [crt, key] = extra.issue({"localhost"}, {"127.0.0.1"}).writeFiles(dir_.path(), "raw");
    const std::string gzipped = zlibCompress(std::string(3000, 'g'), true);
    struct Case {
        const char* name;
        std::string answer;
        int32_t code;
        std::string data;
    };
    // In short body, Content-Length 10 meets only four bytes before the close. In short chunk, a
    // size of 9 is followed by three bytes. In bad gzip, all eight announced bytes arrive but do
    // not inflate.
    const Case cases[] = {
        // No length: the body runs to the end of the connection.
        {"to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", 0, "all of it"},
        {"gzip to the close", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzipped, 0,
         std::string(3000, 'g')},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 0,
         "abcde"},
        // Cut short or not HTTP at all: no whole answer came.
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", -1100014, ""},
        {"short chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", -1100014, ""},
        {"no head", "HTTP/1.1 200 OK\r\nContent-Le", -1100014, ""},
        {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", -1100014, ""},
        {"bad gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnotgzip!", -1100014, ""},
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
            // A new server is built for each case because each one answers a single connection.
            OneAnswerServer server(c.answer, tls ? crt : std::filesystem::path(), tls ? key : std::filesystem::path());
            RequestConfig quick;
            quick.timeoutMs = 3000;
            auto r = client().get(server.url("/x"), quick);
            EXPECT_EQ(r.code, c.code) << r.message;
            EXPECT_EQ(r.data, c.data);
        }
    }
}

// Five TLS servers are each asked for URLs that select cloud row 1, row 2 or no row: one server
// per CA, plus one whose leaf names the wrong address. A row URL must pass only with that row's
// CA, a URL with no row only with the extra CA, and the unknown CA never.
TEST_F(TrustTest, EachUrlIsVerifiedWithItsTrustSet) {
    auto s1 = serve(row1, "s1");
    auto s2 = serve(row2, "s2");
    auto sx = serve(extra, "sx");
    auto su = serve(unknown, "su");
    auto wrongName = serve(extra, "wrong-name", {"127.0.0.2"});
    // The patterns are searched in the whole URL, so a path naming the cloud
    // domain selects a row while the connection stays on loopback.
    const std::string inRow1 = "/x.i." + cloudDomain + "/ok";
    const std::string alsoRow1 = "/xAiB" + cloudDomain + "/ok";  // the dots match any character
    const std::string inRow2 = "/x." + cloudDomain + "/ok";
    struct Case {
        LoopbackHttp* server;
        std::string path;
        bool accepted;
    };
    // s2 refuses inRow1 and s1 refuses inRow2, so a URL is checked with its own row's CA and not
    // with every configured one. sx refusing both row URLs shows the extra CA does not join the
    // rows. wrongName is refused although the extra CA signed it, because its leaf does not name
    // the address it is reached on.
    const Case cases[] = {
        {s1.get(), inRow1, true},     {s1.get(), alsoRow1, true}, {s2.get(), inRow1, false},
        {sx.get(), inRow1, false},    {s2.get(), inRow2, true},   {s1.get(), inRow2, false},
        {sx.get(), inRow2, false},    {sx.get(), "/ok", true},    {s1.get(), "/ok", false},
        {su.get(), "/ok", false},     {su.get(), inRow1, false},  {wrongName.get(), "/ok", false},
    };
    for (const auto& c : cases) {
        std::string url = c.server->url(c.path);
        SCOPED_TRACE(url);
        auto r = client().get(url);
        if (c.accepted) {
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.data, "trusted");
        } else {
            EXPECT_EQ(r.code, -1100013);
            EXPECT_EQ(r.message, "Request failed: GET " + url);
        }
    }
}

// The row 1 and extra entries are present but empty, and servers that passed before must now fail.
// So an empty list narrows trust rather than switching verification off.
TEST_F(TrustTest, EmptyCaListsLeaveVerificationOn) {
    auto s1 = serve(row1, "s1");
    auto sx = serve(extra, "sx");
    // The servers were started before the rebuild, so only the trust table differs.
    useSettings("cloud.caFile.1=\ntls.extraCaFile=\n");
    for (const auto& url : {s1->url("/x.i." + cloudDomain + "/ok"), sx->url("/ok")}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(client().get(url).code, -1100013);
    }
}

// The URL selects cloud row 1 but the leaf is from the unknown CA, so the first request fails.
// With that CA given as the system store, the same client must accept it, so the cloud set also
// draws on the system roots.
TEST_F(TrustTest, SystemRootsJoinTheCloudSet) {
    // OpenSSL reads the system store's file from SSL_CERT_FILE when it is set.
    auto su = serve(unknown, "su");
    std::string url = su->url("/x.i." + cloudDomain + "/ok");
    ASSERT_EQ(client().get(url).code, -1100013);
    ::setenv("SSL_CERT_FILE", (dir_.path() / "unknown.pem").c_str(), 1);
    // The variable is cleared right after this request and before the expectation is checked, so
    // later tests see the store unchanged even if this one fails.
    auto r = client().get(url);
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(r.code, 0);
}

// start uses the extra CA with no catch-all, so only its two redirect routes answer. The first hop
// passes with the extra set. Each second hop is checked with the set for its own URL: row 1 for
// the cloud path, and a set without the unknown CA for the other.
TEST_F(TrustTest, RedirectHopsAreVerifiedWithTheirOwnSet) {
    auto cloud = serve(row1, "cloud");
    auto untrusted = serve(unknown, "untrusted");
    auto start = serve(extra, "start", {"127.0.0.1"}, false);
    const std::string cloudUrl = cloud->url("/x.i." + cloudDomain + "/ok");
    const std::string badUrl = untrusted->url("/ok");
    start->server().Get("/to-cloud", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(cloudUrl); });
    start->server().Get("/to-untrusted", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(badUrl); });

    auto good = client().get(start->url("/to-cloud"));
    EXPECT_EQ(good.code, 0);
    EXPECT_EQ(good.data, "trusted");
    auto bad = client().get(start->url("/to-untrusted"));
    EXPECT_EQ(bad.code, -1100013);
    // The failure names the URL first asked for, not the hop whose certificate was refused.
    EXPECT_EQ(bad.message, "Request failed: GET " + start->url("/to-untrusted"));
}

// Addresses the cloud names (icons, installers): https on every hop, no
// internal address unless it is a cloud endpoint's host, and the connection
// goes where the check looked.
class CloudNamedTest : public TrustTest {
protected:
    void SetUp() override {
        TrustTest::SetUp();
        endpoints_.firmwareApiBaseUrl = "";
        endpoints_.commonDataBaseUrl = "https://commondata.invalid";
        endpoints_.cloudBaseUrl = "https://127.0.0.1:1/api";  // the stand-in's way: the cloud on loopback
    }
    // Rebuilds the client with a resolver of the test's own.
    void resolveWith(HostResolver resolver) {
        // Replaces the fixture's resolver and builds a fresh client over it and the current
        // endpoints, so later requests use the test's look-ups.
        resolver_ = std::move(resolver);
        http_ = std::make_unique<CloudHttpClient>(*settings_, endpoints_, resolver_);
    }
    // Marks the request cloud-named, which the tests below expect to bring the https,
    // internal-address and checked-connection rules, with five seconds to finish.
    OperationResponse<std::string> fetch(const std::string& url) {
        RequestConfig config;
        config.cloudNamedTarget = true;
        config.timeoutMs = 5000;
        return client().get(url, config);
    }
};

// served counts hits on the TLS server's /icon, and plain.requests() must stay empty. Together
// they show each refusal happens before any request reaches the refused target.
TEST_F(CloudNamedTest, HttpsOnEveryHopAndNoInternalAddressBesidesTheCloud) {
    auto tls = serve(extra, "tls", {"127.0.0.1"}, false);
    LoopbackHttp plain;
    plain.server().Get("/icon", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    const std::string port = std::to_string(tls->port());
    auto redirect = [&](const std::string& path, const std::string& to) {
        tls->server().Get(path, [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to); });
    };
    redirect("/to-http", plain.url("/icon"));
    redirect("/to-localhost", "https://localhost:" + port + "/icon");
    // /to-ftp and /to-file lead outside http and https altogether and get the redirect message.
    // /to-HTTP, with an upper-case scheme, is treated as http and gets not https.
    redirect("/to-ftp", "ftp://127.0.0.1:" + port + "/icon");
    redirect("/to-self", "/icon");
    redirect("/to-file", "file:///etc/passwd");
    redirect("/to-HTTP", "HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/icon");
    // Atomic because the handler runs on the server's thread while the test resets and reads it.
    std::atomic<int> served{0};
    tls->server().Get("/icon", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("icon", "text/plain");
    });

    const std::string refusedNotHttps = "Request refused: not https";
    const std::string refusedInternal = "Request refused: the host resolves to an internal address";
    struct Case {
        std::string url;
        int32_t code;
        std::string message;
        int served;  // requests the TLS server saw
    };
    // The first two rows each reach /icon once, the second through a relative redirect that stays
    // on the same https server. Every refused row leaves served at 0.
    const Case cases[] = {
        {tls->url("/icon"), 0, "success.", 1},
        {tls->url("/to-self"), 0, "success.", 1},
        {plain.url("/icon"), -1100013, refusedNotHttps, 0},
        {tls->url("/to-http"), -1100013, refusedNotHttps, 0},
        // localhost is loopback too, but not the cloud's host.
        {"https://localhost:" + port + "/icon", -1100013, refusedInternal, 0},
        {tls->url("/to-localhost"), -1100013, refusedInternal, 0},
        {tls->url("/to-ftp"), -1100013, "Request refused: the redirect leads to no https address", 0},
        {tls->url("/to-file"), -1100013, "Request refused: the redirect leads to no https address", 0},
        {tls->url("/to-HTTP"), -1100013, refusedNotHttps, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        served = 0;
        auto r = fetch(c.url);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(served.load(), c.served);
        EXPECT_TRUE(plain.requests().empty()) << "the plain server was reached";
    }

    // Once the cloud is elsewhere, its loopback address is just another internal one.
    endpoints_.cloudBaseUrl = "https://cloud.invalid";
    served = 0;
    EXPECT_EQ(fetch(tls->url("/icon")).message, refusedInternal);
    EXPECT_EQ(served.load(), 0);
    // Requests that are not cloud-named keep their way.
    EXPECT_EQ(client().get("https://localhost:" + port + "/icon").code, 0);
}

// The leaf names only test host names, and the resolver answers from a fixed table while counting
// look-ups. A loopback answer is allowed only while its name is the cloud base.
TEST_F(CloudNamedTest, TheConnectionGoesToTheAddressThatWasChecked) {
    // Names only the test's resolver knows: the library could not look them
    // up itself, so an answer proves it connected to the address checked.
    auto tls = std::make_unique<LoopbackHttp>(extra.issue({"icons.cloud.test", "two.cloud.test", "rebound.test", "mixed.test"}),
                                              dir_.path(), "named");
    tls->server().Get("/icon", [](const httplib::Request&, httplib::Response& res) { res.set_content("icon", "text/plain"); });
    const std::string port = std::to_string(tls->port());
    std::atomic<int> lookups{0};
    // The counter lets the test tell one look-up per request apart from a second one made when
    // connecting.
    resolveWith([&](const std::string& host) -> std::vector<std::string> {
        ++lookups;
        if (host == "icons.cloud.test") return {"127.0.0.1"};
        // The first address answers nobody: the next checked one is tried.
        if (host == "two.cloud.test") return {"198.51.100.9", "127.0.0.1"};
        if (host == "mixed.test") return {"198.51.100.7", "10.0.0.7"};
        // A name rebound to loopback after its first look-up.
        if (host == "rebound.test") return lookups == 1 ? std::vector<std::string>{"198.51.100.8"} : std::vector<std::string>{"127.0.0.1"};
        return {};
    });
    endpoints_.cloudBaseUrl = "https://icons.cloud.test";
    auto ok = fetch("https://icons.cloud.test:" + port + "/icon");
    EXPECT_EQ(ok.code, 0) << ok.message;
    EXPECT_EQ(ok.data, "icon");
    // One look-up for a request that succeeded means the connection used the address that was
    // checked, with no fresh resolution.
    EXPECT_EQ(lookups.load(), 1);

    endpoints_.cloudBaseUrl = "https://two.cloud.test";
    RequestConfig quickCloud;
    quickCloud.cloudNamedTarget = true;
    quickCloud.timeoutMs = 1000;
    auto second = client().get("https://two.cloud.test:" + port + "/icon", quickCloud);
    EXPECT_EQ(second.code, 0) << second.message;
    EXPECT_EQ(second.data, "icon");

    // mixed.test resolves to one public and one private address. A single internal address is
    // enough to refuse the whole name, since it is not the cloud host.
    EXPECT_EQ(fetch("https://mixed.test:" + port + "/icon").message,
              "Request refused: the host resolves to an internal address");
    // An empty answer from the resolver gets its own refusal rather than a connection failure.
    EXPECT_EQ(fetch("https://unknown.test:" + port + "/icon").message, "Request refused: cannot resolve the host");

    // Checked as public, then connected there (a documentation address that
    // answers nobody), never to where a second look-up would lead.
    lookups = 0;
    RequestConfig quick;
    quick.cloudNamedTarget = true;
    quick.timeoutMs = 300;
    auto rebound = client().get("https://rebound.test:" + port + "/icon", quick);
    EXPECT_NE(rebound.code, 0);
    EXPECT_EQ(lookups.load(), 1);
}

}  // namespace
