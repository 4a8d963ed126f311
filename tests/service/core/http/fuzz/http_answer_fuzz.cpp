// libFuzzer target: the HTTP client's reading of an answer. A plain server on
// 127.0.0.1 reads each request and sends the fuzz input (after its first
// byte) as the answer; the first byte picks collected or streamed bodies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "service/core/http/HttpClient.h"

namespace {

// Guards answer: the fuzz thread writes it before each request and the server thread copies it for
// each connection.
std::mutex answerMutex;
std::string answer;

// Binds a listening socket to the loopback address with port 0, aborts if that fails, reads the
// chosen port back with getsockname, and serves on a detached thread that lives for the whole
// process.
int startServer() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread([fd] {
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            // A failed accept is retried, so the server thread never ends.
            if (c < 0) continue;
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(answerMutex);
                // The answer is copied under the lock when the connection is accepted, before the
                // request is read.
                reply = answer;
            }
            // The request's head, then the answer and the end of the connection.
            std::string request;
            char buf[4096];
            // Reads only up to the blank line that ends the request head; any request body is left
            // unread.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            size_t sent = 0;
            while (sent < reply.size()) {
                // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the
                // fuzzer.
                ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }).detach();
    return ntohs(addr.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A static, so the server starts once, on the first input, and its port is reused for every
    // input after it.
    static const int port = startServer();
    if (size < 1) return 0;
    // Bit 0 of the first byte chooses the streamed form of sendHttp; bit 1 chooses POST over GET.
    const uint8_t mode = data[0];
    {
        std::lock_guard<std::mutex> lock(answerMutex);
        answer.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    HttpTarget target;
    target.host = "127.0.0.1";
    target.port = port;
    target.timeoutMs = 2000;
    HttpRequest request{mode & 2 ? "POST" : "GET", "/x?y=1#z", {{"Accept-Encoding", "gzip, deflate"}}, "body",
                        "text/plain"};
    HttpResult result;
    if (mode & 1) {
        size_t received = 0;
        // The head callback stops on status 299 and the body callback stops once more than 4096
        // bytes have arrived, so both early stops are reached.
        result = sendHttp(
            target, request, [](const HttpResponse& head) { return head.status != 299; },
            [&received](const char*, size_t length) {
                received += length;
                return received <= 4096;
            });
    } else {
        result = sendHttp(target, request);
    }
    // A result holding a negative status aborts, and libFuzzer reports it as a finding.
    if (result && result->status < 0) std::abort();
    return 0;
}
