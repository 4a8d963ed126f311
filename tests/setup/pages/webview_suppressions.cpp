// Reports from the libraries under every web view test (the setup pages and
// the desktop runtime): the skin tests' (see tests/setup/skin/
// sanitizer_suppressions.cpp), plus the web view's own: WebKit talks to its
// web process over GIO sockets and runs its script engine on threads of its
// own, none of it built with the checker (its IPC thread also drops signal
// handlers of its own objects). Only races inside those libraries are
// ignored; our own hand-over to the main loop stays checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\ncalled_from_lib:libfontconfig.so.1\n"
           "race:libgio-2.0.so.0\nrace:libwebkit2gtk-4.1.so.0\nrace:libjavascriptcoregtk-4.1.so.0\n"
           "race:g_signal_handlers_destroy\n";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\nleak:libjavascriptcoregtk-4.1.so.0\n";
}
