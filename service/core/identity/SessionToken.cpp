/*
 * Draws session tokens from random bytes by rejection sampling and checks handed-over tokens for
 * the same form. It keeps the current token behind a writer-first mutex that readers share. renew
 * draws a token, stores it in the client cache and switches to it only after it reads back
 * unchanged. set takes a handed-over token directly, and the hub's setCookie handler feeds it,
 * logging refused values redacted.
 */
#include "service/core/identity/SessionToken.h"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <shared_mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/JsonText.h"
#include "common/Redact.h"
#include "service/core/db/Database.h"
#include "service/core/hub/WebsocketContext.h"
#include "service/core/log/Logging.h"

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
    // Each batch holds twice the token length in bytes. Bytes from kUnbiasedLimit (248) up are
    // dropped and the rest map by b % 62, so byte 200 gives 200 - 186 = 14, which is 'E'.
    for (int round = 0; round < kMaxBatches && token.size() < kSessionTokenLength; ++round) {
        if (!randomBytes(batch.data(), batch.size())) throw std::runtime_error("Random generator failed");
        for (uint8_t b : batch) {
            if (token.size() == kSessionTokenLength) break;
            if (b >= kUnbiasedLimit) continue;
            token.push_back(kSessionTokenAlphabet[b % kSessionTokenAlphabet.size()]);
        }
    }
    // The batch is zeroed so the random bytes the token came from do not stay on the stack.
    batch.fill(0);
    if (token.size() < kSessionTokenLength) throw std::runtime_error("Random generator gave no usable bytes");
    return token;
}

std::string drawSessionToken() {
    return drawSessionToken([](uint8_t* out, size_t size) {
        // RAND_bytes takes an int length, so a larger request is refused rather than truncated.
        return size <= INT_MAX && RAND_bytes(out, static_cast<int>(size)) == 1;
    });
}

bool isSessionTokenForm(std::string_view text) {
    return text.size() == kSessionTokenLength && text.find_first_not_of(kSessionTokenAlphabet) == std::string_view::npos;
}

SessionToken::SessionToken(Database& db) : db_(db) {}

std::string SessionToken::current() const {
    std::shared_lock<WriterFirstMutex> lock(mutex_);
    return token_;
}

std::string SessionToken::renew() {
    std::lock_guard<std::mutex> renewing(renewMutex_);
    std::string token = drawSessionToken();
    const int32_t saved = db_.saveClientCache({CacheEntry{kSessionTokenCacheKey, token, true}});
    // Decided on what the desktop program will read: an entry skipped because
    // it could not be protected also gives 0, and a failed clean-up after the
    // write (-3) leaves the new token stored.
    auto stored = db_.getClientCache({kSessionTokenCacheKey});
    if (stored.size() != 1 || stored[0].value != token)
        throw std::runtime_error(saved == 0 || saved == -3 ? std::string("the stored session token does not read back")
                                                           : "the session token could not be saved (" +
                                                                 std::to_string(saved) + ")");
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    token_ = token;
    return token;
}

bool SessionToken::set(const std::string& token) {
    if (!isSessionTokenForm(token)) return false;
    std::lock_guard<WriterFirstMutex> lock(mutex_);
    token_ = token;
    return true;
}

void SessionToken::registerTopics(WebsocketContext& hub) {
    hub.handleSet(kSetCookieTopic, [this](const nlohmann::json& message) {
        auto data = message.find("data");
        // A string of token form is taken silently. A missing or non-string data, or a string of
        // the wrong form, is only logged, redacted, and gets no reply.
        if (data != message.end() && data->is_string() && set(data->get<std::string>())) return;
        std::string shown = data == message.end() ? std::string()
                            : data->is_string()   ? data->get<std::string>()
                                                  : toLogJsonText(*data);
        QLOG_WARNING << "Session cookie value refused: " << redact(shown);
    });
}
