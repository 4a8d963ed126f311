// libFuzzer entry for the page's window-control messages: any text, no crash,
// at most one effect on the window, a resize only from an edge 1..8; and a
// text edge read exactly as the C library reads a decimal integer.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/WindowControl.h"

namespace {

struct CountingWindow : desktop::WindowActions {
    int effects = 0;
    void minimize() override { ++effects; }
    std::optional<bool> isMaximized() override { return effects % 2 == 0; }
    void maximize() override { ++effects; }
    void restore() override { ++effects; }
    void close() override { ++effects; }
    void startMove() override { ++effects; }
    void startResize(int edge) override {
        if (edge < desktop::EdgeLeft || edge > desktop::EdgeBottomRight) std::abort();
        ++effects;
    }
};

// What strtol makes of the text, 0 where no int holds it.
int referenceEdge(const std::string& text) {
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return 0;
    return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CountingWindow window;
    desktop::WindowControl control(window);
    // Any code will do: the input is arbitrary; what counts is what reached the window.
    static_cast<void>(control.handleMessage(text));
    if (window.effects > 1) std::abort();

    // strtol stops at a zero byte: compare up to the first one.
    const std::string edge = text.substr(0, text.find('\0'));
    if (desktop::WindowControl::edgeArgument(desktop::WindowControl::Argument{edge}) != referenceEdge(edge)) std::abort();
    return 0;
}
