/*
 * Encodes, decodes and checks the setup protocol's lines, and carries them over a pair of pipes.
 * Send encodes a message and writes it whole under the write lock. Receive cuts lines from a
 * buffer that fill tops up from the read end, decodes each and checks it against the sending
 * side's table. Any refusal or end of input marks the channel broken, so later calls return Closed
 * at once.
 */
#include "setup/common/SetupProtocol.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/FileIo.h"

namespace {

// The form of each message's words: n a number, b 0 or 1, t any text.
const std::map<std::string, std::string, std::less<>>& formsFrom(SetupSide side) {
    // One letter per word, so a form's length is the word count CheckSetupMessage demands.
    static const std::map<std::string, std::string, std::less<>> pages = {
        {"hello", "nnnb"}, {"answer", "n"}, {"folder", "tn"}, {"restart", "n"}, {"closed", "nb"}, {"cancel", ""},
    };
    static const std::map<std::string, std::string, std::less<>> worker = {
        {"hello", "n"},    {"message", "nn"},     {"upgrade", ""},  {"enquire", ""},  {"box", "t"},
        {"wait", ""},      {"waited", ""},        {"install", "tnb"}, {"folder-result", "n"},
        {"progress", ""},  {"status", "nt"},      {"error", "n"},   {"finishing", "b"}, {"finished", "b"},
        {"stopped", ""},   {"raise", ""},         {"launch", "t"},  {"auto-upgrade", "n"}, {"end", "nt"},
    };
    // The caller names the sending side, so a reader passes its peer and gets the messages that
    // peer may send.
    return side == SetupSide::Pages ? pages : worker;
}

bool isNumber(const std::string& word) {
    // A leading minus counts only when something follows it: "-5" passes, while "-" is read as a
    // non-digit and fails.
    std::size_t i = word.size() > 1 && word[0] == '-' ? 1 : 0;
    // At most nine digits keep std::stol within range even where long is 32 bits; "1234567890" is
    // refused.
    if (word.size() == i || word.size() - i > 9) return false;
    for (; i < word.size(); ++i)
        if (word[i] < '0' || word[i] > '9') return false;
    return true;
}

// Only the three characters DecodeSetupMessage knows as escapes are escaped.
void escapeInto(std::string& out, const std::string& word) {
    for (char c : word) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

}  // namespace

std::optional<long> SetupMessage::Number(std::size_t i) const {
    if (i >= words.size() || !isNumber(words[i])) return std::nullopt;
    return std::stol(words[i]);
}

std::string EncodeSetupMessage(const SetupMessage& message) {
    std::string line = message.name;
    for (const auto& word : message.words) {
        line += '\t';
        escapeInto(line, word);
    }
    // Any newline inside a word became "\n", so this is the line's only real line end.
    line += '\n';
    return line;
}

std::optional<SetupMessage> DecodeSetupMessage(std::string_view line, std::string& why) {
    // The first word is the name; each tab opens a new word, so "a\t\tb" gives the name "a" with
    // the words "" and "b".
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            words.emplace_back();
        } else if (c == '\\') {
            // A backslash at the line's end reads '\0' here and is refused as a bad escape.
            const char next = i + 1 < line.size() ? line[++i] : '\0';
            if (next == '\\') words.back() += '\\';
            else if (next == 't') words.back() += '\t';
            else if (next == 'n') words.back() += '\n';
            else return why = "a bad escape", std::nullopt;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return why = "a control character", std::nullopt;
        } else {
            words.back() += c;
        }
    }
    // An empty line, or one starting with a tab, has no name.
    if (words[0].empty()) return why = "no message name", std::nullopt;
    SetupMessage message{std::move(words[0]), {}};
    message.words.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    return message;
}

bool CheckSetupMessage(SetupSide from, const SetupMessage& message, std::string& why) {
    const auto& forms = formsFrom(from);
    const auto form = forms.find(message.name);
    if (form == forms.end()) {
        why = "an unknown message \"" + message.name.substr(0, 40) + "\"";
        return false;
    }
    if (message.words.size() != form->second.size()) {
        why = "\"" + message.name + "\" with " + std::to_string(message.words.size()) + " words instead of " +
              std::to_string(form->second.size());
        return false;
    }
    for (std::size_t i = 0; i < message.words.size(); ++i) {
        const std::string& w = message.words[i];
        const char kind = form->second[i];
        if ((kind == 'n' && !isNumber(w)) || (kind == 'b' && w != "0" && w != "1")) {
            why = "\"" + message.name + "\" with a bad word " + std::to_string(i + 1);
            return false;
        }
    }
    return true;
}

bool SetupChannel::Send(const SetupMessage& message) {
    const std::string line = EncodeSetupMessage(message);
    // The limit includes the line end, so an encoded line of exactly 8192 bytes is still sent.
    if (line.size() > kSetupMessageMaxBytes) return false;
    // The lock keeps lines from different threads from interleaving on the pipe.
    std::lock_guard<std::mutex> lock(writeMutex_);
    return platform::writeAll(writeFd_, line);
}

// Reads what is there into the buffer; false when the other side has gone.
bool SetupChannel::fill(std::optional<std::chrono::milliseconds> patience, bool& timedOut) {
    timedOut = false;
    pollfd p{readFd_, POLLIN, 0};
    const int wait = patience ? static_cast<int>(patience->count()) : -1;
    int r = ::poll(&p, 1, wait);
    while (r < 0 && errno == EINTR) r = ::poll(&p, 1, wait);
    // On a timeout the buffer is left unchanged and the caller sees timedOut.
    if (r == 0) {
        timedOut = true;
        return true;
    }
    if (r < 0) return false;
    char chunk[4096];
    ssize_t n = ::read(readFd_, chunk, sizeof chunk);
    while (n < 0 && errno == EINTR) n = ::read(readFd_, chunk, sizeof chunk);
    // Zero bytes means the other side closed its write end.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

SetupChannel::Got SetupChannel::Receive(SetupMessage& message, std::string& why,
                                        std::optional<std::chrono::milliseconds> patience) {
    if (broken_) return why = "the channel was closed", Got::Closed;
    for (;;) {
        const std::size_t end = buffer_.find('\n');
        // Without a line end in 8192 buffered bytes, the line with its end would be at least 8193
        // bytes.
        if (end == std::string::npos && buffer_.size() >= kSetupMessageMaxBytes) {
            broken_ = true;
            why = "a message over " + std::to_string(kSetupMessageMaxBytes) + " bytes";
            return Got::Refused;
        }
        if (end != std::string::npos) {
            // One read can bring a whole long line at once; with its end at index 8192 the line is
            // 8193 bytes and refused.
            if (end + 1 > kSetupMessageMaxBytes) {
                broken_ = true;
                why = "a message over " + std::to_string(kSetupMessageMaxBytes) + " bytes";
                return Got::Refused;
            }
            const std::string line = buffer_.substr(0, end);
            // Whatever follows the line stays buffered for the next call.
            buffer_.erase(0, end + 1);
            auto decoded = DecodeSetupMessage(line, why);
            if (!decoded || !CheckSetupMessage(peer_, *decoded, why)) {
                broken_ = true;
                why = "a malformed message (" + why + ")";
                return Got::Refused;
            }
            message = std::move(*decoded);
            return Got::Message;
        }
        bool timedOut = false;
        if (!fill(patience, timedOut)) {
            broken_ = true;
            why = buffer_.empty() ? "the other side has gone" : "the other side has gone in the middle of a message";
            return Got::Closed;
        }
        // Each fill waits the full patience again, so a line arriving in pieces can take longer
        // than patience in all.
        if (timedOut) return Got::Nothing;
    }
}
