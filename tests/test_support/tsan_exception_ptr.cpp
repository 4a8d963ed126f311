// ThreadSanitizer cannot see the atomic reference count of std::exception_ptr
// (it lives in the uninstrumented libstdc++): a broken-promise error caught on
// one thread and released by the thread that dropped the promise shows up as a
// race on the exception object. Only that report is silenced.
extern "C" const char* __tsan_default_suppressions() {
    return "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
