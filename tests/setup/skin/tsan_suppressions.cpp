// GLib's main context takes sources from other threads under its own futex-based
// locks, which ThreadSanitizer cannot see; reports from inside GLib are
// silenced. The page's own hand-over of messages uses std::mutex and stays
// checked.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libglib-2.0.so.0\n"; }
