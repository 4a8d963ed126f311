#include "service/core/gate/SecurityHeadersMiddleware.h"

#include <openssl/crypto.h>

#include "common/PeerLink.h"

namespace {

constexpr std::string_view kPassExtensions[] = {".js", ".css", ".png", ".jpg", ".svg", ".woff", ".woff2", ".ttf", ".json"};

bool hostMatches(std::string_view host, uint16_t port) {
    for (std::string_view name : {"127.0.0.1", "localhost"}) {
        if (host.substr(0, name.size()) != name) continue;
        std::string_view rest = host.substr(name.size());
        if (rest.empty()) return port == 0 || port == 443;
        if (rest[0] != ':') continue;
        rest.remove_prefix(1);
        if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos) continue;
        if (port == 0 || std::stoul(std::string(rest)) == port) return true;
    }
    return false;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

void SecurityHeadersMiddleware::bind(TokenSource sessionToken, SecretCheck isAgentSecret) {
    sessionToken_ = std::move(sessionToken);
    isAgentSecret_ = std::move(isAgentSecret);
}

bool SecurityHeadersMiddleware::hasSessionCookie(const web::Request& req, std::string_view token) {
    if (token.empty()) return false;
    bool found = false;
    for (const std::string& header : req.headers.getAll("Cookie")) {
        std::string_view rest = header;
        while (!rest.empty()) {
            std::size_t semi = rest.find(';');
            std::string_view pair = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos || trimBlanks(pair.substr(0, eq)) != kSessionCookieName) continue;
            std::string_view value = trimBlanks(pair.substr(eq + 1));
            // Every pair is looked at, so the time does not tell which one matched.
            if (value.size() == token.size() && CRYPTO_memcmp(value.data(), token.data(), token.size()) == 0)
                found = true;
        }
    }
    return found;
}

bool SecurityHeadersMiddleware::isPassListed(std::string_view path) {
    // Icons come from the cloud: served to the session only, whatever their name.
    if (path.substr(0, 7) == "/icons/") return false;
    if (path == "/" || path == "/index.html" || path == "/favicon.ico") return true;
    auto dot = path.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view ext = path.substr(dot);
        for (auto e : kPassExtensions)
            if (ext == e) return true;
    }
    return path.size() > 7 && (path.substr(0, 8) == "/assets/" || path.substr(0, 8) == "/static/");
}

bool SecurityHeadersMiddleware::isLocalRequest(const web::Request& req, uint16_t port) {
    if (!hostMatches(req.getHeaderValue("Host"), port)) return false;
    if (!req.headers.has("Origin")) return true;
    std::string_view origin = req.getHeaderValue("Origin");
    constexpr std::string_view scheme = "https://";
    return origin.substr(0, scheme.size()) == scheme && hostMatches(origin.substr(scheme.size()), port);
}

bool SecurityHeadersMiddleware::isSameOriginFetch(const web::Request& req) {
    for (const std::string& value : req.headers.getAll("Sec-Fetch-Site")) {
        std::string_view site = trimBlanks(value);
        if (site != "same-origin" && site != "none") return false;
    }
    return true;
}

void SecurityHeadersMiddleware::before_handle(web::Request& req, web::Response& res, Context&) {
    // Another site's page (or a rebound DNS name) must not reach the local API
    // through the user's browser. A page on another port of this host is
    // "same-site" to the browser and sends the cookie along even with an
    // <img src>: only the service's own pages and the user's own navigation
    // (no initiator) get in.
    if (!isLocalRequest(req, port_.load()) || !isSameOriginFetch(req)) {
        res.code = 403;
        res.body = "Forbidden";
        res.end();
        return;
    }
    if (isPassListed(req.path)) return;
    // The peer agent cannot hold the session cookie: its path admits the
    // per-start secret the service gave it instead.
    if (req.path == kPeerLinkSocketPath && isAgentSecret_ && isAgentSecret_(req.getHeaderValue(kPeerSecretHeader))) return;
    // An unbound gate has no token and admits no protected request.
    std::string token = sessionToken_ ? sessionToken_() : std::string();
    if (token.empty()) {
        res.code = 401;
        res.body = "Unauthorized: Server cookie not initialized";
        res.end();
        return;
    }
    if (!hasSessionCookie(req, token)) {
        res.code = 401;
        res.body = "Unauthorized: Invalid or missing Cookie";
        res.end();
    }
}

void SecurityHeadersMiddleware::after_handle(web::Request&, web::Response& res, Context&) {
    res.addHeader("X-Frame-Options", "SAMEORIGIN");
}
