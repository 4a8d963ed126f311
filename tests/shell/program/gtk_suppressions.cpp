// Reports from the libraries the runtime test runs on, not from our code (as
// in tests/setup/pages/webview_suppressions.cpp): GLib hands sources between
// threads under futex-based locks the checker cannot see, GIO runs the session
// bus on a thread of its own, and WebKit talks to its web process and runs its
// script engine on threads of its own, none of it built with the checker.
// Only races inside those libraries are ignored; the runtime's own hand-over
// to the loop stays checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\ncalled_from_lib:libfontconfig.so.1\n"
           "race:libgio-2.0.so.0\nrace:libwebkit2gtk-4.1.so.0\nrace:libjavascriptcoregtk-4.1.so.0\n"
           "race:g_signal_handlers_destroy\n";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\nleak:libjavascriptcoregtk-4.1.so.0\n";
}
