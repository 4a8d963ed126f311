#include "service/core/http/FileUtils.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "common/SafeFormat.h"
#include "platform/LocalTime.h"
#include "service/core/util/SystemUtils.h"
#include "service/core/log/Logging.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kDigestBlock = 65536;

// A plain regular file: not a symbolic link, so a copy never reaches beyond it.
bool isPlainFile(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// The regular file directly in `folder` whose name starts with `prefix` and
// whose path sorts last; empty when none qualifies.
fs::path newestWithPrefix(const fs::path& folder, const std::string& prefix) {
    fs::path newest;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
        if (!isPlainFile(entry.path())) continue;
        if (newest.empty() || newest < entry.path()) newest = entry.path();
    }
    return newest;
}

constexpr const char* kBundlePrefix = "Quon_Desktop_log_";

// Removes the bundle folders in `logs` other than `keep`. Only real folders
// directly in logs are touched; a link of that name is left alone, and the
// removal never follows links inside a folder.
void removeOtherBundles(const fs::path& logs, const std::string& keep) {
    for (const auto& entry : fs::directory_iterator(logs)) {
        const std::string name = entry.path().filename().string();
        if (name == keep || name.rfind(kBundlePrefix, 0) != 0) continue;
        std::error_code ec;
        if (fs::symlink_status(entry.path(), ec).type() != fs::file_type::directory) continue;
        fs::remove_all(entry.path(), ec);
        if (ec) {
            QLOG_WARNING << safeFormat("[VPN] Cannot remove the earlier log bundle {}: {}", qlog::logCut(name),
                                       ec.message());
        }
    }
}

std::string localTimeStamp(std::chrono::system_clock::time_point now) {
    return platform::localTimeText(now, "%Y%m%d_%H%M%S");
}

int digitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    return 0;
}

}  // namespace

std::string makeFilesPath() { return "files"; }

bool removeUpgradeFile(const fs::path& programFolder, const std::string& relativePath) {
    if (relativePath.empty()) return true;
    try {
        // Joined as text, so the relative path stays below the download folder
        // even when it starts with a separator.
        fs::path path = (programFolder / makeFilesPath()).string() + "/" + relativePath;
        fs::file_status st = fs::status(path);
        if (!fs::exists(st)) return true;
        if (fs::is_regular_file(st)) return fs::remove(path);
        return true;
    } catch (const std::exception& e) {
        QLOG_INFO << safeFormat("[Upgrade] File operation failed:  {}", qlog::logCut(e.what()));
        return false;
    }
}

std::string calculateFileMD5(const fs::path& path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) {
        QLOG_INFO << "[Upgrade] calculateFileMD5 failed, md5Context is null";
        return {};
    }
    if (EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        QLOG_INFO << "[Upgrade] calculateFileMD5 failed, EVP_DigestInit_ex fail";
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        QLOG_INFO << safeFormat("[Upgrade] calculateFileMD5 failed, open {} failed", qlog::logCut(path.string()));
        return {};
    }
    std::vector<char> block(kDigestBlock);
    while (in.good()) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        std::streamsize n = in.gcount();
        if (n > 0 && EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n)) != 1) {
            QLOG_INFO << "[Upgrade] calculateFileMD5 failed, EVP_DigestUpdate failed";
            return {};
        }
    }
    if (!in.eof()) {
        QLOG_INFO << "[Upgrade] calculateFileMD5 failed, read error";
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 16) {
        QLOG_INFO << "[Upgrade] calculateFileMD5 failed, EVP_DigestFinal_ex failed";
        return {};
    }
    static const char* const hex = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

std::string createLogBundle(const fs::path& programFolder, std::chrono::system_clock::time_point now) {
    try {
        fs::path logs = programFolder / "logs";
        if (!fs::exists(logs)) return {};
        std::string name = kBundlePrefix + localTimeStamp(now);
        fs::path bundle = logs / name;
        // An existing bundle of this second is reused, but only when it is a
        // real folder: a link would carry the copies out of logs.
        fs::file_status st = fs::symlink_status(bundle);
        if (fs::exists(st)) {
            if (st.type() != fs::file_type::directory) return {};
        } else {
            fs::create_directories(bundle);
        }
        // One bundle at a time: the earlier ones go, so repeated downloads do
        // not fill the disk with copies of the same logs.
        removeOtherBundles(logs, name);
        const fs::path chosen[] = {newestWithPrefix(logs, "client_"), newestWithPrefix(logs, "PeerAgent_"),
                                   logs / "tools.log"};
        for (const auto& file : chosen) {
            if (file.empty() || !isPlainFile(file)) continue;
            const fs::path copy = bundle / file.filename();
            fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
            // The copy keeps the log's group, whose members read the logs (and
            // open the bundle): its mode came along, its group did not.
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0 && ::chown(copy.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0)
                ::chmod(copy.c_str(), st.st_mode & 0600);
        }
        return "logs/" + name;
    } catch (...) {
        return {};
    }
}

std::string urlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size()) {
            int value = digitValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                        digitValue(static_cast<unsigned char>(text[i + 2]));
            out += static_cast<char>(value & 0xFF);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}
