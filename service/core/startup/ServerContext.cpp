/*
 * Draws session tokens of kSessionTokenLength characters from kSessionTokenAlphabet by rejection
 * sampling over random bytes. generateSessionToken stores the newest token in serverContext.
 * keepNewSessionToken also saves it to the client cache and to AppSettings.
 */
#include "service/core/startup/ServerContext.h"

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

// Bytes at or above kUnbiasedLimit (248) are skipped, so each of the 62 characters comes from
// exactly four byte values. A batch of twice the token length leaves slack, and the function
// throws if the source fails or kMaxBatches batches still leave the token short.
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
    // Wipes the leftover random bytes before the buffer goes out of scope.
    batch.fill(0);
    if (token.size() < kSessionTokenLength) throw std::runtime_error("Random generator gave no usable bytes");
    return token;
}

bool isSessionTokenForm(std::string_view text) {
    return text.size() == kSessionTokenLength && text.find_first_not_of(kSessionTokenAlphabet) == std::string_view::npos;
}

std::u16string generateSessionToken() {
    std::string narrow = drawSessionToken([](uint8_t* out, size_t size) {
        // RAND_bytes takes an int, so a size above INT_MAX reports failure instead of being
        // truncated.
        return size <= INT_MAX && RAND_bytes(out, static_cast<int>(size)) == 1;
    });
    serverContext.token = narrow;
    return std::u16string(narrow.begin(), narrow.end());  // the alphabet is ASCII
}

std::string keepNewSessionToken() {
    std::string token = utf16ToUtf8(generateSessionToken());
    // The token is saved to the client cache before AppSettings hands it to other threads;
    // generateSessionToken has already set serverContext.token.
    Database::getInstance().saveClientCache({CacheEntry{kSessionTokenCacheKey, token, true}});
    AppSettings::getInstance().setSessionToken(token);
    return token;
}
