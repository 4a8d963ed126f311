#pragma once
// Headless Chromium through webapp_driver.py (a child speaking the DevTools
// protocol): one JSON command per line in, one answer line out. Also the SPKI
// pin of the service certificate, so no certificate error is ignored wholesale.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/TempDir.h"
#include "test_support/WaitUntil.h"

#ifndef QUON_SOURCE_DIR
#error "WebAppDriver.h needs QUON_SOURCE_DIR and QUON_BINARY_DIR (set by quon_test)"
#endif

extern char** environ;

namespace webapp {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// build/test-artefacts/, made when missing.
inline std::filesystem::path artefacts() {
    std::filesystem::path p = std::filesystem::path(QUON_BINARY_DIR) / "test-artefacts";
    std::filesystem::create_directories(p);
    return p;
}

// Base64 of the SHA-256 of the certificate's public key (Chromium's SPKI pin);
// empty when the file holds no certificate.
inline std::string spkiPin(const std::filesystem::path& certFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(certFile.c_str(), "r"), fclose);
    if (!f) return {};
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return {};
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    if (len <= 0) return {};
    unsigned char digest[32];
    unsigned int dlen = 0;
    EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    std::string out(64, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(dlen));
    out.resize(static_cast<size_t>(n));
    return out;
}

class Browser {
public:
    using json = nlohmann::json;

    // The browser's profile (and the driver's standard error) live in `profile`.
    Browser(const std::filesystem::path& profile, const std::string& spki) {
        signal(SIGPIPE, SIG_IGN);  // a driver that died is a failed answer, not the end of the test
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {"/usr/bin/python3", std::string(QUON_SOURCE_DIR) + "/tests/static/webapp_driver.py",
                                         kChromium, profile.string(), spki};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        errFile_ = (profile / "driver.err").string();
        posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Browser() {
        if (pid_ > 0) {
            command({{"cmd", "quit"}}, std::chrono::seconds(20));
            if (!ended(std::chrono::seconds(20))) {
                ADD_FAILURE() << "driver did not end";
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool started() const { return pid_ > 0; }

    // The answer object; {"ok":false,"error":...} when none came in time.
    json command(const json& c, std::chrono::seconds limit = std::chrono::seconds(150)) {
        std::string line = c.dump() + "\n";
        if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {{"ok", false}, {"error", "driver gone: " + readWholeFile(errFile_)}};
        auto until = std::chrono::steady_clock::now() + limit;
        while (buffer_.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {{"ok", false}, {"error", "no answer: " + readWholeFile(errFile_)}};
            char buf[4096];
            ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) return {{"ok", false}, {"error", "driver ended: " + readWholeFile(errFile_)}};
            buffer_.append(buf, static_cast<size_t>(n));
        }
        size_t nl = buffer_.find('\n');
        json answer = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        return answer.is_object() ? answer : json{{"ok", false}, {"error", "bad answer"}};
    }
    json eval(const std::string& expr) {
        json a = command({{"cmd", "eval"}, {"expr", expr}});
        EXPECT_TRUE(a.value("ok", false)) << a.dump();
        return a.value("value", json());
    }
    // Polls until the expression is truthy; fails the test otherwise. The
    // deadline holds on a loaded machine.
    bool wait(const std::string& expr, int seconds = 90) {
        json a = waitAnswer(expr, seconds);
        EXPECT_TRUE(a.value("ok", false)) << a.dump();
        return a.value("ok", false);
    }
    // The same without failing: whether the expression became truthy in time.
    bool became(const std::string& expr, int seconds) { return waitAnswer(expr, seconds).value("ok", false); }
    // A screenshot into test-artefacts/; a missing or empty file fails the test.
    void shot(const std::string& name) {
        std::filesystem::path p = artefacts() / name;
        std::filesystem::remove(p);
        json a = command({{"cmd", "shot"}, {"path", p.string()}});
        EXPECT_TRUE(a.value("ok", false)) << a.dump();
        EXPECT_TRUE(std::filesystem::exists(p) && std::filesystem::file_size(p) > 0) << "no screenshot " << p;
    }

private:
    json waitAnswer(const std::string& expr, int seconds) {
        return command({{"cmd", "wait"}, {"expr", expr}, {"timeout", seconds}}, std::chrono::seconds(seconds + 100));
    }
    bool ended(std::chrono::seconds limit) {
        return waitUntil([this] { return waitpid(pid_, nullptr, WNOHANG) != 0; }, limit);
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_, errFile_;
};

}  // namespace webapp
