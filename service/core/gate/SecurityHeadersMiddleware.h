#pragma once
// The session-cookie gate of both local servers: the web application's files
// pass, every other request (WebSocket upgrades included) needs the cookie
// "QuonSessionID=<session token>"; requests naming a foreign Host or Origin, or
// that a browser marks as sent by another site (Sec-Fetch-Site other than
// same-origin or none), are refused with 403 before any handler runs, on every
// path; every answer carries X-Frame-Options: SAMEORIGIN.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/LocalApi.h"
#include "service/core/web/Http.h"

class SecurityHeadersMiddleware {
public:
    struct Context {};

    void before_handle(web::Request& req, web::Response& res, Context& ctx);
    void after_handle(web::Request& req, web::Response& res, Context& ctx);

    // The session token the cookie must carry ("" while there is none), and
    // the check of the secret the peer agent presents on its path (empty:
    // nobody is admitted that way). Bound before the server runs.
    using TokenSource = std::function<std::string()>;
    using SecretCheck = std::function<bool(const std::string& presented)>;
    void bind(TokenSource sessionToken, SecretCheck isAgentSecret);

    // The port this server listens on; Host and Origin must name it. 0 (before
    // the server has bound) checks the host name only.
    void setServerPort(uint16_t port) { port_.store(port); }

    // True for the web application's own files (no cookie needed); never for
    // an icon under "/icons/".
    static bool isPassListed(std::string_view path);
    // False when a Sec-Fetch-Site header names anything but "same-origin" or
    // "none"; true without the header (programs other than browsers).
    static bool isSameOriginFetch(const web::Request& req);
    // True when Host names 127.0.0.1 or localhost (with `port` when not 0) and
    // Origin is absent or the service's own https origin.
    static bool isLocalRequest(const web::Request& req, uint16_t port);
    // True when a Cookie header holds the pair QuonSessionID=<token> exactly
    // (other cookies around it are fine); constant time in the value.
    static bool hasSessionCookie(const web::Request& req, std::string_view token);

private:
    std::atomic<uint16_t> port_{0};
    TokenSource sessionToken_;
    SecretCheck isAgentSecret_;
};
