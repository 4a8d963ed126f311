#include "service/core/identity/ServerContext.h"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <stdexcept>

#include "service/core/settings/AppSettings.h"
#include "service/core/db/Database.h"
#include "service/core/util/Utils.h"

namespace {

// The largest multiple of 62 that a byte can hold: 4 * 62.
constexpr unsigned kUnbiasedLimit = 256 - 256 % kSessionTokenAlphabet.size();
// With 8 of 256 byte values skipped, running out of this many batches means
// the source is broken, not unlucky.
constexpr int kMaxBatches = 64;

}  // namespace

std::string drawSessionToken(const RandomBytes& randomBytes) {
    std::string token;
    token.reserve(kSessionTokenLength);
    std::array<uint8_t, 2 * kSessionTokenLength> batch{};
    for (int round = 0; round < kMaxBatches && token.size() < kSessionTokenLength; ++round) {
        if (!randomBytes(batch.data(), batch.size())) throw std::runtime_error("Random generator failed");
        for (uint8_t b : batch) {
            if (token.size() == kSessionTokenLength) break;
            if (b >= kUnbiasedLimit) continue;
            token.push_back(kSessionTokenAlphabet[b % kSessionTokenAlphabet.size()]);
        }
    }
    batch.fill(0);
    if (token.size() < kSessionTokenLength) throw std::runtime_error("Random generator gave no usable bytes");
    return token;
}

bool isSessionTokenForm(std::string_view text) {
    return text.size() == kSessionTokenLength && text.find_first_not_of(kSessionTokenAlphabet) == std::string_view::npos;
}

namespace {

std::string drawFromSystem() {
    return drawSessionToken([](uint8_t* out, size_t size) {
        return size <= INT_MAX && RAND_bytes(out, static_cast<int>(size)) == 1;
    });
}

}  // namespace

std::u16string generateSessionToken() {
    std::string narrow = drawFromSystem();
    serverContext.token = narrow;
    return std::u16string(narrow.begin(), narrow.end());  // the alphabet is ASCII
}

std::string keepNewSessionToken() {
    std::string token = drawFromSystem();
    Database& db = Database::getInstance();
    const int32_t saved = db.saveClientCache({CacheEntry{kSessionTokenCacheKey, token, true}});
    // Decided on what the desktop program will read: an entry skipped because
    // it could not be protected also gives 0, and a failed clean-up after the
    // write (-3) leaves the new token stored.
    auto stored = db.getClientCache({kSessionTokenCacheKey});
    if (stored.size() != 1 || stored[0].value != token)
        throw std::runtime_error(saved == 0 || saved == -3 ? std::string("the stored session token does not read back")
                                                           : "the session token could not be saved (" +
                                                                 std::to_string(saved) + ")");
    serverContext.token = token;
    AppSettings::getInstance().setSessionToken(token);
    return token;
}
