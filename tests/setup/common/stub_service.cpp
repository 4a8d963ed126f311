// A stand-in for the service program (and, started without "--service", for
// the desktop program). It reads what to do from "stub.mode" beside itself
// and appends what it did to "stub.log" there:
//   run            READY=1, then on SIGTERM "term Quon=<n> PeerAgent=<n>" (how
//                  many of those run at that moment), STOPPING=1, exit 0
//   crash          exit 3 at once
//   crash-first N  exit 3 on the first N starts, then as "run"
//   ignore-term    READY=1, then SIGTERM is only logged
//   silent         as "run", but without READY=1
//   mute           as "run", but it never answers
// Except "mute", it answers as the service does: TLS with QuonService.crt
// beside itself (made on its first start) on a free loopback port that it
// writes into service.port, an HTTP status line to each request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/ServerCertificate.h"
#include "platform/FileIo.h"
#include "platform/ProcessTable.h"
#include "platform/ServiceHost.h"
#include "platform/System.h"

namespace fs = std::filesystem;

namespace {

// Serves on a thread of its own until the process ends.
bool serveTls(const fs::path& dir) {
    const fs::path crt = dir / "QuonService.crt", key = dir / "QuonService.key";
    std::error_code ec;
    if (!fs::exists(crt, ec) || !fs::exists(key, ec)) {
        CertificateParams quick;
        quick.keyBits = 2048;  // the least TLS accepts by default
        if (!generateCertificate(crt, key, quick)) return false;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, crt.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    if (!platform::writeFileAtomic(dir / "service.port", std::to_string(ntohs(a.sin_port)), 0644)) return false;
    std::thread([ctx, fd] {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buf[1024];
                int n;
                while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
                    request.append(buf, static_cast<size_t>(n));
                const std::string answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(c);
        }
    }).detach();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    if (argc < 2 || std::string(argv[1]) != "--service") {
        for (;;) pause();
    }
    const fs::path dir = fs::path(platform::executablePath()).parent_path();
    std::string mode = "run";
    int firstCrashes = 0;
    {
        std::ifstream in(dir / "stub.mode");
        if (in) in >> mode >> firstCrashes;
    }
    int starts = 0;
    {
        std::ifstream in(dir / "stub.log");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("start ", 0) == 0) ++starts;
    }
    auto log = [&](const std::string& line) { std::ofstream(dir / "stub.log", std::ios::app) << line << "\n" << std::flush; };
    log("start " + std::to_string(getpid()));
    if (mode == "crash" || (mode == "crash-first" && starts < firstCrashes)) return 3;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe, nullptr);  // a client that leaves early
    if (mode != "mute" && !serveTls(dir)) {
        log("no answer possible");
        return 4;
    }
    if (mode != "silent") platform::notifyServiceState(platform::ServiceState::Running, 0, 0);
    for (;;) {
        int sig = 0;
        sigwait(&set, &sig);
        if (mode == "ignore-term") {
            log("term ignored");
            continue;
        }
        log("term Quon=" + std::to_string(platform::findProcessesIn(dir.string(), "Quon").size()) +
            " PeerAgent=" + std::to_string(platform::findProcessesIn(dir.string(), "PeerAgent").size()));
        platform::notifyServiceState(platform::ServiceState::StopPending, 0, 0);
        return 0;
    }
}
