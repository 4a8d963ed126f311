#pragma once
// The run's session token. It admits the local clients: the session-cookie
// gate lets through only requests carrying it as the cookie "QuonSessionID",
// and the desktop program reads it from the client database. A new one is made
// at every start and whenever the desktop program closes; the desktop program
// may also hand one over on "/topic/vpn/setCookie".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/LocalApi.h"
#include "common/WriterFirstMutex.h"

class Database;
class WebsocketContext;

inline constexpr std::string_view kSessionTokenAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr size_t kSessionTokenLength = 32;
// Client-cache key under which the token is stored, protected, for the desktop program.
inline constexpr const char* kSessionTokenCacheKey = "frontend_context";

// Fills `out` with random bytes; false on failure.
using RandomBytes = std::function<bool(uint8_t* out, size_t size)>;
// A token of kSessionTokenLength characters drawn from `randomBytes`. Bytes of
// 248 and above are skipped so that each of the 62 characters is equally
// likely. Throws std::runtime_error when the source fails or keeps giving
// only skipped bytes.
std::string drawSessionToken(const RandomBytes& randomBytes);
// A token drawn from the system's CSPRNG.
std::string drawSessionToken();

// True for text of a token's form: kSessionTokenLength characters of the alphabet.
bool isSessionTokenForm(std::string_view text);

class SessionToken {
public:

    // No token yet: the gate refuses every protected request until one is kept.
    explicit SessionToken(Database& db);
    SessionToken(const SessionToken&) = delete;
    SessionToken& operator=(const SessionToken&) = delete;

    // The token the gate asks for ("" before the first one).
    std::string current() const;

    // A new token, stored (protected) in the client-cache entry
    // "frontend_context" first and switched to only once it reads back from
    // there. Returns it (UTF-8). Throws when no token can be drawn or it does
    // not read back: the token before then stays, which is the one the
    // desktop program can read.
    [[nodiscard]] std::string renew();

    // The token the desktop program hands over; only a token of the
    // generator's form is taken (an empty or short one would shut the desktop
    // program out or make the cookie easy to guess). False when refused.
    [[nodiscard]] bool set(const std::string& token);

    // Registers "set" on "/topic/vpn/setCookie" on the hub.
    void registerTopics(WebsocketContext& hub);

private:
    Database& db_;
    std::mutex renewMutex_;  // one renewal at a time: the stored and the current token stay the same
    mutable WriterFirstMutex mutex_;  // read by every request's gate
    std::string token_;
};
