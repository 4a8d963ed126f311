/*
 * Tests ArdSSLManager, which holds TLS contexts chosen by host pattern and gives out SSL objects
 * that verify a given host. Every test gets a temporary folder with the test CA's certificate in
 * ca.pem. Each check runs one handshake against a loopback TestTlsServer through handshake(). That
 * reports the client's result, its verify code, what the server saw and the bytes the server sent.
 * AddCertificate registers a pattern with an optional CA file and client certificate.
 * SetExtraCaFile names a further CA file that both AddCertificate and the default context load.
 */
#include <unistd.h>

#include <barrier>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ardcommon/ArdSSLManager.h"
#include "test_support/TempDir.h"
#include "test_support/TestCa.h"
#include "test_support/TestTlsServer.h"

namespace {

struct Outcome {
    bool clientOk = false;
    long verifyResult = -1;
    TestTlsServer::Result server;
    std::string received;
};

// One handshake with a TLS object of `manager` for `host`, over a loopback connection.
Outcome handshake(ArdSSLManager& manager, TestTlsServer& server, const char* host) {
    Outcome o;
    // The second argument is left null. The third is the app data set on the SSL object, as
    // UnusableInputsAreRefused checks.
    SSL* ssl = manager.NewSSL(host, nullptr, nullptr);
    EXPECT_NE(ssl, nullptr) << host;
    if (!ssl) return o;
    int fd = server.connectClient();
    EXPECT_GE(fd, 0);
    SSL_set_fd(ssl, fd);
    // SSL_connect returns 1 only for a completed handshake. The verify result is read either way,
    // to tell why a handshake failed.
    o.clientOk = SSL_connect(ssl) == 1;
    o.verifyResult = SSL_get_verify_result(ssl);
    if (o.clientOk) {
        char buf[16] = {};
        // After a good handshake the server sends a short reply. Reading at most 15 bytes leaves
        // the last byte zero.
        int n = SSL_read(ssl, buf, sizeof buf - 1);
        if (n > 0) o.received.assign(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
    ::close(fd);
    // Clears errors a failed handshake left on this thread's OpenSSL error queue, so the next case
    // does not see them.
    ERR_clear_error();
    // The server reports each connection in turn; reading the report here keeps its results in
    // step with the calls.
    auto r = server.nextResult();
    EXPECT_TRUE(r.has_value());
    if (r) o.server = *r;
    return o;
}

class ArdSSLManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ca.writeCert(dir.path() / "ca.pem");
    }
    // The extra CA file for `manager`, a name in the test folder ("" for none).
    void extraCa(ArdSSLManager& manager, const std::string& name) {
        // An empty string clears the extra CA file; any other name becomes a full path in the test
        // folder.
        manager.SetExtraCaFile(name.empty() ? "" : (dir.path() / name).string());
    }

    TempDir dir;
    TestCa ca;
};

TEST_F(ArdSSLManagerTest, VerifiesChainAndNameAgainstTrustedCas) {
    TestCa stranger("Unknown Test CA");
    // This certificate covers one name and one address and is signed by the fixture CA. The second
    // server's certificate is signed by a CA that no case loads.
    TestTlsServer trusted(ca.issue({"quon.test"}, {"127.0.0.1"}));
    TestTlsServer unknown(stranger.issue({"quon.test"}));
    struct Case {
        const char* name;
        const char* extraCaFile;  // in the test folder; "" for none
        TestTlsServer* server;
        const char* host;
        bool accepted;
        long verifyResult;
        const char* sni;
    } cases[] = {
        {"trusted name", "ca.pem", &trusted, "quon.test", true, X509_V_OK, "quon.test"},
        {"trusted address", "ca.pem", &trusted, "127.0.0.1", true, X509_V_OK, ""},
        {"wrong name", "ca.pem", &trusted, "other.test", false, X509_V_ERR_HOSTNAME_MISMATCH,
         "other.test"},
        {"wrong address", "ca.pem", &trusted, "127.0.0.2", false, X509_V_ERR_IP_ADDRESS_MISMATCH,
         ""},
        {"unknown CA", "ca.pem", &unknown, "quon.test", false,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "quon.test"},
        {"no extra CA", "", &trusted, "quon.test", false,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "quon.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case, so no context or CA setting carries over.
        ArdSSLManager manager;
        extraCa(manager, c.extraCaFile);
        // A catch-all pattern with no CA file and no client certificate, so the case's extra CA
        // decides whether the chain verifies.
        EXPECT_EQ(manager.AddCertificate("*", "", nullptr, nullptr), 0);
        Outcome o = handshake(manager, *c.server, c.host);
        EXPECT_EQ(o.clientOk, c.accepted);
        EXPECT_EQ(o.server.handshakeOk, c.accepted);
        EXPECT_EQ(o.verifyResult, c.verifyResult);
        // The server sees the host as SNI only for names; a host given as an address sends none,
        // hence the empty entries.
        EXPECT_EQ(o.server.sni, c.sni);
        if (c.accepted) {
            EXPECT_EQ(o.received, "ok\n");
        }
    }
}

TEST_F(ArdSSLManagerTest, PatternsChooseTheContext) {
    TestTlsServer server(ca.issue({"quon.test", "api.quon.test", "deep.api.quon.test"}));
    ArdSSLManager manager;
    ASSERT_EQ(manager.AddCertificate("*", "", nullptr, nullptr), 0);
    auto caFile = (dir.path() / "ca.pem").string();
    // With the CA in its own file, the wildcard covers one or more leading labels. The bare name
    // falls to the catch-all context, which has no CA and fails.
    ASSERT_EQ(manager.AddCertificate("*.quon.test", caFile.c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(handshake(manager, server, "api.quon.test").clientOk);
    EXPECT_TRUE(handshake(manager, server, "deep.api.quon.test").clientOk);
    EXPECT_FALSE(handshake(manager, server, "quon.test").clientOk);  // only "*" applies
    ASSERT_EQ(manager.AddCertificate("quon.test", caFile.c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(handshake(manager, server, "quon.test").clientOk);

    // Without AddCertificate a default context is made on first use, and made
    // anew when the extra CA file changes.
    ArdSSLManager fresh;
    // With no extra CA the default context fails to verify. Setting the file and then clearing it
    // turns verification on and off, so the context is rebuilt each time.
    EXPECT_FALSE(handshake(fresh, server, "quon.test").clientOk);
    extraCa(fresh, "ca.pem");
    EXPECT_TRUE(handshake(fresh, server, "quon.test").clientOk);
    extraCa(fresh, "");
    EXPECT_FALSE(handshake(fresh, server, "quon.test").clientOk);
}

TEST_F(ArdSSLManagerTest, ClientCertificateIsPresentedWhenAsked) {
    // The server is given the CA so it asks for a client certificate and checks it.
    TestTlsServer server(ca.issue({"quon.test"}), ca.certPem());
    auto [crt, key] = ca.issue({"agent.quon.test"}).writeFiles(dir.path(), "client");
    ArdSSLManager without;
    extraCa(without, "ca.pem");
    ASSERT_EQ(without.AddCertificate("*", "", nullptr, nullptr), 0);
    // Under TLS 1.3 the client may finish before the server refuses it.
    EXPECT_FALSE(handshake(without, server, "quon.test").server.handshakeOk);
    ArdSSLManager with;
    extraCa(with, "ca.pem");
    // The client certificate and key files are given to the catch-all context.
    ASSERT_EQ(with.AddCertificate("*", "", crt.c_str(), key.c_str()), 0);
    Outcome o = handshake(with, server, "quon.test");
    EXPECT_TRUE(o.clientOk);
    EXPECT_TRUE(o.server.handshakeOk);
    EXPECT_TRUE(o.server.clientCertificate);
}

TEST_F(ArdSSLManagerTest, UnusableInputsAreRefused) {
    ArdSSLManager manager;
    // A missing extra CA file makes both AddCertificate and NewSSL fail.
    extraCa(manager, "missing.pem");
    EXPECT_EQ(manager.AddCertificate("*", "", nullptr, nullptr), -1);
    EXPECT_EQ(manager.NewSSL("quon.test", nullptr, nullptr), nullptr);  // never silently without the CA

    extraCa(manager, "");
    // The extra CA is cleared again, so each refusal below comes from that call's own arguments.
    EXPECT_EQ(manager.AddCertificate("*", (dir.path() / "missing.pem").c_str(), nullptr, nullptr), -1);
    auto [crt, key] = ca.issue({"x.test"}).writeFiles(dir.path(), "leaf");
    EXPECT_EQ(manager.AddCertificate("*", "", crt.c_str(), nullptr), -1);  // key missing
    auto other = ca.issue({"y.test"}).writeFiles(dir.path(), "other");
    EXPECT_EQ(manager.AddCertificate("*", "", crt.c_str(), other.second.c_str()), -1);  // key of another cert
    // An empty or null pattern is refused.
    EXPECT_EQ(manager.AddCertificate("", "", nullptr, nullptr), -1);
    EXPECT_EQ(manager.AddCertificate(nullptr, "", nullptr, nullptr), -1);

    // NewSSL refuses a null or empty host.
    EXPECT_EQ(manager.NewSSL(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(manager.NewSSL("", nullptr, nullptr), nullptr);
    int tag = 7;
    SSL* ssl = manager.NewSSL("quon.test", nullptr, &tag);
    ASSERT_NE(ssl, nullptr);
    EXPECT_EQ(SSL_get_app_data(ssl), &tag);
    SSL_free(ssl);
}

// Connections of one factory handshake at the same moment (the sessions of
// one agent run on their own threads): every one is verified, and the shared
// context is never changed under them, not even by OpenSSL's own lazily kept
// certificate data (the ThreadSanitizer build checks that). Each round has a
// new factory, so its certificates are used for the first time.
TEST_F(ArdSSLManagerTest, ConcurrentHandshakesShareOneContext) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 12;
    std::vector<std::unique_ptr<TestTlsServer>> servers;
    for (int t = 0; t < kThreads; ++t)
        servers.push_back(std::make_unique<TestTlsServer>(ca.issue({"quon.test"}, {"127.0.0.1"})));
    for (int round = 0; round < kRounds; ++round) {
        // A new manager each round, so its contexts are first used under concurrent handshakes.
        ArdSSLManager manager;
        extraCa(manager, "ca.pem");
        ASSERT_EQ(manager.AddCertificate("*", "", nullptr, nullptr), 0);
        std::barrier start(kThreads);
        // int rather than bool, because std::vector<bool> packs bits and threads writing
        // neighbouring entries would race.
        std::vector<int> accepted(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Half the threads verify by name and half by address, so both checks run at once.
                SSL* ssl = manager.NewSSL(t % 2 ? "quon.test" : "127.0.0.1", nullptr, nullptr);
                int fd = servers[t]->connectClient();
                // Every thread arrives here, even one without an SSL object or socket, so the
                // barrier never waits forever.
                start.arrive_and_wait();  // the handshakes begin together
                if (ssl && fd >= 0) {
                    SSL_set_fd(ssl, fd);
                    accepted[t] = SSL_connect(ssl) == 1;
                }
                // SSL_free does nothing when given null.
                SSL_free(ssl);
                if (fd >= 0) ::close(fd);
                ERR_clear_error();
            });
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(accepted[t], 1) << "round " << round << ", thread " << t;
            // Taking each server's result keeps it in step for the next round.
            EXPECT_TRUE(servers[t]->nextResult().has_value());
        }
    }
}

}  // namespace
