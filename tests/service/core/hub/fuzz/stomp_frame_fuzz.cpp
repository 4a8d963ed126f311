// libFuzzer target for the hub's STOMP frames (built by scripts/checks.d/stomp-fuzz.sh).
// Beyond "no crash": a parsed frame written out reads back the same; the
// one-string array that carries a frame gives back its exact text; an id that
// parses is an int32 that reads back from its own digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/core/hub/StompFrame.h"
#include "service/core/log/Logging.h"

namespace {

bool sameFrame(const StompFrame& a, const StompFrame& b) {
    return a.command == b.command && a.headers == b.headers && a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qlog::logger::setLogLevel(qlog::LogLevel::Critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const StompFrame frame = parseStompFrame(in);
    if (frame.command.find('\n') != std::string::npos) std::abort();
    for (const auto& [name, value] : frame.headers)
        if (name.find_first_of(":\n") != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    if (frame.body.find('\0') != std::string::npos) std::abort();

    const std::string text = stompFrameText(frame);
    if (!sameFrame(parseStompFrame(text), frame)) std::abort();

    // a["..."] as sent; its array part read back is the frame text, byte for byte.
    const std::string sent = serializeStompFrame(frame);
    if (sent.compare(0, 3, "a[\"") != 0) std::abort();
    const auto inner = unwrapArrayMessage(std::string_view(sent).substr(1));
    if (!inner || *inner != text) std::abort();
    if (unescapeJsonText(escapeStompText(in)) != in) std::abort();

    // Client text inside an array, as the hub unwraps it: never longer than what came.
    if (auto unwrapped = unwrapArrayMessage(in); unwrapped && unwrapped->size() > in.size()) std::abort();

    if (auto id = parseStompId(in)) {
        if (parseStompId(std::to_string(*id)) != id) std::abort();
    }
    return 0;
}
