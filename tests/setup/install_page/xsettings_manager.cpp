// A small XSETTINGS manager for the hand-over test: it takes the screen's
// settings selection on the display of DISPLAY and publishes one string
// setting, "Gtk/Modules" = argv[1], as a desktop's settings daemon would;
// GTK loads the modules it names into every program on that display. Says
// "ready" on standard output once the setting is published and runs until
// it is ended.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void pad4(std::string& out) {
    while (out.size() % 4) out += '\0';
}

// The settings in the XSETTINGS format, in this machine's byte order.
std::string settings(const std::string& name, const std::string& value) {
    std::string out;
    const uint16_t probe = 1;
    out += *reinterpret_cast<const char*>(&probe) == 1 ? '\0' : '\1';  // LSBFirst : MSBFirst
    out.append(3, '\0');
    put32(out, 1);  // serial
    put32(out, 1);  // one setting
    out += '\1';    // a string
    out += '\0';
    const uint16_t nameLength = static_cast<uint16_t>(name.size());
    out.append(reinterpret_cast<const char*>(&nameLength), 2);
    out += name;
    pad4(out);
    put32(out, 0);  // last change
    put32(out, static_cast<uint32_t>(value.size()));
    out += value;
    pad4(out);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: xsettings_manager MODULE\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "xsettings_manager: no display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const Window window = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(display, ("_XSETTINGS_S" + std::to_string(screen)).c_str(), False);
    const Atom property = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    const std::string data = settings("Gtk/Modules", argv[1]);
    XChangeProperty(display, window, property, property, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    XSetSelectionOwner(display, selection, window, CurrentTime);
    if (XGetSelectionOwner(display, selection) != window) {
        std::fprintf(stderr, "xsettings_manager: the settings selection is taken\n");
        return 1;
    }
    XClientMessageEvent manager{};
    manager.type = ClientMessage;
    manager.window = root;
    manager.message_type = XInternAtom(display, "MANAGER", False);
    manager.format = 32;
    manager.data.l[0] = CurrentTime;
    manager.data.l[1] = static_cast<long>(selection);
    manager.data.l[2] = static_cast<long>(window);
    XSendEvent(display, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
    }
}
