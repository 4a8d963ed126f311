#pragma once
// The script object "quonWindowControl": the page's own title bar minimises,
// maximises, closes, moves and resizes the borderless main window through it.
// A dispatch table of member names and ids; the page reaches a member as a
// property first and then calls what it got, so a property read remembers the
// id and a later call of the default member (id 0) means that id.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace desktop {

// What WindowControl does to the main window (GTK: shell/gtk/GtkWindowActions).
class WindowActions {
public:
    virtual ~WindowActions() = default;
    virtual void minimize() = 0;
    // True when the window is shown maximised; nullopt when that cannot be read.
    virtual std::optional<bool> isMaximized() = 0;
    virtual void maximize() = 0;
    virtual void restore() = 0;
    // Asks the window to close, as the window manager's close button would.
    virtual void close() = 0;
    // Releases the pointer and starts a move with the pointer.
    virtual void startMove() = 0;
    // Releases the pointer and starts a resize from `edge` (1..8, see ResizeEdge).
    virtual void startResize(int edge) = 0;
};

// The sizing edges: 1 left, 2 right, 3 top, 4 top-left, 5 top-right, 6 bottom,
// 7 bottom-left, 8 bottom-right.
enum ResizeEdge : int {
    EdgeLeft = 1,
    EdgeRight,
    EdgeTop,
    EdgeTopLeft,
    EdgeTopRight,
    EdgeBottom,
    EdgeBottomLeft,
    EdgeBottomRight,
};

// Result codes of the dispatch calls (the values of the dispatch interface).
enum class DispatchCode : uint32_t {
    Ok = 0,
    NotImplemented = 0x80004001,
    InvalidPointer = 0x80004003,
    MemberNotFound = 0x80020003,
    UnknownName = 0x80020006,
};

class WindowControl {
public:
    enum MemberId : int32_t { Default = 0, Minimize = 1, Maximize = 2, Close = 3, StartDrag = 4, StartResize = 5 };
    enum class CallKind { Method, PropertyGet, PropertyPut };

    // An argument as the page passed it: nothing, a 32-bit integer, a double,
    // a text, or any other kind (objects, booleans, null).
    struct Other {};
    using Argument = std::variant<int32_t, double, std::string, Other>;

    explicit WindowControl(WindowActions& window) : window_(window) {}

    // The id of each name, in order (exact, case-sensitive). At the first name
    // that matches none: UnknownName, the ids of earlier names stay in `ids`.
    [[nodiscard]] DispatchCode getIDsOfNames(const std::vector<std::string>& names, std::vector<int32_t>& ids) const;
    // One call. A property read with `wantsResult` remembers the id and sets
    // `returnsSelf` (the object itself is the result); a method call performs
    // the member's effect and forgets the remembered id.
    [[nodiscard]] DispatchCode invoke(int32_t member, CallKind kind, const std::vector<Argument>& args, bool wantsResult,
                        bool* returnsSelf = nullptr);

    // The edge a startResize argument names: an integer as it is, a double
    // truncated, a text read as a decimal integer, anything else 0.
    static int edgeArgument(const Argument& arg);

    // Reads the message the page's script posts ({"name": text, "args": [...]})
    // and performs it as the page's proxy would: the name's id, a property read,
    // then a call of the default member. The code of the first step that fails;
    // a message that is not such an object gives UnknownName.
    [[nodiscard]] DispatchCode handleMessage(const std::string& json);

private:
    WindowActions& window_;
    int32_t remembered_ = -1;
};

}  // namespace desktop
