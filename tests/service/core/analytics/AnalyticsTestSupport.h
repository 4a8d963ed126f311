#pragma once
// Shared pieces of the usage-report tests: a log capture, an independent
// signature check and the settings file of a test.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>
#include <string>
#include <vector>

#include "service/core/log/Logging.h"

class LogCapture : public web::ILogHandler {
public:
    LogCapture() {
        web::logger::setLogLevel(web::LogLevel::Debug);
        web::logger::setHandler(this);
    }
    ~LogCapture() override { web::logger::setHandler(nullptr); }
    void log(const std::string& message, web::LogLevel) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(message);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool anyContains(const std::string& text) {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The header value the service must send, computed straight from OpenSSL.
inline std::string expectedAuthorization(int32_t id, int64_t timestamp, const std::string& body, const std::string& path,
                                         const std::string& keyId, const std::string& secret) {
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int md5Len = 0;
    EVP_Digest(body.data(), body.size(), md5, &md5Len, EVP_md5(), nullptr);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, md5, static_cast<int>(md5Len));
    std::string toSign = std::string(reinterpret_cast<char*>(b64)) + "\n" + std::to_string(timestamp) + "\n" +
                         std::to_string(id) + "\n" + path;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), mac, &macLen);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < macLen; ++i) {
        hex += digits[mac[i] >> 4];
        hex += digits[mac[i] & 15];
    }
    return "Id=" + std::to_string(id) + ", Timestamp=" + std::to_string(timestamp) + ", AccessKey=" + keyId +
           ", Signature=" + hex;
}
