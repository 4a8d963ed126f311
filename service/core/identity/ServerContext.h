#pragma once
// The run's session token. It admits the local clients: the session-cookie
// gate lets through only requests carrying it as the cookie "QuonSessionID",
// and the desktop program reads it from the client database. A new one is made
// at every start and whenever the desktop program closes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/ServerContext.h"

inline constexpr std::string_view kSessionTokenAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr size_t kSessionTokenLength = 32;
// Client-cache key under which the token is stored, protected, for the desktop program.
inline constexpr const char* kSessionTokenCacheKey = "frontend_context";

// A new session token from the system's CSPRNG; its UTF-8 form is also kept in
// serverContext.token (not read by the service). Throws std::runtime_error
// when the generator fails.
std::u16string generateSessionToken();

// Fills `out` with random bytes; false on failure.
using RandomBytes = std::function<bool(uint8_t* out, size_t size)>;
// A token of kSessionTokenLength characters drawn from `randomBytes`. Bytes of
// 248 and above are skipped so that each of the 62 characters is equally
// likely. Throws std::runtime_error when the source fails or keeps giving
// only skipped bytes.
std::string drawSessionToken(const RandomBytes& randomBytes);

// True for text of a token's form: kSessionTokenLength characters of the alphabet.
bool isSessionTokenForm(std::string_view text);

// A new token kept in all three places: the client-cache entry
// "frontend_context" (stored protected) first, then serverContext.token and
// AppSettings' session token. Returns it (UTF-8). Throws when no token can be
// drawn or it does not read back from the database: the gate then keeps
// asking for the token before, which is the one the desktop program can read.
std::string keepNewSessionToken();
