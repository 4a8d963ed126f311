// Reports from libraries the skin tests run on, not from our code:
// - GLib's main context takes sources from other threads under its own
//   futex-based locks, which ThreadSanitizer cannot see; only the allocations made
//   inside GLib are ignored, the page's own hand-over (std::mutex) stays checked.
// - Pango sets fontconfig up on a thread of its own; fontconfig (not built with
//   the checker) reads there what the first text layout configured.
// - Fontconfig keeps its configuration and caches until the process ends, and
//   the web view's script engine some of its own tables.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\ncalled_from_lib:libfontconfig.so.1\n";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\nleak:libjavascriptcoregtk-4.1.so.0\n";
}
