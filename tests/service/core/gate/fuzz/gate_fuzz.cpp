// libFuzzer target for the session gate of the local servers (built by
// scripts/checks.d/gate-fuzz.sh): requests with any Host, Origin, Cookie,
// Sec-Fetch-Site and peer-secret headers on any path. Beyond "no crash": the
// gate agrees with a plain statement of its rules (the Host and Origin names,
// the session cookie pair) and lets nothing through that they refuse.
// The input is lines: the server's port, the session token, the path, then
// one header per line ("Name: value").
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/PeerLink.h"
#include "service/core/gate/SecurityHeadersMiddleware.h"

#include "tests/test_support/FuzzCheck.h"

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// 127.0.0.1 or localhost, with the server's port (443 when none is written);
// any port while the server has none yet.
bool localName(const std::string& host, uint16_t port) {
    static const std::regex name("(127\\.0\\.0\\.1|localhost)(:([0-9]{1,5}))?");
    std::smatch m;
    if (!std::regex_match(host, m, name)) return false;
    if (port == 0) return true;
    return m[3].matched ? std::stoul(m[3].str()) == port : port == 443;
}

bool cookieHolds(const web::Request& req, const std::string& token) {
    if (token.empty()) return false;
    for (const auto& [name, value] : req.headers) {
        if (!web::equalsIgnoreCase(name, "Cookie")) continue;
        size_t start = 0;
        for (;;) {
            size_t semi = value.find(';', start);
            std::string_view pair = std::string_view(value).substr(start, semi == std::string::npos ? semi : semi - start);
            size_t eq = pair.find('=');
            if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == "QuonSessionID" &&
                trim(pair.substr(eq + 1)) == token)
                return true;
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
    }
    return false;
}

// The next line of `in` from `at` (without its line feed).
std::string nextLine(std::string_view in, size_t& at) {
    size_t nl = in.find('\n', at);
    std::string line(in.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    at = nl == std::string_view::npos ? in.size() : nl + 1;
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    const std::string portLine = nextLine(in, at);
    uint16_t port = 0;
    for (char c : portLine.substr(0, 5))
        if (c >= '0' && c <= '9') port = static_cast<uint16_t>(port * 10 + (c - '0'));
    const std::string token = nextLine(in, at);
    const std::string secret = "agent-secret";

    web::Request req;
    req.path = nextLine(in, at);
    while (at < in.size()) {
        const std::string line = nextLine(in, at);
        const size_t colon = line.find(':');
        std::string_view value = colon == std::string::npos ? std::string_view() : std::string_view(line).substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.add(line.substr(0, colon), std::string(value));
    }

    SecurityHeadersMiddleware gate;
    gate.bind([&] { return token; }, [&](const std::string& presented) { return presented == secret; });
    gate.setServerPort(port);
    web::Response res;
    SecurityHeadersMiddleware::Context ctx;
    gate.before_handle(req, res, ctx);
    const bool passed = !res.isCompleted();

    // The rules, stated plainly.
    const std::string& host = req.getHeaderValue("Host");
    const bool local = localName(host, port) &&
                       (!req.headers.has("Origin") || (req.getHeaderValue("Origin").rfind("https://", 0) == 0 &&
                                                       localName(req.getHeaderValue("Origin").substr(8), port)));
    bool sameOrigin = true;
    for (const auto& v : req.headers.getAll("Sec-Fetch-Site"))
        sameOrigin = sameOrigin && (trim(v) == "same-origin" || trim(v) == "none");
    const bool cookie = cookieHolds(req, token);
    const bool agent = req.path == kPeerLinkSocketPath && req.getHeaderValue(kPeerSecretHeader) == secret;

    check(SecurityHeadersMiddleware::isLocalRequest(req, port) == local);
    check(SecurityHeadersMiddleware::isSameOriginFetch(req) == sameOrigin);
    check(SecurityHeadersMiddleware::hasSessionCookie(req, token) == cookie);
    if (!local || !sameOrigin) {
        check(!passed && res.code == 403);
    } else if (SecurityHeadersMiddleware::isPassListed(req.path)) {
        check(passed);
        check(req.path.rfind("/icons/", 0) != 0);
    } else {
        check(passed == (agent || cookie));
        if (!passed) check(res.code == 401);
    }

    gate.after_handle(req, res, ctx);
    check(res.getHeaderValue("X-Frame-Options") == "SAMEORIGIN");
    return 0;
}
