// The dynamic loader allocates and frees under a lock of its own, which
// ThreadSanitizer cannot see: two threads that load and unload the extraction
// library at once are reported without this.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:ld-linux-x86-64.so.2\n"; }
